/*
 * Checks the schema migration at two levels: the text rewriting on plain strings, and the version
 * handling and migration run against a real database. The database tests run once for SQLite and
 * once for PostgreSQL, on a temporary database created in SetUp. open() goes through Run with
 * Setup as the only migration, while plain() opens the same source without migrating, either to
 * prepare a state beforehand or to look at what a failed run left. Several tests compare error
 * texts whole, the engine's own message included, so a change of wording breaks them.
 */
#include "store/builtin/migrate/migrate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/sql/testing.h"

namespace kelpo::store::builtin::migrate {
namespace {

namespace sql = platform::sql;
using sql::testing::Engine;
using sql::testing::TempDatabase;

TEST(MigrateRewrite, RebindNumbersPlaceholdersUnderPostgresOnly) {
  const char* q =
      "SELECT * FROM builds WHERE build_repo_id = ? ORDER BY build_number DESC LIMIT ? OFFSET ?";
  EXPECT_EQ(rebind(q, Dialect::Postgres),
            "SELECT * FROM builds WHERE build_repo_id = $1 ORDER BY build_number DESC LIMIT $2 "
            "OFFSET $3");
  EXPECT_EQ(rebind(q, Dialect::SQLite), q);
  EXPECT_EQ(rebind("SELECT count(1) FROM users", Dialect::Postgres), "SELECT count(1) FROM users");
  // Eleven placeholders take the count past nine: the last two must come out as $10 and $11, so
  // the number has to be written in full and not as a single digit.
  EXPECT_EQ(rebind("VALUES (?,?,?,?,?,?,?,?,?,?,?)", Dialect::Postgres),
            "VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)");
}

TEST(MigrateRewrite, TransformAdaptsTypesForPostgres) {
  // Two BLOB columns, so that a rewrite stopping after its first match would fail here; BOOLEAN
  // must come through unchanged.
  const char* t =
      "CREATE TABLE x (id INTEGER PRIMARY KEY AUTOINCREMENT, d BLOB, e BLOB, f BOOLEAN)";
  EXPECT_EQ(transform(t, Dialect::Postgres),
            "CREATE TABLE x (id SERIAL PRIMARY KEY, d BYTEA, e BYTEA, f BOOLEAN)");
  EXPECT_EQ(transform(t, Dialect::SQLite), t);
}

TEST(MigrateRewrite, TheMarkerPicksTheDefault) {
  // The marker is process-wide, so the value found here is put back at the end, or later tests in
  // this process would inherit SQLite as the default. The checks in between are EXPECT, which
  // carries on after a failure, so the restoring line is still reached.
  Dialect before = CurrentDialect();
  SetDialect(Dialect::Postgres);
  EXPECT_EQ(rebind("a = ?"), "a = $1");
  EXPECT_EQ(transform("x BLOB"), "x BYTEA");
  SetDialect(Dialect::SQLite);
  EXPECT_EQ(rebind("a = ?"), "a = ?");
  SetDialect(before);
}

TEST(MigrateRewrite, SetupHasFourteenStatements) {
  const auto& s = SetupStatements();
  ASSERT_EQ(s.size(), 14u);
  int tables = 0, indexes = 0;
  for (const auto& st : s) {
    // Only the table statements say IF NOT EXISTS. Over an existing schema they pass, and the run
    // stops at an index statement instead.
    if (st.starts_with("CREATE TABLE IF NOT EXISTS ")) ++tables;
    if (st.starts_with("CREATE INDEX ")) ++indexes;
  }
  EXPECT_EQ(tables, 9);
  EXPECT_EQ(indexes, 5);
}

class MigrateTest : public ::testing::TestWithParam<Engine> {
 protected:
  // tmp_ may be null after this, which is why the database tests start with NEED_DB.
  void SetUp() override { tmp_ = TempDatabase::Create(GetParam()); }
  bool pg() const { return GetParam() == Engine::Postgres; }

  // The list has one entry, so the library version is 1. The Result is handed back unchecked
  // because several tests expect a failure.
  Result<std::shared_ptr<sql::DB>> open() {
    return migrate::Run(tmp_->Driver(), tmp_->Source(), {migrate::Setup}, GetVersion, SetVersion);
  }
  // Opens the database without Run, so neither the version table nor the schema is created by the
  // call.
  std::shared_ptr<sql::DB> plain() {
    auto db = sql::DB::Open(tmp_->Driver(), tmp_->Source());
    EXPECT_TRUE(db);
    return *db;
  }
  std::set<std::string> tables(sql::DB& db) {
    // sqlite_sequence is left out because SQLite creates it by itself for AUTOINCREMENT columns.
    auto rows = db.Query(pg() ? "SELECT table_name FROM information_schema.tables WHERE "
                                "table_schema = 'public'"
                              : "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                "name != 'sqlite_sequence'");
    EXPECT_TRUE(rows);
    std::set<std::string> out;
    while (rows && rows->Next()) {
      std::string name;
      EXPECT_TRUE(rows->Scan(name));
      out.insert(name);
    }
    return out;
  }
  std::set<std::string> indexes(sql::DB& db) {
    // Keeps only the indexes made by CREATE INDEX. SQLite stores no SQL text for those it builds
    // for its own constraints; in PostgreSQL the indexes behind primary keys and unique
    // constraints have UNIQUE in their definition.
    auto rows = db.Query(pg() ? "SELECT indexname FROM pg_indexes WHERE schemaname = 'public' "
                                "AND indexdef NOT LIKE '%UNIQUE%'"
                              : "SELECT name FROM sqlite_master WHERE type = 'index' AND sql "
                                "IS NOT NULL");
    EXPECT_TRUE(rows);
    std::set<std::string> out;
    while (rows && rows->Next()) {
      std::string name;
      EXPECT_TRUE(rows->Scan(name));
      out.insert(name);
    }
    return out;
  }
  int64_t version(sql::DB& db) {
    // Starts at -1 so that a failed read cannot pass for version 0, which is a real value.
    int64_t v = -1;
    EXPECT_TRUE(db.QueryRow(getVersion).Scan(v));
    return v;
  }

  std::unique_ptr<TempDatabase> tmp_;
};

// A macro because the return has to leave the test body itself; inside a helper function it would
// only leave the helper. A test left this way counts as passed, not as skipped.
#define NEED_DB() \
  if (!tmp_) return

TEST_P(MigrateTest, NewDatabaseGetsTheWholeSchemaAndVersionOne) {
  NEED_DB();
  // For SQLite the source is a file path, and opening the database is what creates the file.
  if (!pg()) {
    EXPECT_FALSE(std::filesystem::exists(tmp_->Source()));
  }
  auto db = open();
  ASSERT_TRUE(db) << db.error().Message();
  if (!pg()) {
    EXPECT_TRUE(std::filesystem::exists(tmp_->Source()));
  }
  // Ten names: the nine tables of Setup and the version table, which GetVersion adds when its
  // first read fails.
  EXPECT_EQ(tables(**db),
            (std::set<std::string>{"users", "stars", "repos", "builds", "tokens", "jobs", "status",
                                   "blobs", "agents", "migration_version"}));
  EXPECT_EQ(indexes(**db),
            (std::set<std::string>{"repos_user_idx", "build_repo_idx", "build_branch_idx",
                                   "ix_job_build_id", "status_commit_idx"}));
  EXPECT_EQ(version(**db), 1);
  // Counted separately because reading the version takes one row and would not reveal a second.
  int64_t rows = 0;
  ASSERT_TRUE((*db)->QueryRow("SELECT count(1) FROM migration_version").Scan(rows));
  EXPECT_EQ(rows, 1);
}

TEST_P(MigrateTest, ReopeningRunsNothing) {
  NEED_DB();
  ASSERT_TRUE(open());
  // Setup could not run twice (its index statements would fail); a migration list whose only
  // entry records being called shows nothing runs at version 1.
  int calls = 0;
  // The list keeps exactly one entry so that the library version stays 1, equal to the stored one.
  // With an empty list the stored 1 would be greater than 0 and Run would refuse the database.
  auto again = migrate::Run(tmp_->Driver(), tmp_->Source(), {[&](sql::Queryer&) -> Status {
                              ++calls;
                              return Fail("must not run");
                            }},
                            GetVersion, SetVersion);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(open());
}

TEST_P(MigrateTest, LaterVersionIsRefusedUntouched) {
  NEED_DB();
  auto db = plain();
  ASSERT_TRUE(db->Exec(createVersionTable));
  // One migration makes the library version 1, and 2 > 1 is refused before anything is written:
  // the checks below find no schema table and the version still at 2.
  ASSERT_TRUE(db->Exec("INSERT INTO migration_version (version) VALUES (2)"));
  auto r = open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Database version (2) is greater than library version (1).");
  EXPECT_EQ(tables(*db), std::set<std::string>{"migration_version"});
  EXPECT_EQ(version(*db), 2);
}

TEST_P(MigrateTest, VersionTableWithoutRowFails) {
  NEED_DB();
  auto db = plain();
  // With the table present but empty, the read finds no row. GetVersion treats this like any other
  // failure and tries to create the table, so the error that comes out is the one from CREATE
  // TABLE, not the missing row.
  ASSERT_TRUE(db->Exec(createVersionTable));
  auto r = open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            pg() ? "Could not get DB version: relation \"migration_version\" already exists"
                 : "Could not get DB version: table migration_version already exists");
}

TEST_P(MigrateTest, TablesWithoutVersionTableFailAndRollBack) {
  NEED_DB();
  {
    // Setup runs directly on the handle, which leaves the full schema but no version table. The
    // block releases this handle before open() makes its own.
    auto db = plain();
    ASSERT_TRUE(migrate::Setup(*db));
  }
  // The missing version table is created with 0, so Setup counts as pending and runs again over
  // its own tables. The first index statement it reaches then fails on the existing index.
  auto r = open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            pg() ? "When migrating from 0 to 1, got error 'relation \"repos_user_idx\" already "
                   "exists' and successfully rolled back."
                 : "When migrating from 0 to 1, got error 'index repos_user_idx already exists' "
                   "and successfully rolled back.");
  auto db = plain();
  EXPECT_EQ(version(*db), 0);  // the version table was created and committed before
}

TEST_P(MigrateTest, FailedMigrationLeavesOnlyTheVersionTable) {
  NEED_DB();
  auto r = migrate::Run(tmp_->Driver(), tmp_->Source(), {[](sql::Queryer& tx) -> Status {
                          // The table is created before the failure to give the rollback something
                          // to undo. Its absence below shows that schema statements are covered by
                          // the transaction on both engines.
                          if (auto e = tx.Exec("CREATE TABLE half (i INTEGER)"); !e)
                            return Fail(e.error());
                          return Fail("boom");
                        }},
                        GetVersion, SetVersion);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "When migrating from 0 to 1, got error 'boom' and successfully rolled back.");
  auto db = plain();
  EXPECT_EQ(tables(*db), std::set<std::string>{"migration_version"});
  EXPECT_EQ(version(*db), 0);
  // The next start tries the whole migration again.
  auto again = open();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(version(**again), 1);
}

TEST_P(MigrateTest, FailedVersionWriteRollsBack) {
  NEED_DB();
  // Here the migration itself succeeds and only the version write fails. The schema must still
  // vanish, since tables kept at version 0 would make the next start fail on the existing indexes.
  auto r = migrate::Run(tmp_->Driver(), tmp_->Source(), {migrate::Setup}, GetVersion,
                        [](sql::Queryer&, int64_t) -> Status { return Fail("no write"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "When trying to set version to 1 (from 0), got error 'no write' and successfully "
            "rolled back.");
  auto db = plain();
  EXPECT_EQ(tables(*db), std::set<std::string>{"migration_version"});
}

TEST_P(MigrateTest, SetVersionCreatesAMissingTable) {
  NEED_DB();
  auto db = plain();
  // The UPDATE fails, the table is created with its row 0, the UPDATE runs again.
  ASSERT_TRUE(SetVersion(*db, 7));
  // Reading 7 and not the inserted 0 shows that the second UPDATE took effect.
  EXPECT_EQ(version(*db), 7);
  int64_t rows = 0;
  ASSERT_TRUE(db->QueryRow("SELECT count(1) FROM migration_version").Scan(rows));
  EXPECT_EQ(rows, 1);
}

TEST_P(MigrateTest, PostgresTypesAndLengthLimits) {
  NEED_DB();
  auto db = open();
  ASSERT_TRUE(db);
  if (!pg()) {
    // SQLite keeps values of any length.
    ASSERT_TRUE((*db)->Exec("INSERT INTO blobs (blob_path, blob_data) VALUES (?, ?)",
                            {std::string(300, 'p'), sql::Bytes{"x"}}));
    return;
  }
  // One expected column type for each check: the integer rows are identifier columns, and the
  // bytea rows are written as BLOB in the schema and changed by transform.
  struct Col {
    const char* table;
    const char* column;
    const char* type;
  };
  const Col cols[] = {
      {"users", "user_id", "integer"},
      {"builds", "build_id", "integer"},
      {"repos", "repo_keys_public", "bytea"},
      {"repos", "repo_keys_private", "bytea"},
      {"repos", "repo_params", "bytea"},
      {"blobs", "blob_data", "bytea"},
      {"users", "user_admin", "boolean"},
      {"status", "status_attachment", "boolean"},
      {"builds", "build_status", "character varying"},
  };
  for (const auto& c : cols) {
    std::string type;
    // Optional because column_default is NULL for a column that has no default.
    std::optional<std::string> default_value;
    // Statements given straight to the handle do not pass through rebind, so the PostgreSQL form
    // $1, $2 is written out here.
    ASSERT_TRUE((*db)
                    ->QueryRow("SELECT data_type, column_default FROM information_schema.columns "
                               "WHERE table_name = $1 AND column_name = $2",
                               {std::string(c.table), std::string(c.column)})
                    .Scan(type, default_value))
        << c.column;
    EXPECT_EQ(type, c.type) << c.column;
  }
  // Identifier columns are SERIAL: a sequence gives their default.
  std::optional<std::string> def;
  ASSERT_TRUE((*db)
                  ->QueryRow("SELECT column_default FROM information_schema.columns WHERE "
                             "table_name = 'jobs' AND column_name = 'job_id'")
                  .Scan(def));
  ASSERT_TRUE(def);
  EXPECT_NE(def->find("nextval"), std::string::npos);
  int64_t length = 0;
  ASSERT_TRUE((*db)
                  ->QueryRow("SELECT character_maximum_length FROM information_schema.columns "
                             "WHERE table_name = 'builds' AND column_name = 'build_commit_message'")
                  .Scan(length));
  EXPECT_EQ(length, 512);
  // PostgreSQL refuses a value longer than the column's declared length instead of cutting it, so
  // 256 characters must give an error.
  auto too_long = (*db)->Exec("INSERT INTO blobs (blob_path, blob_data) VALUES ($1, $2)",
                              {std::string(256, 'p'), sql::Bytes{"x"}});
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().Message().find("too long"), std::string::npos);
}

// Gives each TEST_P above one run per engine, with the engine in the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, MigrateTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sql::testing::EngineParamName);

}  // namespace
}  // namespace kelpo::store::builtin::migrate
