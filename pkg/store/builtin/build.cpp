// The builds and jobs tables.
#include "platform/encoding/utf8.h"
#include "store/builtin/tables.h"

namespace kelpo::store::builtin {
namespace {

// The 24 columns in the order scanBuild takes them. Reading goes by position, so a column added or
// moved here must be added or moved there too.
constexpr const char* kBuildColumns =
    "build_id, build_repo_id, build_number, build_status, build_started, build_finished, "
    "build_commit_sha, build_commit_ref, build_commit_branch, build_commit_message, "
    "build_commit_timestamp, build_commit_remote, build_commit_author_login, "
    "build_commit_author_email, build_pull_request_number, build_pull_request_title, "
    "build_pull_request_base_sha, build_pull_request_base_ref, build_pull_request_base_branch, "
    "build_pull_request_base_message, build_pull_request_base_timestamp, "
    "build_pull_request_base_remote, build_pull_request_base_author_login, "
    "build_pull_request_base_author_email";

// The 23 columns after build_id, in the order of buildValues. addBuildPostgres searches this text
// for "VALUES (?,?," and rewrites it, so the repository and the number must stay the first two
// columns and that spelling must not change.
constexpr const char* kBuildInsert =
    "INSERT INTO builds (build_repo_id, build_number, build_status, build_started, "
    "build_finished, build_commit_sha, build_commit_ref, build_commit_branch, "
    "build_commit_message, build_commit_timestamp, build_commit_remote, "
    "build_commit_author_login, build_commit_author_email, build_pull_request_number, "
    "build_pull_request_title, build_pull_request_base_sha, build_pull_request_base_ref, "
    "build_pull_request_base_branch, build_pull_request_base_message, "
    "build_pull_request_base_timestamp, build_pull_request_base_remote, "
    "build_pull_request_base_author_login, build_pull_request_base_author_email) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// Takes the 23 values of buildValues in the same order, then the identifier for the WHERE as the
// 24th.
constexpr const char* kBuildUpdate =
    "UPDATE builds SET build_repo_id = ?, build_number = ?, build_status = ?, build_started = ?, "
    "build_finished = ?, build_commit_sha = ?, build_commit_ref = ?, build_commit_branch = ?, "
    "build_commit_message = ?, build_commit_timestamp = ?, build_commit_remote = ?, "
    "build_commit_author_login = ?, build_commit_author_email = ?, "
    "build_pull_request_number = ?, build_pull_request_title = ?, "
    "build_pull_request_base_sha = ?, build_pull_request_base_ref = ?, "
    "build_pull_request_base_branch = ?, build_pull_request_base_message = ?, "
    "build_pull_request_base_timestamp = ?, build_pull_request_base_remote = ?, "
    "build_pull_request_base_author_login = ?, build_pull_request_base_author_email = ? "
    "WHERE build_id = ?";

// The order in which scanJob takes the columns, again by position.
constexpr const char* kJobColumns =
    "job_id, job_build_id, job_number, job_status, job_exit_code, job_started, job_finished, "
    "job_environment";

// Seven placeholders for the seven values of jobValues. addBuildPostgres spells out its own
// variant of this statement, so a new job column belongs in both.
constexpr const char* kJobInsert =
    "INSERT INTO jobs (job_build_id, job_number, job_status, job_exit_code, job_started, "
    "job_finished, job_environment) VALUES (?,?,?,?,?,?,?)";

// The values of jobValues followed by the job's identifier, which updateJob appends.
constexpr const char* kJobUpdate =
    "UPDATE jobs SET job_build_id = ?, job_number = ?, job_status = ?, job_exit_code = ?, "
    "job_started = ?, job_finished = ?, job_environment = ? WHERE job_id = ?";

// The clause is pasted in as it stands and brings its own "WHERE" and any ordering; values from
// callers belong in "?" placeholders, not in this text.
std::string selectBuilds(const char* where) {
  return std::string("SELECT ") + kBuildColumns + " FROM builds " + where;
}
std::string selectJobs(const char* where) {
  return std::string("SELECT ") + kJobColumns + " FROM jobs " + where;
}

// The commit and pull-request texts come from GitHub and have no length limit there: each is
// kept to the 512 characters of its column, cut between characters, on both engines alike, so
// that no push is lost for a long commit message.
constexpr std::size_t kBuildTextChars = 512;

// Counts characters, not bytes: a message of 600 characters is stored as its first 512, while a
// shorter one is stored whole.
Value buildText(const std::string& text) {
  return std::string(platform::encoding::UTF8Prefix(text, kBuildTextChars));
}

// Columns 2 to 24 of a build: absent nested records write zero values.
std::vector<Value> buildValues(const types::Build& b) {
  // Shared empty records stand in for missing ones, so the references below always have something
  // to refer to, and no field needs a null check of its own. They are static and const because
  // builds being written at the same time may use them together.
  static const types::Commit no_commit;
  static const types::Author no_author;
  static const types::PullRequest no_pull;
  const types::Commit& c = b.Commit ? *b.Commit : no_commit;
  const types::Author& ca = c.Author ? *c.Author : no_author;
  const types::PullRequest& pr = b.PullRequest ? *b.PullRequest : no_pull;
  const types::Commit& base = pr.Base ? *pr.Base : no_commit;
  const types::Author& ba = base.Author ? *base.Author : no_author;
  const auto t = buildText;
  // The order is that of kBuildInsert and kBuildUpdate. The texts go through the length cut; the
  // status, the numbers and the times of the build are passed as they are.
  return {b.RepoID,       b.Number,    b.Status,       b.Started,       b.Finished,
          t(c.Sha),       t(c.Ref),    t(c.Branch),    t(c.Message),    t(c.Timestamp),
          t(c.Remote),    t(ca.Login), t(ca.Email),    pr.Number,       t(pr.Title),
          t(base.Sha),    t(base.Ref), t(base.Branch), t(base.Message), t(base.Timestamp),
          t(base.Remote), t(ba.Login), t(ba.Email)};
}

// The nested records are always created, so a build read from the database has a commit, a pull
// request, a base and both authors even if it was saved without them; their fields then hold the
// zero values buildValues wrote. Callers must look at the fields, such as a pull request number of
// 0, and not at the pointers. Jobs are not loaded here.
Result<BuildPtr> scanBuild(sql::Rows& row) {
  auto b = std::make_shared<types::Build>();
  auto c = std::make_shared<types::Commit>();
  auto ca = std::make_shared<types::Author>();
  auto pr = std::make_shared<types::PullRequest>();
  auto base = std::make_shared<types::Commit>();
  auto ba = std::make_shared<types::Author>();
  // One target for each column of kBuildColumns, in the same order.
  auto s = row.Take(b->ID, b->RepoID, b->Number, b->Status, b->Started, b->Finished, c->Sha, c->Ref,
                    c->Branch, c->Message, c->Timestamp, c->Remote, ca->Login, ca->Email,
                    pr->Number, pr->Title, base->Sha, base->Ref, base->Branch, base->Message,
                    base->Timestamp, base->Remote, ba->Login, ba->Email);
  if (!s) return Fail(s.error());
  c->Author = ca;
  base->Author = ba;
  pr->Base = base;
  b->Commit = c;
  b->PullRequest = pr;
  return b;
}

Result<BuildPtr> getBuild(buildDB& db, std::string_view statement, const std::vector<Value>& args) {
  return scanOne(query(db, statement, args), scanBuild);
}

Result<std::vector<BuildPtr>> getBuilds(buildDB& db, std::string_view statement,
                                        const std::vector<Value>& args) {
  return scanAll<BuildPtr>(query(db, statement, args), scanBuild);
}

// The identifier is set only after the insert succeeded. AddBuild relies on it to link the jobs to
// their build.
Status createBuild(buildDB& db, types::Build& b) {
  auto id = insert(db, kBuildInsert, "build_id", buildValues(b));
  if (!id) return Fail(id.error());
  b.ID = *id;
  return {};
}

// Writes all 23 columns, not just the changed ones, so the caller must pass a complete build,
// normally one it has read before.
Status updateBuild(buildDB& db, const types::Build& b) {
  auto values = buildValues(b);
  values.emplace_back(b.ID);
  if (auto r = exec(db, kBuildUpdate, values); !r) return Fail(r.error());
  return {};
}

// The build's identifier comes first, because addBuildPostgres removes the first value and lets
// the database supply it. The environment map is packed into a single column.
std::vector<Value> jobValues(const types::Job& j) {
  return {
      j.BuildID, j.Number, j.Status, j.ExitCode, j.Started, j.Finished, encodeMap(j.Environment)};
}

// The environment arrives as bytes and is unpacked with decodeMap, the counterpart of encodeMap in
// jobValues.
Result<JobPtr> scanJob(sql::Rows& row) {
  auto j = std::make_shared<types::Job>();
  Bytes environment;
  auto s = row.Take(j->ID, j->BuildID, j->Number, j->Status, j->ExitCode, j->Started, j->Finished,
                    environment);
  if (!s) return Fail(s.error());
  j->Environment = decodeMap(environment.data);
  return j;
}

Result<JobPtr> getJob(jobDB& db, std::string_view statement, const std::vector<Value>& args) {
  return scanOne(query(db, statement, args), scanJob);
}

Result<std::vector<JobPtr>> getJobs(jobDB& db, std::string_view statement,
                                    const std::vector<Value>& args) {
  return scanAll<JobPtr>(query(db, statement, args), scanJob);
}

// As with createBuild, the new identifier is written into the caller's job only on success.
Status createJob(jobDB& db, types::Job& j) {
  auto id = insert(db, kJobInsert, "job_id", jobValues(j));
  if (!id) return Fail(id.error());
  j.ID = *id;
  return {};
}

Status updateJob(jobDB& db, const types::Job& j) {
  auto values = jobValues(j);
  values.emplace_back(j.ID);
  if (auto r = exec(db, kJobUpdate, values); !r) return Fail(r.error());
  return {};
}

}  // namespace

// --- builds ---

Result<BuildPtr> Buildstore::Build(int64_t id) {
  return getBuild(*db_, selectBuilds("WHERE build_id = ?"), {id});
}

// Numbers count up within one repository, so the number alone does not identify a build.
Result<BuildPtr> Buildstore::BuildNumber(const RepoPtr& repo, int64_t number) {
  if (!repo) return Fail(noRecord());
  return getBuild(*db_, selectBuilds("WHERE build_repo_id = ? AND build_number = ?"),
                  {repo->ID, number});
}

// "Last" means the highest number on that branch, whatever the build's status or start time. With
// "SELECT *" the columns arrive in the order of the table, which must therefore be the order
// scanBuild reads.
Result<BuildPtr> Buildstore::BuildLast(const RepoPtr& repo, const std::string& branch) {
  if (!repo) return Fail(noRecord());
  return getBuild(*db_,
                  "SELECT * FROM builds WHERE build_repo_id = ? AND build_commit_branch = ? "
                  "ORDER BY build_number DESC LIMIT 1",
                  {repo->ID, branch});
}

// Newest number first, so a limit of 25 with an offset of 25 gives the second page of 25. The
// table's column order matters here as it does in BuildLast.
Result<std::vector<BuildPtr>> Buildstore::BuildList(const RepoPtr& repo, int64_t limit,
                                                    int64_t offset) {
  if (!repo) return Fail(noRecord());
  return getBuilds(*db_,
                   "SELECT * FROM builds WHERE build_repo_id = ? ORDER BY build_number DESC "
                   "LIMIT ? OFFSET ?",
                   {repo->ID, limit, offset});
}

// Covers all repositories, lowest identifier first.
Result<std::vector<BuildPtr>> Buildstore::BuildListUnfinished() {
  return getBuilds(
      *db_, selectBuilds("WHERE build_status IN ('pending', 'running') ORDER BY build_id"), {});
}

// The class of the advisory locks that order the numbering of one repository's builds.
constexpr int64_t kBuildNumberLock = 0x6b6c70;  // "klp"

namespace {

// PostgreSQL: the whole of AddBuild in one exchange with the server (lock, numbered insert,
// jobs, commit), so the repository's lock is held only while the server works, never across a
// round trip. The number is read inside the insert, after the lock: MAX plus one, or the
// caller's number plus one for a repository without builds; the jobs take the new build's
// identifier from its sequence.
Status addBuildPostgres(sql::DB& db, types::Build& build) {
  // The position in this list is the position of the result: 0 is the lock, 1 the build, and 2 + i
  // the job at index i.
  std::vector<sql::Statement> statements;
  // The lock is keyed by the class and the repository's identifier, so builds of different
  // repositories do not wait for each other. It has to be the first statement: an insert that read
  // the maximum before holding the lock could pick a number already being taken.
  statements.push_back(
      {forEngine(db, "SELECT pg_advisory_xact_lock(CAST(? AS INTEGER), CAST(? AS INTEGER))"),
       {kBuildNumberLock, build.RepoID}});
  // The list starts as repository, number, status. The number is removed and two values go in its
  // place, giving repository, number, repository, status: 24 values for the 24 placeholders of the
  // rewritten insert.
  std::vector<Value> values = buildValues(build);
  // Columns 2 and 3: the repository, then the number worked out from it.
  values.erase(values.begin() + 1);
  values.insert(values.begin() + 1, {build.Number, build.RepoID});
  std::string insert_build = kBuildInsert;
  const std::string first = "VALUES (?,?,";
  // If the highest number is 7, the new build gets 8. For a repository without builds MAX gives
  // NULL, COALESCE falls back to the caller's number, and 0 becomes 1. The casts tell PostgreSQL
  // the type of the parameters.
  insert_build.replace(insert_build.find(first), first.size(),
                       "VALUES (?, (SELECT COALESCE(MAX(build_number), CAST(? AS INTEGER)) + 1 "
                       "FROM builds WHERE build_repo_id = CAST(? AS INTEGER)),");
  statements.push_back(
      {forEngine(db, insert_build + " RETURNING build_id, build_number"), std::move(values)});
  // currval gives the value this session last drew from the sequence, which is the identifier of
  // the build inserted just before, so the jobs must come after the build in the same exchange.
  for (const auto& job : build.Jobs) {
    std::vector<Value> jv = jobValues(*job);
    jv.erase(jv.begin());  // the build's identifier comes from the sequence
    statements.push_back(
        {forEngine(db,
                   "INSERT INTO jobs (job_build_id, job_number, job_status, job_exit_code, "
                   "job_started, job_finished, job_environment) VALUES "
                   "(currval(pg_get_serial_sequence('builds', 'build_id')),?,?,?,?,?,?) "
                   "RETURNING job_id"),
         std::move(jv)});
  }
  auto results = db.Transact(statements);
  if (!results) return Fail(results.error());
  int64_t id = 0, number = 0;
  if (auto st = sql::Row(std::move((*results)[1])).Scan(id, number); !st) return Fail(st.error());
  // The identifiers are collected first and copied into the caller's records only when all results
  // have been read, so an error return leaves the build and its jobs as they were.
  std::vector<int64_t> job_ids;
  for (std::size_t i = 0; i < build.Jobs.size(); ++i) {
    int64_t job_id = 0;
    if (auto st = sql::Row(std::move((*results)[2 + i])).Scan(job_id); !st) return Fail(st.error());
    job_ids.push_back(job_id);
  }
  build.ID = id;
  build.Number = number;
  for (std::size_t i = 0; i < build.Jobs.size(); ++i) {
    build.Jobs[i]->BuildID = id;
    build.Jobs[i]->ID = job_ids[i];
  }
  return {};
}

}  // namespace

// Numbers and stores a build with its jobs, all or nothing, and fills in the identifiers and the
// number in the caller's records. Null jobs are refused before anything is sent, because both
// paths below dereference every job.
Status Buildstore::AddBuild(const BuildPtr& build) {
  if (!build) return Fail(noRecord());
  for (const auto& job : build->Jobs) {
    if (!job) return Fail(noRecord());
  }
  // Concurrent hooks of one repository would all read the same highest number and all but one
  // would break the unique key, losing their builds. SQLite's writers take turns on one
  // connection, which already orders them; PostgreSQL takes turns per repository on a lock that
  // ends with the transaction.
  if (migrate::DialectOf(*db_) == migrate::Dialect::Postgres) {
    return addBuildPostgres(*db_, *build);
  }

  auto tx = db_->Begin();
  if (!tx) return Fail(tx.error());
  // Leaving without a commit rolls the transaction back (the Tx destructor).

  // A repository without builds has no maximum (NULL): the caller's number then stays.
  int64_t max = 0;
  if (sql::Row(query(**tx, "SELECT MAX(build_number) FROM builds WHERE build_repo_id = ?",
                     {build->RepoID}))
          .Scan(max)) {
    build->Number = max;
  }
  // The same rule as in the PostgreSQL insert: a highest number of 7 gives 8, and a first build
  // passed with 0 becomes 1.
  build->Number++;

  // The build goes first, because the jobs need the identifier this insert yields.
  if (auto s = createBuild(**tx, *build); !s) return s;
  for (const auto& job : build->Jobs) {
    job->BuildID = build->ID;
    if (auto s = createJob(**tx, *job); !s) return s;
  }
  return (*tx)->Commit();
}

// Saves the build and the jobs it carries in one transaction. Jobs are only updated here, so they
// must already have their identifiers; stored jobs absent from the list are left alone.
Status Buildstore::SetBuild(const BuildPtr& build) {
  if (!build) return Fail(noRecord());
  for (const auto& job : build->Jobs) {
    if (!job) return Fail(noRecord());
  }
  auto tx = db_->Begin();
  if (!tx) return Fail(tx.error());
  if (auto s = updateBuild(**tx, *build); !s) return s;
  for (const auto& job : build->Jobs) {
    if (auto s = updateJob(**tx, *job); !s) return s;
  }
  return (*tx)->Commit();
}

// Marks what BuildListUnfinished would return, and the unfinished jobs, as killed. Only the status
// changes; the finish times stay as they were. Jobs are reached only if the update of the builds
// succeeded.
Status Buildstore::KillBuilds() {
  if (auto r = exec(*db_,
                    "UPDATE builds SET build_status = 'killed' WHERE build_status IN "
                    "('pending', 'running')");
      !r) {
    return Fail(r.error());
  }
  if (auto r = exec(*db_,
                    "UPDATE jobs SET job_status = 'killed' WHERE job_status IN "
                    "('pending', 'running')");
      !r) {
    return Fail(r.error());
  }
  return {};
}

// --- jobs ---

Result<JobPtr> Jobstore::Job(int64_t id) {
  return getJob(*db_, selectJobs("WHERE job_id = ?"), {id});
}

Result<JobPtr> Jobstore::JobNumber(const BuildPtr& build, int64_t number) {
  if (!build) return Fail(noRecord());
  return getJob(*db_, selectJobs("WHERE job_build_id = ? AND job_number = ?"), {build->ID, number});
}

Result<std::vector<JobPtr>> Jobstore::JobList(const BuildPtr& build) {
  if (!build) return Fail(noRecord());
  // Ordered by number so callers see the matrix order on every engine.
  return getJobs(*db_, selectJobs("WHERE job_build_id = ? ORDER BY job_number"), {build->ID});
}

// Writes every column, the build's identifier included, so the job must be complete.
Status Jobstore::SetJob(const JobPtr& job) {
  if (!job) return Fail(noRecord());
  return updateJob(*db_, *job);
}

// The caller sets BuildID beforehand; AddBuild does that itself for the jobs it stores.
Status Jobstore::AddJob(const JobPtr& job) {
  if (!job) return Fail(noRecord());
  return createJob(*db_, *job);
}

}  // namespace kelpo::store::builtin
