/*
 * Brings a database schema up to the version implied by a list of migrations, and supplies the
 * built-in schema for SQLite and Postgres. SQL is written once in SQLite form and rewritten as
 * text for Postgres: column types by transform, placeholders by rebind. Run reads the stored
 * version through a caller-supplied function, applies the outstanding migrations in one
 * transaction and writes the new version in that same transaction. The version lives in a one-row
 * table that the version functions create on demand.
 */
#include "store/builtin/migrate/migrate.h"

#include <atomic>

namespace kelpo::store::builtin::migrate {

namespace sql = platform::sql;

namespace {
// Process-wide default used by the one-argument rebind and transform. Setup and writeVersion ask
// the connection instead, so they do not depend on SetDialect having been called.
std::atomic<Dialect> dialect_marker{Dialect::SQLite};

// Works on its own copy of the text. The search string must not be empty, because an empty match
// is found at every position and the loop would keep inserting.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // Stepping past the inserted text keeps a replacement that contains the search string from being
  // matched again.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}
}  // namespace

void SetDialect(Dialect dialect) { dialect_marker.store(dialect); }
Dialect CurrentDialect() { return dialect_marker.load(); }

// Any driver name other than "postgres" is treated as SQLite, so a new driver needs its own case
// here.
Dialect DialectOf(const sql::Queryer& db) {
  return db.Driver() == "postgres" ? Dialect::Postgres : Dialect::SQLite;
}

// Numbers placeholders from left to right, so arguments keep their order: "a = ? AND b = ?"
// becomes "a = $1 AND b = $2". Other dialects get the text back unchanged.
std::string rebind(std::string_view statement, Dialect dialect) {
  if (dialect != Dialect::Postgres) return std::string(statement);
  std::string out;
  out.reserve(statement.size() + 16);
  int n = 1;
  for (char c : statement) {
    // The scan does not parse SQL, so a question mark inside a quoted literal or an operator would
    // be numbered too. Statements passed here must use it for placeholders only.
    if (c == '?') {
      out += '$';
      out += std::to_string(n++);
    } else {
      out += c;
    }
  }
  return out;
}

std::string rebind(std::string_view statement) { return rebind(statement, CurrentDialect()); }

// Matching is exact in case and spacing, so schema text must spell these types just as they appear
// here. In "blob_data BLOB" only the upper-case word changes, giving "blob_data BYTEA".
std::string transform(std::string_view statement, Dialect dialect) {
  if (dialect != Dialect::Postgres) return std::string(statement);
  std::string s =
      replaceAll(std::string(statement), "INTEGER PRIMARY KEY AUTOINCREMENT", "SERIAL PRIMARY KEY");
  return replaceAll(std::move(s), "BLOB", "BYTEA");
}

std::string transform(std::string_view statement) { return transform(statement, CurrentDialect()); }

// The list is built on the first call and shared afterwards, so the returned reference stays valid
// until static destruction. Order matters: each CREATE INDEX has to follow the table it refers to.
// New entries should use SQLite types that transform can convert.
const std::vector<std::string>& SetupStatements() {
  static const std::vector<std::string> statements = {
      R"(CREATE TABLE IF NOT EXISTS users (
 user_id     INTEGER PRIMARY KEY AUTOINCREMENT
,user_login  VARCHAR(255)
,user_token  VARCHAR(255)
,user_secret VARCHAR(255)
,user_email  VARCHAR(255)
,user_avatar VARCHAR(255)
,user_admin  BOOLEAN
,user_active BOOLEAN
,UNIQUE(user_login)
))",
      R"(CREATE TABLE IF NOT EXISTS stars (
 star_id      INTEGER PRIMARY KEY AUTOINCREMENT
,star_user_id INTEGER
,star_repo_id INTEGER
,UNIQUE (star_repo_id, star_user_id)
))",
      R"(CREATE TABLE IF NOT EXISTS repos (
 repo_id                 INTEGER PRIMARY KEY AUTOINCREMENT
,repo_user_id            INTEGER
,repo_owner              VARCHAR(255)
,repo_name               VARCHAR(255)
,repo_full_name          VARCHAR(1024)
,repo_self               VARCHAR(1024)
,repo_link               VARCHAR(1024)
,repo_clone              VARCHAR(1024)
,repo_branch             VARCHAR(255)
,repo_private            BOOLEAN
,repo_trusted            BOOLEAN
,repo_timeout            INTEGER
,repo_keys_public        BLOB
,repo_keys_private       BLOB
,repo_hooks_pull_request BOOLEAN
,repo_hooks_push         BOOLEAN
,repo_hooks_tags         BOOLEAN
,repo_params             BLOB
,UNIQUE(repo_owner, repo_name)
,UNIQUE(repo_full_name)
))",
      "CREATE INDEX repos_user_idx ON repos (repo_user_id)",
      R"(CREATE TABLE IF NOT EXISTS builds (
 build_id                             INTEGER PRIMARY KEY AUTOINCREMENT
,build_repo_id                        INTEGER
,build_number                         INTEGER
,build_status                         VARCHAR(512)
,build_started                        INTEGER
,build_finished                       INTEGER
,build_commit_sha                     VARCHAR(512)
,build_commit_ref                     VARCHAR(512)
,build_commit_branch                  VARCHAR(512)
,build_commit_message                 VARCHAR(512)
,build_commit_timestamp               VARCHAR(512)
,build_commit_remote                  VARCHAR(512)
,build_commit_author_login            VARCHAR(512)
,build_commit_author_email            VARCHAR(512)
,build_pull_request_number            INTEGER
,build_pull_request_title             VARCHAR(512)
,build_pull_request_base_sha          VARCHAR(512)
,build_pull_request_base_ref          VARCHAR(512)
,build_pull_request_base_branch       VARCHAR(512)
,build_pull_request_base_message      VARCHAR(512)
,build_pull_request_base_timestamp    VARCHAR(512)
,build_pull_request_base_remote       VARCHAR(512)
,build_pull_request_base_author_login VARCHAR(512)
,build_pull_request_base_author_email VARCHAR(512)
,UNIQUE(build_repo_id, build_number)
))",
      "CREATE INDEX build_repo_idx ON builds (build_repo_id)",
      "CREATE INDEX build_branch_idx ON builds (build_commit_branch)",
      R"(CREATE TABLE IF NOT EXISTS tokens (
 token_id      INTEGER PRIMARY KEY AUTOINCREMENT
,token_user_id INTEGER
,token_kind    VARCHAR(255)
,token_label   VARCHAR(255)
,token_expiry  INTEGER
,token_issued  INTEGER
,UNIQUE(token_user_id, token_label)
))",
      R"(CREATE TABLE IF NOT EXISTS jobs (
 job_id          INTEGER PRIMARY KEY AUTOINCREMENT
,job_build_id    INTEGER
,job_number      INTEGER
,job_status      VARCHAR(255)
,job_exit_code   INTEGER
,job_started     INTEGER
,job_finished    INTEGER
,job_environment VARCHAR(2000)
,UNIQUE(job_build_id, job_number)
))",
      "CREATE INDEX ix_job_build_id ON jobs (job_build_id)",
      R"(CREATE TABLE IF NOT EXISTS status (
 status_id         INTEGER PRIMARY KEY AUTOINCREMENT
,commit_id         INTEGER
,status_state      VARCHAR(255)
,status_desc       VARCHAR(2000)
,status_link       VARCHAR(2000)
,status_context    INTEGER
,status_attachment BOOL
,UNIQUE(commit_id, status_context)
))",
      "CREATE INDEX status_commit_idx ON status (commit_id)",
      R"(CREATE TABLE IF NOT EXISTS blobs (
 blob_id   INTEGER PRIMARY KEY AUTOINCREMENT
,blob_path VARCHAR(255)
,blob_data BLOB
,UNIQUE(blob_path)
))",
      R"(CREATE TABLE IF NOT EXISTS agents (
 agent_id       INTEGER PRIMARY KEY AUTOINCREMENT
,agent_build_id INTEGER
,agent_addr     VARCHAR(2000)
,UNIQUE(agent_build_id)
))",
  };
  return statements;
}

// Stops at the first failing statement and leaves any rollback to the caller. The tables use IF
// NOT EXISTS but the indexes do not, so a second run on the same database returns an error at the
// first index.
Status Setup(sql::Queryer& tx) {
  Dialect dialect = DialectOf(tx);
  for (const auto& statement : SetupStatements()) {
    if (auto r = tx.Exec(transform(statement, dialect)); !r) return Fail(r.error());
  }
  return {};
}

const char* const getVersion = "SELECT version FROM migration_version";
// Has no WHERE clause because the table is meant to hold a single row, the one added by
// insertVersionRow.
const char* const setVersion = "UPDATE migration_version SET version = ?";
const char* const createVersionTable = "CREATE TABLE migration_version ( version INTEGER )";
// Starts at 0, meaning no migration has been applied, so Run begins with the first element of its
// list.
const char* const insertVersionRow = "INSERT INTO migration_version (version) VALUES (0)";

namespace {

Result<int64_t> readVersion(sql::Queryer& db) {
  int64_t version = 0;
  if (auto s = db.QueryRow(getVersion).Scan(version); !s) return Fail(s.error());
  return version;
}

// The insert must follow the table creation, since reading and updating the version both rely on
// that row being there.
Status createTable(sql::Queryer& db) {
  if (auto r = db.Exec(createVersionTable); !r) return Fail(r.error());
  if (auto r = db.Exec(insertVersionRow); !r) return Fail(r.error());
  return {};
}

Status writeVersion(sql::Queryer& tx, int64_t version) {
  if (auto r = tx.Exec(rebind(setVersion, DialectOf(tx)), {version}); !r) return Fail(r.error());
  return {};
}

}  // namespace

// Any failed read is taken as a missing table. If the cause was something else, the caller sees
// the error from creating the table or from the second read, not the first one.
Result<int64_t> GetVersion(sql::Queryer& db) {
  if (auto v = readVersion(db)) return v;
  if (auto s = createTable(db); !s) return Fail(s.error());
  return readVersion(db);
}

// Tries the update first and creates the table only when that fails, then repeats the update to
// replace the initial 0.
Status SetVersion(sql::Queryer& tx, int64_t version) {
  if (writeVersion(tx, version)) return {};
  if (auto s = createTable(tx); !s) return s;
  return writeVersion(tx, version);
}

// The position in the list is the version number: migrations[i] moves the schema from i to i + 1.
// Add new migrations at the end only, because inserting, removing or reordering entries changes
// what versions already stored in databases mean.
Result<std::shared_ptr<sql::DB>> Run(const std::string& driver, const std::string& source,
                                     const std::vector<Migration>& migrations,
                                     const VersionReader& get_version,
                                     const VersionWriter& set_version) {
  auto db = sql::DB::Open(driver, source);
  if (!db) return Fail(db.error());

  // Runs on the connection before the transaction begins, so a version table created here is not
  // undone by a later rollback.
  auto version = get_version(**db);
  if (!version) return Fail("Could not get DB version: " + version.error().Message());
  const int64_t target = static_cast<int64_t>(migrations.size());
  const int64_t current = *version;
  if (current == target) return *db;
  // A database migrated with a longer list is refused, since this list cannot describe its schema.
  if (current > target) {
    return Fail("Database version (" + std::to_string(current) +
                ") is greater than library version (" + std::to_string(target) + ").");
  }

  auto tx = (*db)->Begin();
  if (!tx) return Fail("Could not start transaction: " + tx.error().Message());

  // With a stored version of 1 and three migrations, this runs migrations[1] and migrations[2],
  // and 3 is then stored.
  for (int64_t i = current; i < target; ++i) {
    if (auto s = migrations[i](**tx); !s) {
      std::string head = "When migrating from " + std::to_string(i) + " to " +
                         std::to_string(i + 1) + ", got error '" + s.error().Message() + "'";
      // Undoes the earlier steps of this run as well, so the stored version still matches the
      // schema. If the rollback fails too, both messages are reported.
      if (auto rb = (*tx)->Rollback(); !rb) {
        return Fail(head + " and got error '" + rb.error().Message() +
                    "' after trying to rollback.");
      }
      return Fail(head + " and successfully rolled back.");
    }
  }

  // Written once, after the last step and before the commit, so the schema changes and the new
  // version take effect together.
  if (auto s = set_version(**tx, target); !s) {
    std::string head = "When trying to set version to " + std::to_string(target) + " (from " +
                       std::to_string(current) + "), got error '" + s.error().Message() + "'";
    if (auto rb = (*tx)->Rollback(); !rb) {
      return Fail(head + " and got error '" + rb.error().Message() + "' after trying to rollback.");
    }
    return Fail(head + " and successfully rolled back.");
  }

  if (auto s = (*tx)->Commit(); !s) {
    return Fail("Error committing migration from " + std::to_string(current) + " to " +
                std::to_string(target) + ": " + s.error().Message());
  }
  return *db;
}

}  // namespace kelpo::store::builtin::migrate
