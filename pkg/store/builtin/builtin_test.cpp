// The datastore on both engines: every test case gets a fresh database (a temporary SQLite
// file, or a PostgreSQL database of its own) and opens it through store::New.
#include "store/builtin/builtin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/sql/testing.h"

namespace kelpo::store::builtin {
namespace {

namespace sql = platform::sql;
using sql::testing::Engine;
using sql::testing::TempDatabase;

const std::string kKey(32, 'K');

template <class T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

types::Build makeBuild(int64_t repo_id, const std::string& branch = "master") {
  types::Build b;
  b.RepoID = repo_id;
  b.Status = types::StatusPending;
  b.Commit = std::make_shared<types::Commit>();
  b.Commit->Sha = "abc";
  b.Commit->Branch = branch;
  return b;
}

BuildPtr build(int64_t repo_id, const std::string& branch = "master") {
  return std::make_shared<types::Build>(makeBuild(repo_id, branch));
}

JobPtr job(int64_t number, std::string status = types::StatusPending) {
  auto j = std::make_shared<types::Job>();
  j->Number = number;
  j->Status = std::move(status);
  return j;
}

RepoPtr repo(const std::string& owner, const std::string& name) {
  auto r = std::make_shared<types::Repo>();
  r->Owner = owner;
  r->Name = name;
  r->FullName = owner + "/" + name;
  return r;
}

UserPtr user(const std::string& login) {
  auto u = std::make_shared<types::User>();
  u->Login = login;
  u->Token = "token-of-" + login;
  u->Secret = "secret-of-" + login;
  return u;
}

class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    tmp_ = TempDatabase::Create(GetParam());
    if (!tmp_) return;
    auto s = store::New(tmp_->Address(), {.Key = kKey});
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
    auto raw = sql::DB::Open(tmp_->Driver(), tmp_->Source());
    ASSERT_TRUE(raw);
    raw_ = *raw;
  }
  void TearDown() override {
    store_.reset();
    raw_.reset();
    tmp_.reset();
  }
  bool pg() const { return GetParam() == Engine::Postgres; }
  std::string q(std::string_view s) const {
    return migrate::rebind(s, pg() ? Dialect::Postgres : Dialect::SQLite);
  }
  int64_t count(const std::string& statement, const std::vector<sql::Value>& args = {}) {
    int64_t n = -1;
    auto s = raw_->QueryRow(q(statement), args).Scan(n);
    EXPECT_TRUE(s) << statement << ": " << (s ? "" : s.error().Message());
    return n;
  }
  std::string text(const std::string& statement, const std::vector<sql::Value>& args = {}) {
    sql::Bytes out;
    auto s = raw_->QueryRow(q(statement), args).Scan(out);
    EXPECT_TRUE(s) << statement << ": " << (s ? "" : s.error().Message());
    return out.data;
  }
  RepoPtr addRepo(const std::string& owner, const std::string& name) {
    auto r = repo(owner, name);
    auto s = store_->AddRepo(r);
    EXPECT_TRUE(s) << s.error().Message();
    return r;
  }
  UserPtr addUser(const std::string& login) {
    auto u = user(login);
    auto s = store_->AddUser(u);
    EXPECT_TRUE(s) << s.error().Message();
    return u;
  }
  // A user whose secret was sealed under another key: its row cannot be read.
  void addUndecryptableUser(const std::string& login) {
    ASSERT_TRUE(store_->AddUser(user(login)));
    auto other = *Secrets::FromKey(std::string(32, 'O'));
    ASSERT_TRUE(raw_->Exec(q("UPDATE users SET user_secret = ? WHERE user_login = ?"),
                           {*other->Seal("users.user_secret", "s"), login}));
  }
  BuildPtr addBuild(int64_t repo_id, const std::string& branch = "master",
                    std::vector<JobPtr> jobs = {}) {
    auto b = build(repo_id, branch);
    b->Jobs = std::move(jobs);
    auto s = store_->AddBuild(b);
    EXPECT_TRUE(s) << s.error().Message();
    return b;
  }

  std::unique_ptr<TempDatabase> tmp_;
  StorePtr store_;
  std::shared_ptr<sql::DB> raw_;
};

#define NEED_STORE() \
  if (!store_) return

// --- builds and jobs ---

TEST_P(StoreTest, BuildsAreNumberedPerRepository) {
  NEED_STORE();
  for (int64_t n = 1; n <= 4; ++n) {
    auto b = addBuild(1);
    EXPECT_EQ(b->Number, n);
    EXPECT_NE(b->ID, 0);
  }
  EXPECT_EQ(addBuild(1)->Number, 5);
  EXPECT_EQ(addBuild(2)->Number, 1);  // another repository counts on its own
  EXPECT_EQ(addBuild(1)->Number, 6);
}

TEST_P(StoreTest, AddBuildStoresItsJobs) {
  NEED_STORE();
  auto b = addBuild(1, "master", {job(1), job(2), job(3)});
  EXPECT_EQ(count("SELECT count(1) FROM jobs WHERE job_build_id = ?", {b->ID}), 3);
  for (const auto& j : b->Jobs) {
    EXPECT_EQ(j->BuildID, b->ID);
    EXPECT_NE(j->ID, 0);
  }
  auto second = store_->JobNumber(b, 2);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*second)->ID, b->Jobs[1]->ID);
  EXPECT_EQ((*second)->BuildID, b->ID);
  auto list = store_->JobList(b);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]->Number, 1);
  EXPECT_EQ((*list)[2]->Number, 3);
  auto byId = store_->Job(b->Jobs[2]->ID);
  ASSERT_TRUE(byId);
  EXPECT_EQ((*byId)->Number, 3);
  // A build read back carries no job list.
  auto read = store_->Build(b->ID);
  ASSERT_TRUE(read);
  EXPECT_TRUE((*read)->Jobs.empty());
}

TEST_P(StoreTest, FailedJobInsertRollsBackTheWholeBuild) {
  NEED_STORE();
  auto b = build(1);
  b->Jobs = {job(1), job(2), job(2)};  // the third breaks the unique (build, number) key
  auto s = store_->AddBuild(b);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrorKind::UniqueViolation)) << s.error().Message();
  EXPECT_EQ(count("SELECT count(1) FROM builds"), 0);
  EXPECT_EQ(count("SELECT count(1) FROM jobs"), 0);
  // The next build still gets number 1.
  EXPECT_EQ(addBuild(1)->Number, 1);
}

TEST_P(StoreTest, PushBuildReadsBackWithAnEmptyPullRequest) {
  NEED_STORE();
  auto b = build(1);
  b->Commit->Author = nullptr;
  b->PullRequest = nullptr;
  ASSERT_TRUE(store_->AddBuild(b));
  EXPECT_EQ(count("SELECT build_pull_request_number FROM builds WHERE build_id = ?", {b->ID}), 0);
  EXPECT_EQ(text("SELECT build_pull_request_title FROM builds WHERE build_id = ?", {b->ID}), "");
  auto read = store_->Build(b->ID);
  ASSERT_TRUE(read);
  const auto& r = **read;
  ASSERT_TRUE(r.PullRequest);
  EXPECT_EQ(r.PullRequest->Number, 0);
  EXPECT_EQ(r.PullRequest->Title, "");
  ASSERT_TRUE(r.PullRequest->Base);
  EXPECT_EQ(r.PullRequest->Base->Sha, "");
  ASSERT_TRUE(r.PullRequest->Base->Author);
  ASSERT_TRUE(r.Commit && r.Commit->Author);
  EXPECT_EQ(r.Commit->Author->Login, "");
}

TEST_P(StoreTest, BuildRoundTripsEveryColumn) {
  NEED_STORE();
  auto b = build(7, "feature/x");
  b->Status = types::StatusRunning;
  b->Started = 1436000000;
  b->Finished = 1436000100;
  *b->Commit = {"sha1",
                "refs/pull/3/merge",
                "feature/x",
                "fix it",
                "2015-07-11T19:49:34+02:00",
                "https://github.com/o/r.git",
                std::make_shared<types::Author>(types::Author{"octo", "octo@example.com"})};
  b->PullRequest = std::make_shared<types::PullRequest>();
  b->PullRequest->Number = 3;
  b->PullRequest->Title = "A change";
  b->PullRequest->Base = std::make_shared<types::Commit>(
      types::Commit{"sha0", "refs/heads/master", "master", "base msg", "ts0", "https://x/base.git",
                    std::make_shared<types::Author>(types::Author{"base", "base@example.com"})});
  ASSERT_TRUE(store_->AddBuild(b));
  auto repo7 = std::make_shared<types::Repo>();
  repo7->ID = 7;
  for (auto read : {store_->Build(b->ID), store_->BuildNumber(repo7, 1),
                    store_->BuildLast(repo7, "feature/x")}) {
    ASSERT_TRUE(read) << read.error().Message();
    const auto& r = **read;
    EXPECT_EQ(r.ID, b->ID);
    EXPECT_EQ(r.RepoID, 7);
    EXPECT_EQ(r.Number, 1);
    EXPECT_EQ(r.Status, "running");
    EXPECT_EQ(r.Started, 1436000000);
    EXPECT_EQ(r.Finished, 1436000100);
    EXPECT_EQ(r.Commit->Sha, "sha1");
    EXPECT_EQ(r.Commit->Ref, "refs/pull/3/merge");
    EXPECT_EQ(r.Commit->Branch, "feature/x");
    EXPECT_EQ(r.Commit->Message, "fix it");
    EXPECT_EQ(r.Commit->Timestamp, "2015-07-11T19:49:34+02:00");
    EXPECT_EQ(r.Commit->Remote, "https://github.com/o/r.git");
    EXPECT_EQ(r.Commit->Author->Login, "octo");
    EXPECT_EQ(r.Commit->Author->Email, "octo@example.com");
    EXPECT_EQ(r.PullRequest->Number, 3);
    EXPECT_EQ(r.PullRequest->Title, "A change");
    EXPECT_EQ(r.PullRequest->Base->Sha, "sha0");
    EXPECT_EQ(r.PullRequest->Base->Ref, "refs/heads/master");
    EXPECT_EQ(r.PullRequest->Base->Branch, "master");
    EXPECT_EQ(r.PullRequest->Base->Message, "base msg");
    EXPECT_EQ(r.PullRequest->Base->Timestamp, "ts0");
    EXPECT_EQ(r.PullRequest->Base->Remote, "https://x/base.git");
    EXPECT_EQ(r.PullRequest->Base->Author->Login, "base");
    EXPECT_EQ(r.PullRequest->Base->Author->Email, "base@example.com");
  }
}

TEST_P(StoreTest, MissingBuildsAndJobsGiveNoRows) {
  NEED_STORE();
  auto r = repo("o", "n");
  r->ID = 1;
  auto b = addBuild(1);
  for (auto e : {errOf(store_->Build(999)), errOf(store_->BuildNumber(r, 2)),
                 errOf(store_->BuildLast(r, "develop"))}) {
    EXPECT_TRUE(e.Is(ErrorKind::NoRows)) << e.Message();
  }
  for (auto e : {errOf(store_->Job(999)), errOf(store_->JobNumber(b, 1))}) {
    EXPECT_TRUE(e.Is(ErrorKind::NoRows)) << e.Message();
  }
  // Lists that find nothing: no list and no error.
  auto none = store_->JobList(b);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  r->ID = 2;
  auto builds = store_->BuildList(r, 20, 0);
  ASSERT_TRUE(builds);
  EXPECT_TRUE(builds->empty());
}

TEST_P(StoreTest, BuildLastMatchesTheBranchExactly) {
  NEED_STORE();
  addBuild(1, "master");
  auto second = addBuild(1, "master");
  addBuild(1, "develop");
  addBuild(1, "Master");
  auto r = repo("o", "n");
  r->ID = 1;
  auto last = store_->BuildLast(r, "master");
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)->Number, second->Number);
  EXPECT_TRUE(errOf(store_->BuildLast(r, "mast")).Is(ErrorKind::NoRows));
}

TEST_P(StoreTest, BuildListPagesHighestFirst) {
  NEED_STORE();
  for (int i = 0; i < 25; ++i) addBuild(1);
  addBuild(2);
  auto r = repo("o", "n");
  r->ID = 1;
  auto page = store_->BuildList(r, 20, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 20u);
  EXPECT_EQ(page->front()->Number, 25);
  EXPECT_EQ(page->back()->Number, 6);
  for (const auto& b : *page) {
    EXPECT_EQ(b->RepoID, 1);
    ASSERT_TRUE(b->PullRequest && b->PullRequest->Base && b->PullRequest->Base->Author);
  }
  auto rest = store_->BuildList(r, 20, 20);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 5u);
  auto past = store_->BuildList(r, 20, 25);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->empty());
}

TEST_P(StoreTest, SetBuildUpdatesTheBuildAndItsListedJobs) {
  NEED_STORE();
  auto b = addBuild(1, "master", {job(1), job(2)});
  b->Status = types::StatusSuccess;
  b->Finished = 99;
  b->Commit->Message = "changed";
  b->Jobs[0]->Status = types::StatusSuccess;
  b->Jobs[0]->ExitCode = 0;
  auto moved = b->Jobs[1];
  b->Jobs = {b->Jobs[0]};  // the second job is not in the list: untouched
  moved->Status = types::StatusFailure;
  ASSERT_TRUE(store_->SetBuild(b));
  auto read = store_->Build(b->ID);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)->Status, "success");
  EXPECT_EQ((*read)->Finished, 99);
  EXPECT_EQ((*read)->Commit->Message, "changed");
  EXPECT_EQ((*store_->JobNumber(b, 1))->Status, "success");
  EXPECT_EQ((*store_->JobNumber(b, 2))->Status, "pending");

  // An empty job list updates only the build; rows that do not exist change nothing.
  b->Jobs.clear();
  b->Status = types::StatusKilled;
  ASSERT_TRUE(store_->SetBuild(b));
  EXPECT_EQ((*store_->Build(b->ID))->Status, "killed");
  auto ghost = build(1);
  ghost->ID = 12345;
  ghost->Jobs = {job(1)};
  ghost->Jobs[0]->ID = 54321;
  EXPECT_TRUE(store_->SetBuild(ghost));
  EXPECT_EQ(count("SELECT count(1) FROM builds"), 1);
  EXPECT_EQ(count("SELECT count(1) FROM jobs"), 2);
}

TEST_P(StoreTest, SetJobUpdatesOneJob) {
  NEED_STORE();
  auto b = addBuild(1, "master", {job(1)});
  auto j = b->Jobs[0];
  j->Status = types::StatusFailure;
  j->ExitCode = 2;
  j->Started = 10;
  j->Finished = 20;
  ASSERT_TRUE(store_->SetJob(j));
  auto read = store_->Job(j->ID);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)->Status, "failure");
  EXPECT_EQ((*read)->ExitCode, 2);
  EXPECT_EQ((*read)->Started, 10);
  EXPECT_EQ((*read)->Finished, 20);
  auto ghost = job(9);
  ghost->ID = 777;
  EXPECT_TRUE(store_->SetJob(ghost));  // no such row: no error
  EXPECT_EQ(count("SELECT count(1) FROM jobs"), 1);
}

TEST_P(StoreTest, AddJobInsertsOneJob) {
  NEED_STORE();
  auto j = job(4);
  j->BuildID = 3;
  ASSERT_TRUE(AddJob(*store_, j));
  EXPECT_NE(j->ID, 0);
  EXPECT_EQ((*store_->Job(j->ID))->BuildID, 3);
}

TEST_P(StoreTest, KillBuildsMarksPendingAndRunning) {
  NEED_STORE();
  auto pending =
      addBuild(1, "master", {job(1), job(2, types::StatusRunning), job(3, types::StatusSuccess)});
  auto done = build(1);
  done->Status = types::StatusSuccess;
  done->Started = 5;
  ASSERT_TRUE(store_->AddBuild(done));
  auto running = build(1);
  running->Status = types::StatusRunning;
  running->Started = 6;
  ASSERT_TRUE(store_->AddBuild(running));
  ASSERT_TRUE(store_->KillBuilds());
  EXPECT_EQ((*store_->Build(pending->ID))->Status, "killed");
  EXPECT_EQ((*store_->Build(done->ID))->Status, "success");
  auto r = *store_->Build(running->ID);
  EXPECT_EQ(r->Status, "killed");
  EXPECT_EQ(r->Started, 6);
  auto jobs = *store_->JobList(pending);
  EXPECT_EQ(jobs[0]->Status, "killed");
  EXPECT_EQ(jobs[1]->Status, "killed");
  EXPECT_EQ(jobs[2]->Status, "success");
}

TEST_P(StoreTest, BuildListUnfinishedHoldsPendingAndRunningOfEveryRepository) {
  NEED_STORE();
  auto none = store_->BuildListUnfinished();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  std::vector<int64_t> want;
  for (const auto& [repo_id, status] :
       std::vector<std::pair<int64_t, std::string>>{{1, types::StatusPending},
                                                    {2, types::StatusSuccess},
                                                    {2, types::StatusRunning},
                                                    {1, types::StatusKilled},
                                                    {3, types::StatusPending},
                                                    {1, types::StatusFailure},
                                                    {1, types::StatusError}}) {
    auto b = build(repo_id);
    b->Status = status;
    b->Jobs = {job(1, status)};
    ASSERT_TRUE(store_->AddBuild(b));
    if (status == types::StatusPending || status == types::StatusRunning) want.push_back(b->ID);
  }
  auto got = store_->BuildListUnfinished();
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<int64_t> ids;
  for (const auto& b : *got) {
    ids.push_back(b->ID);
    ASSERT_TRUE(b->Commit);  // whole records, as every read gives them
  }
  EXPECT_EQ(ids, want);
}

TEST_P(StoreTest, JobEnvironmentIsSortedJsonAndKeepsNullVersusEmpty) {
  NEED_STORE();
  auto with = job(1);
  with->Environment = types::StringMap{{"OS", "linux"}, {"DB", "pg"}};
  auto empty = job(2);
  empty->Environment = types::StringMap{};
  auto absent = job(3);
  auto b = addBuild(1, "master", {with, empty, absent});
  EXPECT_EQ(text("SELECT job_environment FROM jobs WHERE job_id = ?", {with->ID}),
            R"({"DB":"pg","OS":"linux"})");
  EXPECT_EQ(text("SELECT job_environment FROM jobs WHERE job_id = ?", {empty->ID}), "{}");
  EXPECT_EQ(text("SELECT job_environment FROM jobs WHERE job_id = ?", {absent->ID}), "null");
  auto jobs = *store_->JobList(b);
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0]->Environment, with->Environment);
  ASSERT_TRUE(jobs[1]->Environment.has_value());
  EXPECT_TRUE(jobs[1]->Environment->empty());
  EXPECT_FALSE(jobs[2]->Environment.has_value());
  // A column that does not decode reads as no map, without an error.
  ASSERT_TRUE(raw_->Exec(q("UPDATE jobs SET job_environment = ? WHERE job_id = ?"),
                         {std::string("not json"), with->ID}));
  auto broken = store_->Job(with->ID);
  ASSERT_TRUE(broken);
  EXPECT_FALSE((*broken)->Environment.has_value());
}

TEST_P(StoreTest, ConcurrentAddBuildNeverSharesANumber) {
  NEED_STORE();
  constexpr int kThreads = 8, kEach = 6;
  std::mutex mu;
  std::vector<int64_t> numbers;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        auto b = build(1);
        b->Jobs = {job(1), job(2)};
        auto s = store_->AddBuild(b);
        std::lock_guard lock(mu);
        if (s) {
          numbers.push_back(b->Number);
        } else {
          failures.push_back(s.error().Message());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Some may fail (the unique key decides), but no two stored builds share a number.
  std::set<int64_t> distinct(numbers.begin(), numbers.end());
  EXPECT_EQ(distinct.size(), numbers.size());
  EXPECT_FALSE(numbers.empty());
  EXPECT_EQ(count("SELECT count(1) FROM builds"), static_cast<int64_t>(numbers.size()));
  EXPECT_EQ(count("SELECT count(DISTINCT build_number) FROM builds"),
            static_cast<int64_t>(numbers.size()));
  EXPECT_EQ(count("SELECT count(1) FROM jobs"), static_cast<int64_t>(2 * numbers.size()));
  // The writers take turns (IMMEDIATE transactions, a per-repository lock under PostgreSQL),
  // so none of them loses its build and the numbers have no gaps.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  if (!distinct.empty()) {
    EXPECT_EQ(*distinct.begin(), 1);
    EXPECT_EQ(*distinct.rbegin(), static_cast<int64_t>(distinct.size()));
  }
  for (const auto& f : failures) {
    EXPECT_TRUE(f.find("duplicate key") != std::string::npos ||
                f.find("UNIQUE") != std::string::npos || f.find("locked") != std::string::npos)
        << f;
  }
}

// A build's texts come from GitHub without a length limit: each is kept to the 512 characters
// of its column, cut between characters, on both engines, and the build is stored.
TEST_P(StoreTest, LongBuildTextsAreCutToTheirColumns) {
  NEED_STORE();
  const std::string e = "\xc3\xa9";  // é: two bytes, one character
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += e;
  std::string accents512;
  for (int i = 0; i < 512; ++i) accents512 += e;
  const std::string emoji_tail = std::string(511, 'x') + "\xf0\x9f\x98\x80" + "yz";

  auto b = build(1);
  b->Commit->Message = accents;
  b->Commit->Author = std::make_shared<types::Author>();
  b->Commit->Author->Email = std::string(513, 'm');
  b->PullRequest = std::make_shared<types::PullRequest>();
  b->PullRequest->Number = 3;
  b->PullRequest->Title = emoji_tail;
  b->PullRequest->Base = std::make_shared<types::Commit>();
  b->PullRequest->Base->Message = std::string(512, 'k');
  ASSERT_TRUE(store_->AddBuild(b)) << "a long commit message loses the build";

  auto got = store_->Build(b->ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Commit->Message, accents512);
  EXPECT_EQ((*got)->Commit->Author->Email, std::string(512, 'm'));
  EXPECT_EQ((*got)->PullRequest->Title, std::string(511, 'x') + "\xf0\x9f\x98\x80");
  EXPECT_EQ((*got)->PullRequest->Base->Message, std::string(512, 'k'));  // fits: kept whole
  EXPECT_EQ((*got)->Commit->Branch, "master");

  // An update writes the same cut texts.
  b->Commit->Message = "short" + accents;
  ASSERT_TRUE(store_->SetBuild(b));
  EXPECT_EQ((*store_->Build(b->ID))->Commit->Message, "short" + accents512.substr(0, 1014));
}

TEST_P(StoreTest, LongBlobPathsFailOnlyUnderPostgres) {
  NEED_STORE();
  auto path = "/logs/" + std::string(300, 'p');
  auto blob = store_->SetBlob(path, "x");
  if (pg()) {
    EXPECT_FALSE(blob);
  } else {
    EXPECT_TRUE(blob);
    EXPECT_EQ(*store_->GetBlob(path), "x");
  }
}

// --- repositories and stars ---

TEST_P(StoreTest, RepoRoundTripsAndIsFoundByExactName) {
  NEED_STORE();
  auto r = repo("Team", "App");
  r->UserID = 3;
  r->Self = "http://localhost:8080/Team/App";
  r->Link = "https://github.com/Team/App";
  r->Clone = "https://github.com/Team/App.git";
  r->Branch = "main";
  r->Private = true;
  r->Trusted = true;
  r->Timeout = 60;
  r->Keys = std::make_shared<types::Keypair>(types::Keypair{"ssh-rsa AAAA", "-----BEGIN RSA-----"});
  r->Hooks = std::make_shared<types::Hooks>(types::Hooks{true, true, false});
  r->Perms = std::make_shared<types::Perm>(types::Perm{true, true, true});
  r->Params = types::StringMap{{"TOKEN", "x"}};
  ASSERT_TRUE(store_->AddRepo(r));
  EXPECT_NE(r->ID, 0);
  for (auto read : {store_->RepoName("Team", "App"), store_->Repo(r->ID)}) {
    ASSERT_TRUE(read) << read.error().Message();
    const auto& g = **read;
    EXPECT_EQ(g.ID, r->ID);
    EXPECT_EQ(g.UserID, 3);
    EXPECT_EQ(g.FullName, "Team/App");
    EXPECT_EQ(g.Self, r->Self);
    EXPECT_EQ(g.Link, r->Link);
    EXPECT_EQ(g.Clone, r->Clone);
    EXPECT_EQ(g.Branch, "main");
    EXPECT_TRUE(g.Private);
    EXPECT_TRUE(g.Trusted);
    EXPECT_EQ(g.Timeout, 60);
    EXPECT_EQ(g.Keys->Public, "ssh-rsa AAAA");
    EXPECT_EQ(g.Keys->Private, "-----BEGIN RSA-----");
    EXPECT_TRUE(g.Hooks->PullRequest);
    EXPECT_TRUE(g.Hooks->Push);
    EXPECT_FALSE(g.Hooks->Tags);
    EXPECT_FALSE(g.Perms);  // never stored
    EXPECT_EQ(g.Params, r->Params);
  }
  EXPECT_EQ(text("SELECT repo_params FROM repos WHERE repo_id = ?", {r->ID}), R"({"TOKEN":"x"})");
  EXPECT_TRUE(errOf(store_->RepoName("team", "app")).Is(ErrorKind::NoRows));
  EXPECT_TRUE(errOf(store_->Repo(r->ID + 100)).Is(ErrorKind::NoRows));
}

TEST_P(StoreTest, RepoWithoutKeysHooksOrParams) {
  NEED_STORE();
  auto bare = addRepo("o", "bare");
  auto empty = repo("o", "empty");
  empty->Params = types::StringMap{};
  ASSERT_TRUE(store_->AddRepo(empty));
  auto one = repo("o", "one");
  one->Params = types::StringMap{{"K", "V"}};
  ASSERT_TRUE(store_->AddRepo(one));

  auto b = *store_->RepoName("o", "bare");
  ASSERT_TRUE(b->Keys && b->Hooks);
  EXPECT_EQ(b->Keys->Public, "");
  EXPECT_EQ(b->Keys->Private, "");
  EXPECT_FALSE(b->Hooks->PullRequest || b->Hooks->Push || b->Hooks->Tags);
  EXPECT_FALSE(b->Params.has_value());
  EXPECT_EQ(text("SELECT repo_params FROM repos WHERE repo_id = ?", {bare->ID}), "null");
  auto e = *store_->RepoName("o", "empty");
  ASSERT_TRUE(e->Params.has_value());
  EXPECT_TRUE(e->Params->empty());
  EXPECT_EQ((*store_->RepoName("o", "one"))->Params, one->Params);
}

TEST_P(StoreTest, RepoUniqueKeys) {
  NEED_STORE();
  addRepo("o", "n");
  auto same = repo("o", "n");
  same->FullName = "other/name";
  auto s1 = store_->AddRepo(same);
  ASSERT_FALSE(s1);
  EXPECT_TRUE(s1.error().Is(ErrorKind::UniqueViolation));
  auto same_full = repo("x", "y");
  same_full->FullName = "o/n";
  auto s2 = store_->AddRepo(same_full);
  ASSERT_FALSE(s2);
  EXPECT_TRUE(s2.error().Is(ErrorKind::UniqueViolation));
  EXPECT_EQ(count("SELECT count(1) FROM repos"), 1);
}

TEST_P(StoreTest, SetRepoAndDelRepo) {
  NEED_STORE();
  auto u = addUser("u");
  auto r = addRepo("o", "n");
  ASSERT_TRUE(store_->AddStar(u, r));  // refers to the identifier AddRepo set
  EXPECT_EQ(count("SELECT star_repo_id FROM stars"), r->ID);
  r->Timeout = 90;
  r->Hooks = std::make_shared<types::Hooks>(types::Hooks{false, false, true});
  ASSERT_TRUE(store_->SetRepo(r));
  auto read = *store_->Repo(r->ID);
  EXPECT_EQ(read->Timeout, 90);
  EXPECT_TRUE(read->Hooks->Tags);

  auto ghost = repo("g", "h");
  ghost->ID = 999;
  EXPECT_TRUE(store_->SetRepo(ghost));
  EXPECT_EQ(count("SELECT count(1) FROM repos"), 1);

  auto b = addBuild(r->ID, "master", {job(1)});
  ASSERT_TRUE(store_->SetBlob("/logs/o/n/1/1", "log"));
  ASSERT_TRUE(store_->DelRepo(r));
  EXPECT_TRUE(store_->DelRepo(r));  // gone already: no error
  EXPECT_EQ(count("SELECT count(1) FROM repos"), 0);
  EXPECT_EQ(count("SELECT count(1) FROM builds"), 1);
  EXPECT_EQ(count("SELECT count(1) FROM jobs"), 1);
  EXPECT_EQ(count("SELECT count(1) FROM stars"), 1);
  EXPECT_EQ(*store_->GetBlob("/logs/o/n/1/1"), "log");
  auto list = store_->RepoList(u);  // the star of the removed repository drops out
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto again = addRepo("o", "n");
  EXPECT_NE(again->ID, r->ID);
  EXPECT_EQ(addBuild(again->ID)->Number, 1);
}

TEST_P(StoreTest, WatchedListAndStars) {
  NEED_STORE();
  auto u = addUser("u");
  auto other = addUser("other");
  auto a = addRepo("o", "a");
  auto b = addRepo("o", "b");
  addRepo("o", "c");
  auto none = store_->RepoList(u);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto unstarred = store_->Starred(u, a);
  ASSERT_FALSE(unstarred);
  EXPECT_TRUE(unstarred.error().Is(ErrorKind::NoRows));
  ASSERT_TRUE(store_->AddStar(u, a));
  ASSERT_TRUE(store_->AddStar(u, b));
  ASSERT_TRUE(store_->AddStar(other, b));
  auto starred = store_->Starred(u, a);
  ASSERT_TRUE(starred);
  EXPECT_TRUE(*starred);
  auto twice = store_->AddStar(u, a);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(ErrorKind::UniqueViolation));
  EXPECT_EQ(count("SELECT count(1) FROM stars WHERE star_user_id = ?", {u->ID}), 2);

  auto list = store_->RepoList(u);
  ASSERT_TRUE(list);
  std::set<std::string> names;
  for (const auto& r : *list) {
    names.insert(r->FullName);
    EXPECT_TRUE(r->Keys && r->Hooks);
  }
  EXPECT_EQ(names, (std::set<std::string>{"o/a", "o/b"}));

  ASSERT_TRUE(store_->DelStar(u, a));
  EXPECT_TRUE(store_->DelStar(u, a));  // no star: no error
  EXPECT_FALSE(store_->Starred(u, a));
  EXPECT_EQ(store_->RepoList(u)->size(), 1u);
}

// --- users, tokens and the feed ---

TEST_P(StoreTest, UserRoundTripAndExactLogin) {
  NEED_STORE();
  auto u = user("Octo");
  u->Email = "octo@example.com";
  u->Avatar = "abc";
  u->Active = true;
  u->Admin = true;
  ASSERT_TRUE(store_->AddUser(u));
  EXPECT_NE(u->ID, 0);
  for (auto read : {store_->UserLogin("Octo"), store_->User(u->ID)}) {
    ASSERT_TRUE(read) << read.error().Message();
    const auto& g = **read;
    EXPECT_EQ(g.ID, u->ID);
    EXPECT_EQ(g.Login, "Octo");
    EXPECT_EQ(g.Token, "token-of-Octo");
    EXPECT_EQ(g.Secret, "secret-of-Octo");
    EXPECT_EQ(g.Email, "octo@example.com");
    EXPECT_EQ(g.Avatar, "abc");
    EXPECT_TRUE(g.Active);
    EXPECT_TRUE(g.Admin);
  }
  EXPECT_TRUE(errOf(store_->UserLogin("octo")).Is(ErrorKind::NoRows));
  EXPECT_TRUE(errOf(store_->User(u->ID + 1)).Is(ErrorKind::NoRows));
  auto dup = store_->AddUser(user("Octo"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrorKind::UniqueViolation));

  u->Admin = false;
  u->Token = "new-token";
  ASSERT_TRUE(store_->SetUser(u));
  auto read = *store_->User(u->ID);
  EXPECT_FALSE(read->Admin);
  EXPECT_EQ(read->Token, "new-token");
  auto ghost = user("ghost");
  ghost->ID = 999;
  EXPECT_TRUE(store_->SetUser(ghost));
  EXPECT_EQ(count("SELECT count(1) FROM users"), 1);
}

TEST_P(StoreTest, UserCountAndEmptyLists) {
  NEED_STORE();
  auto zero = store_->UserCount();
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0);
  auto users = store_->UserList();
  ASSERT_TRUE(users);
  EXPECT_TRUE(users->empty());
  auto u = addUser("a");
  addUser("b");
  EXPECT_EQ(*store_->UserCount(), 2);
  EXPECT_EQ(store_->UserList()->size(), 2u);
  auto tokens = store_->TokenList(u);
  ASSERT_TRUE(tokens);
  EXPECT_TRUE(tokens->empty());
}

TEST_P(StoreTest, TokensAreStoredWithoutLoginAndUniquePerUser) {
  NEED_STORE();
  auto u = addUser("u");
  auto v = addUser("v");
  auto t = std::make_shared<types::Token>();
  t->UserID = u->ID;
  t->Login = "u";
  t->Kind = types::TokenUser;
  t->Label = "laptop";
  t->Expiry = 0;
  t->Issued = 1436000000;
  ASSERT_TRUE(store_->AddToken(t));
  EXPECT_NE(t->ID, 0);
  auto read = store_->TokenLabel(u, "laptop");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)->ID, t->ID);
  EXPECT_EQ((*read)->UserID, u->ID);
  EXPECT_EQ((*read)->Login, "");
  EXPECT_EQ((*read)->Kind, "u");
  EXPECT_EQ((*read)->Label, "laptop");
  EXPECT_EQ((*read)->Expiry, 0);
  EXPECT_EQ((*read)->Issued, 1436000000);
  EXPECT_EQ((*store_->Token(t->ID))->Label, "laptop");

  auto dup = std::make_shared<types::Token>(*t);
  auto s = store_->AddToken(dup);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrorKind::UniqueViolation));
  auto others = std::make_shared<types::Token>(*t);
  others->UserID = v->ID;
  EXPECT_TRUE(store_->AddToken(others));
  EXPECT_TRUE(errOf(store_->TokenLabel(u, "phone")).Is(ErrorKind::NoRows));
  EXPECT_EQ(store_->TokenList(u)->size(), 1u);

  ASSERT_TRUE(store_->DelToken(t));
  EXPECT_TRUE(store_->DelToken(t));
  EXPECT_TRUE(errOf(store_->Token(t->ID)).Is(ErrorKind::NoRows));
}

// The one-statement lookup of a personal token's user and stored copy gives what UserLogin and
// then TokenLabel give (and so does the interface's own version of it, the two in turn).
TEST_P(StoreTest, UserLoginTokenReadsWhatUserLoginAndTokenLabelRead) {
  NEED_STORE();
  auto u = addUser("u");
  auto v = addUser("v");
  addUser("w");
  addUndecryptableUser("undecryptable");
  auto addToken = [&](const UserPtr& owner, const std::string& label, int64_t issued) {
    auto t = std::make_shared<types::Token>();
    t->UserID = owner->ID;
    t->Kind = types::TokenUser;
    t->Label = label;
    t->Issued = issued;
    ASSERT_TRUE(store_->AddToken(t));
  };
  addToken(u, "laptop", 1436000000);
  addToken(u, "phone", 1436000001);
  addToken(v, "laptop", 1436000002);
  addToken(v, "broken", 1436000003);
  // A stored copy with a column the token cannot be read from.
  ASSERT_TRUE(raw_->Exec(q("UPDATE tokens SET token_issued = NULL WHERE token_label = 'broken'")));

  struct {
    std::string operator()(const types::User& x) const {
      std::ostringstream o;
      o << x.ID << ' ' << x.Login << ' ' << x.Token << ' ' << x.Secret << ' ' << x.Email << ' '
        << x.Avatar << ' ' << x.Active << ' ' << x.Admin;
      return o.str();
    }
    std::string operator()(const types::Token& x) const {
      std::ostringstream o;
      o << x.ID << ' ' << x.UserID << ' ' << x.Login << ' ' << x.Kind << ' ' << x.Label << ' '
        << x.Expiry << ' ' << x.Issued;
      return o.str();
    }
  } fields;
  auto same = [&fields](const auto& want, const auto& got, const std::string& what) {
    ASSERT_EQ(bool(want), bool(got)) << what;
    if (!want) {
      EXPECT_EQ(want.error().Message(), got.error().Message()) << what;
      EXPECT_EQ(want.error().Is(ErrorKind::NoRows), got.error().Is(ErrorKind::NoRows)) << what;
      return;
    }
    ASSERT_TRUE(*want && *got) << what;
    EXPECT_EQ(fields(**want), fields(**got)) << what;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"u", "laptop"}, {"u", "phone"},  {"v", "laptop"},        {"v", "broken"},
      {"u", "tablet"}, {"w", "laptop"}, {"U", "laptop"},        {"nobody", "laptop"},
      {"u", ""},       {"", "laptop"},  {"undecryptable", "x"},
  };
  for (const auto& [login, label] : cases) {
    const std::string what = login + "/" + label;
    auto want_user = store_->UserLogin(login);
    Result<TokenPtr> want_token =
        want_user ? store_->TokenLabel(*want_user, label) : Fail(want_user.error());
    for (auto got :
         {store_->UserLoginToken(login, label), store_->Store::UserLoginToken(login, label)}) {
      same(want_user, got.user, what + " user");
      same(want_token, got.token, what + " token");
    }
  }
  // The cases above hold both kinds of failure.
  EXPECT_FALSE(store_->TokenLabel(v, "broken"));
  EXPECT_FALSE(store_->UserLogin("undecryptable"));
  auto found = store_->UserLoginToken("v", "laptop");
  ASSERT_TRUE(found.user && found.token);
  EXPECT_EQ((*found.user)->Secret, "secret-of-v");
  EXPECT_EQ((*found.token)->UserID, v->ID);
  EXPECT_EQ((*found.token)->Issued, 1436000002);
}

// The one-statement read of a repository route's user, token and repository gives what the
// interface's own version gives, the lookups in turn: with and without a token, for missing
// and unreadable users, tokens and repositories.
TEST_P(StoreTest, UserLoginTokenRepoReadsWhatTheLookupsInTurnRead) {
  NEED_STORE();
  auto u = addUser("u");
  addUser("w");
  addUndecryptableUser("undecryptable");
  for (const std::string label : {"laptop", "broken"}) {
    auto t = std::make_shared<types::Token>();
    t->UserID = u->ID;
    t->Kind = types::TokenUser;
    t->Label = label;
    t->Issued = 1436000000;
    ASSERT_TRUE(store_->AddToken(t));
  }
  ASSERT_TRUE(raw_->Exec(q("UPDATE tokens SET token_issued = NULL WHERE token_label = 'broken'")));
  auto keyed = repo("o", "keyed");
  keyed->UserID = u->ID;
  keyed->Keys = std::make_shared<types::Keypair>(types::Keypair{"ssh-rsa AAAAB3", "PRIVATE"});
  keyed->Hooks = std::make_shared<types::Hooks>(types::Hooks{true, false, true});
  keyed->Params = std::map<std::string, std::string>{{"A", "1"}};
  ASSERT_TRUE(store_->AddRepo(keyed));
  auto plain = repo("o", "plain");
  ASSERT_TRUE(store_->AddRepo(plain));
  auto broken = repo("o", "broken");
  ASSERT_TRUE(store_->AddRepo(broken));
  ASSERT_TRUE(raw_->Exec(q("UPDATE repos SET repo_timeout = NULL WHERE repo_name = 'broken'")));

  auto userText = [](const types::User& x) {
    std::ostringstream o;
    o << x.ID << ' ' << x.Login << ' ' << x.Token << ' ' << x.Secret << ' ' << x.Admin;
    return o.str();
  };
  auto tokenText = [](const types::Token& x) {
    std::ostringstream o;
    o << x.ID << ' ' << x.UserID << ' ' << x.Kind << ' ' << x.Label << ' ' << x.Issued;
    return o.str();
  };
  auto repoText = [](const types::Repo& x) {
    std::ostringstream o;
    o << x.ID << ' ' << x.UserID << ' ' << x.FullName << ' ' << x.Timeout << ' ' << x.Private;
    if (x.Keys) o << " keys " << x.Keys->Public << '|' << x.Keys->Private << '|' << x.Keys->Sealed;
    if (x.Hooks) o << " hooks " << x.Hooks->PullRequest << x.Hooks->Push << x.Hooks->Tags;
    if (x.Params) {
      for (const auto& [k, v] : *x.Params) o << ' ' << k << '=' << v;
    }
    return o.str();
  };
  auto same = [](const auto& want, const auto& got, auto text, const std::string& what) {
    ASSERT_EQ(bool(want), bool(got)) << what;
    if (!want) {
      EXPECT_EQ(want.error().Message(), got.error().Message()) << what;
      EXPECT_EQ(want.error().Is(ErrorKind::NoRows), got.error().Is(ErrorKind::NoRows)) << what;
      return;
    }
    ASSERT_EQ(bool(*want), bool(*got)) << what;
    if (*want) {
      EXPECT_EQ(text(**want), text(**got)) << what;
    }
  };
  struct Case {
    std::string login;
    std::optional<std::string> label;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"u", "laptop", "keyed"},   {"u", "laptop", "plain"},   {"u", "laptop", "missing"},
      {"u", "broken", "keyed"},   {"u", "tablet", "keyed"},   {"u", std::nullopt, "keyed"},
      {"u", std::nullopt, "nope"}, {"u", "laptop", "broken"}, {"w", "laptop", "plain"},
      {"nobody", "laptop", "keyed"}, {"nobody", std::nullopt, "keyed"},
      {"undecryptable", "laptop", "keyed"}, {"undecryptable", std::nullopt, "plain"},
  };
  for (const auto& c : cases) {
    const std::string what = c.login + "/" + c.label.value_or("(none)") + " o/" + c.name;
    auto want = store_->Store::UserLoginTokenRepo(c.login, c.label, "o", c.name);
    auto got = store_->UserLoginTokenRepo(c.login, c.label, "o", c.name);
    same(want.found.user, got.found.user, userText, what + " user");
    same(want.found.token, got.found.token, tokenText, what + " token");
    same(want.repo, got.repo, repoText, what + " repo");
  }
  // The cases hold each kind of outcome: found, missing, unreadable.
  auto found = store_->UserLoginTokenRepo("u", "laptop", "o", "keyed");
  ASSERT_TRUE(found.found.user && found.found.token && found.repo);
  EXPECT_EQ((*found.repo)->Keys->Private, "");
  EXPECT_TRUE(Secrets::IsSealed((*found.repo)->Keys->Sealed));
  ASSERT_TRUE(store_->OpenKeys(*found.repo));
  EXPECT_EQ((*found.repo)->Keys->Private, "PRIVATE");
  EXPECT_TRUE(errOf(store_->UserLoginTokenRepo("u", "laptop", "o", "missing").repo)
                  .Is(ErrorKind::NoRows));
  EXPECT_FALSE(store_->RepoNameSealed("o", "broken"));
  EXPECT_FALSE(store_->UserLoginToken("u", "broken").token);
  EXPECT_FALSE(store_->UserLogin("undecryptable"));
  auto session = store_->UserLoginTokenRepo("u", std::nullopt, "o", "plain");
  ASSERT_TRUE(session.found.token);
  EXPECT_EQ(*session.found.token, nullptr);
}

TEST_P(StoreTest, DeletingAUserLeavesTheRest) {
  NEED_STORE();
  auto u = addUser("u");
  auto t = std::make_shared<types::Token>();
  t->UserID = u->ID;
  t->Label = "l";
  ASSERT_TRUE(store_->AddToken(t));
  auto r = repo("o", "n");
  r->UserID = u->ID;
  ASSERT_TRUE(store_->AddRepo(r));
  ASSERT_TRUE(store_->DelUser(u));
  EXPECT_TRUE(store_->DelUser(u));
  EXPECT_TRUE(errOf(store_->User(u->ID)).Is(ErrorKind::NoRows));
  EXPECT_EQ(count("SELECT count(1) FROM tokens WHERE token_user_id = ?", {u->ID}), 1);
  EXPECT_EQ((*store_->RepoName("o", "n"))->UserID, u->ID);
  auto again = addUser("u");
  EXPECT_NE(again->ID, u->ID);
  EXPECT_TRUE(errOf(store_->TokenLabel(again, "l")).Is(ErrorKind::NoRows));
}

TEST_P(StoreTest, FeedPagesBuildsOfWatchedRepositories) {
  NEED_STORE();
  auto u = addUser("u");
  auto a = addRepo("o", "a");
  auto b = addRepo("o", "b");
  auto c = addRepo("o", "c");  // not watched
  ASSERT_TRUE(store_->AddStar(u, a));
  ASSERT_TRUE(store_->AddStar(u, b));
  for (int i = 0; i < 3; ++i) addBuild(a->ID);
  for (int i = 0; i < 2; ++i) addBuild(b->ID);
  for (int i = 0; i < 9; ++i) addBuild(c->ID);
  auto page = store_->UserFeed(u, 2, 0);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0]->FullName, "o/a");
  EXPECT_EQ((*page)[0]->Number, 3);
  EXPECT_EQ((*page)[0]->Owner, "o");
  EXPECT_EQ((*page)[0]->Name, "a");
  EXPECT_EQ((*page)[0]->ID, a->ID);
  EXPECT_EQ((*page)[0]->State, "pending");
  EXPECT_EQ((*page)[1]->Number, 2);
  auto all = store_->UserFeed(u, 10, 0);
  EXPECT_EQ(all->size(), 5u);
  auto past = store_->UserFeed(u, 10, 5);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->empty());
}

// --- blobs and agents ---

// A log that was never stored reads as empty; a database that fails is reported, not passed
// off as an empty log.
TEST_P(StoreTest, BlobReadsReportAFailingDatabase) {
  NEED_STORE();
  ASSERT_TRUE(store_->SetBlob("/logs/o/n/1/1", "log"));
  ASSERT_TRUE(raw_->Exec("ALTER TABLE blobs RENAME TO blobs_gone"));
  EXPECT_FALSE(store_->GetBlob("/logs/o/n/1/1"));
  EXPECT_FALSE(store_->GetBlobReader("/logs/o/n/1/1"));
  ASSERT_TRUE(raw_->Exec("ALTER TABLE blobs_gone RENAME TO blobs"));
  EXPECT_EQ(*store_->GetBlob("/logs/o/n/1/1"), "log");
  EXPECT_EQ(*store_->GetBlob("/logs/o/n/1/2"), "");
}

TEST_P(StoreTest, BlobsReadWriteReplaceAndDelete) {
  NEED_STORE();
  auto missing = store_->GetBlob("/logs/o/n/1/1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
  auto reader = store_->GetBlobReader("/logs/o/n/1/1");
  ASSERT_TRUE(reader);
  char buf[16];
  EXPECT_EQ(*(*reader)->Read(buf), 0u);
  (*reader)->Close();

  std::string binary("line\0\x01\xff\n", 8);
  ASSERT_TRUE(store_->SetBlob("/logs/o/n/1/1", "first"));
  ASSERT_TRUE(store_->SetBlob("/logs/o/n/1/1", binary));
  EXPECT_EQ(count("SELECT count(1) FROM blobs"), 1);
  EXPECT_EQ(*store_->GetBlob("/logs/o/n/1/1"), binary);
  auto r2 = *store_->GetBlobReader("/logs/o/n/1/1");
  std::string streamed;
  for (;;) {
    auto n = r2->Read(std::span<char>(buf, 3));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    streamed.append(buf, *n);
  }
  EXPECT_EQ(streamed, binary);

  EXPECT_TRUE(store_->DelBlob("/logs/none"));
  ASSERT_TRUE(store_->DelBlob("/logs/o/n/1/1"));
  EXPECT_EQ(*store_->GetBlob("/logs/o/n/1/1"), "");
  EXPECT_EQ(count("SELECT count(1) FROM blobs"), 0);
}

// Gives some bytes, then fails.
class FailingReader final : public Reader {
 public:
  Result<std::size_t> Read(std::span<char> buf) override {
    if (calls_++ == 0) {
      std::memcpy(buf.data(), "partial", 7);
      return 7;
    }
    return Fail("connection reset");
  }

 private:
  int calls_ = 0;
};

TEST_P(StoreTest, SetBlobReaderStoresWhatCameBeforeAReadError) {
  NEED_STORE();
  FailingReader r;
  ASSERT_TRUE(store_->SetBlobReader("/logs/x", r));
  EXPECT_EQ(*store_->GetBlob("/logs/x"), "partial");
  platform::io::StringReader whole(std::string(200000, 'z'));
  ASSERT_TRUE(store_->SetBlobReader("/logs/x", whole));
  EXPECT_EQ(store_->GetBlob("/logs/x")->size(), 200000u);
}

TEST_P(StoreTest, AgentLaterAddressReplacesTheFirst) {
  NEED_STORE();
  auto b = addBuild(1);
  auto other = addBuild(1);
  ASSERT_TRUE(store_->SetAgent(b, "10.0.0.1:1999"));
  EXPECT_EQ(*store_->Agent(b), "10.0.0.1:1999");
  auto none = store_->Agent(other);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::NoRows));
  ASSERT_TRUE(store_->SetAgent(b, "10.0.0.2:1999"));
  EXPECT_EQ(*store_->Agent(b), "10.0.0.2:1999");
  EXPECT_EQ(count("SELECT count(1) FROM agents"), 1);
  // The other build's assignment is its own.
  ASSERT_TRUE(store_->SetAgent(other, "10.0.0.3:1999"));
  EXPECT_EQ(*store_->Agent(b), "10.0.0.2:1999");
  EXPECT_EQ(*store_->Agent(other), "10.0.0.3:1999");
}

TEST_P(StoreTest, NullRecordsAreRefused) {
  NEED_STORE();
  EXPECT_FALSE(store_->AddBuild(nullptr));
  EXPECT_FALSE(store_->AddUser(nullptr));
  EXPECT_FALSE(store_->BuildList(nullptr, 20, 0));
  auto b = build(1);
  b->Jobs = {nullptr};
  EXPECT_FALSE(store_->AddBuild(b));
  EXPECT_EQ(count("SELECT count(1) FROM builds"), 0);
}

// --- stored secrets ---

TEST_P(StoreTest, SecretsAreNotStoredInTheClear) {
  NEED_STORE();
  auto u = user("u");
  u->Token = "gho_16C7e42F292c6912E7710c838347Ae178B4a";
  ASSERT_TRUE(store_->AddUser(u));
  auto r = repo("o", "n");
  r->Keys = std::make_shared<types::Keypair>(
      types::Keypair{"ssh-rsa AAAAB3", "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n"});
  ASSERT_TRUE(store_->AddRepo(r));

  std::string token = text("SELECT user_token FROM users WHERE user_id = ?", {u->ID});
  std::string secret = text("SELECT user_secret FROM users WHERE user_id = ?", {u->ID});
  std::string key = text("SELECT repo_keys_private FROM repos WHERE repo_id = ?", {r->ID});
  EXPECT_EQ(token.find("gho_"), std::string::npos);
  EXPECT_EQ(secret.find("secret-of-u"), std::string::npos);
  EXPECT_EQ(key.find("PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(Secrets::IsSealed(token) && Secrets::IsSealed(secret) && Secrets::IsSealed(key));
  // The public key is no secret.
  EXPECT_EQ(text("SELECT repo_keys_public FROM repos WHERE repo_id = ?", {r->ID}),
            "ssh-rsa AAAAB3");

  EXPECT_EQ((*store_->UserLogin("u"))->Token, u->Token);
  EXPECT_EQ((*store_->RepoName("o", "n"))->Keys->Private, r->Keys->Private);
}

TEST_P(StoreTest, SealedReadLeavesThePrivateKeyUnopenedUntilAsked) {
  NEED_STORE();
  const std::string priv = "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n";
  auto r = repo("o", "n");
  r->Keys = std::make_shared<types::Keypair>(types::Keypair{"ssh-rsa AAAAB3", priv});
  ASSERT_TRUE(store_->AddRepo(r));
  std::string stored = text("SELECT repo_keys_private FROM repos WHERE repo_id = ?", {r->ID});

  auto sealed = store_->RepoNameSealed("o", "n");
  ASSERT_TRUE(sealed) << sealed.error().Message();
  auto keys = (*sealed)->Keys;
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->Public, "ssh-rsa AAAAB3");
  EXPECT_EQ(keys->Private, "");
  EXPECT_EQ(keys->Sealed, stored);
  EXPECT_TRUE(Secrets::IsSealed(keys->Sealed));
  EXPECT_EQ((*sealed)->FullName, r->FullName);
  EXPECT_TRUE(errOf(store_->RepoNameSealed("o", "N")).Is(ErrorKind::NoRows));

  // Written back unopened (settings changed), the key stays what it was.
  (*sealed)->Timeout = 90;
  ASSERT_TRUE(store_->SetRepo(*sealed));
  EXPECT_EQ(text("SELECT repo_keys_private FROM repos WHERE repo_id = ?", {r->ID}), stored);
  EXPECT_EQ((*store_->RepoName("o", "n"))->Keys->Private, priv);
  EXPECT_EQ((*store_->Repo(r->ID))->Timeout, 90);

  // Opened on request; the record read before keeps its own copy.
  ASSERT_TRUE(store_->OpenKeys(*sealed));
  EXPECT_EQ((*sealed)->Keys->Private, priv);
  EXPECT_EQ((*sealed)->Keys->Sealed, "");
  EXPECT_EQ((*sealed)->Keys->Public, "ssh-rsa AAAAB3");
  EXPECT_EQ(keys->Private, "");
  ASSERT_TRUE(store_->OpenKeys(*sealed));  // open already: unchanged
  EXPECT_EQ((*sealed)->Keys->Private, priv);
  // Opened, then written: sealed afresh, still the same key.
  ASSERT_TRUE(store_->SetRepo(*sealed));
  EXPECT_EQ((*store_->RepoName("o", "n"))->Keys->Private, priv);

  // A key stored in the clear needs no opening; an unopenable one fails only when opened.
  ASSERT_TRUE(raw_->Exec(q("UPDATE repos SET repo_keys_private = ? WHERE repo_id = ?"),
                         {sql::Bytes{"-----BEGIN CLEAR-----"}, r->ID}));
  EXPECT_EQ((*store_->RepoNameSealed("o", "n"))->Keys->Private, "-----BEGIN CLEAR-----");
  ASSERT_TRUE(raw_->Exec(q("UPDATE repos SET repo_keys_private = ? WHERE repo_id = ?"),
                         {sql::Bytes{std::string(Secrets::kPrefix) + "AAAA"}, r->ID}));
  auto damaged = store_->RepoNameSealed("o", "n");
  ASSERT_TRUE(damaged) << damaged.error().Message();
  EXPECT_FALSE(store_->OpenKeys(*damaged));
  EXPECT_FALSE(store_->RepoName("o", "n"));
}

TEST_P(StoreTest, ValuesStoredInTheClearStayReadable) {
  NEED_STORE();
  ASSERT_TRUE(
      raw_->Exec(q("INSERT INTO users (user_login, user_token, user_secret, user_email, "
                   "user_avatar, user_active, user_admin) VALUES (?,?,?,?,?,?,?)"),
                 {std::string("old"), std::string("plain-token"), std::string("plain-secret"),
                  std::string(""), std::string(""), false, false}));
  ASSERT_TRUE(raw_->Exec(
      q("INSERT INTO repos (repo_user_id, repo_owner, repo_name, repo_full_name, repo_self, "
        "repo_link, repo_clone, repo_branch, repo_private, repo_trusted, repo_timeout, "
        "repo_keys_public, repo_keys_private, repo_hooks_pull_request, repo_hooks_push, "
        "repo_hooks_tags, repo_params) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
      {int64_t{1}, std::string("o"), std::string("n"), std::string("o/n"), std::string(""),
       std::string(""), std::string(""), std::string("master"), false, false, int64_t{60},
       sql::Bytes{"ssh-rsa AAAA"}, sql::Bytes{"-----BEGIN RSA PRIVATE KEY-----"}, true, true, false,
       sql::Bytes{""}}));
  auto u = store_->UserLogin("old");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ((*u)->Token, "plain-token");
  EXPECT_EQ((*u)->Secret, "plain-secret");
  auto r = store_->RepoName("o", "n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Keys->Private, "-----BEGIN RSA PRIVATE KEY-----");
  EXPECT_FALSE((*r)->Params.has_value());  // an empty column gives no map

  // Protected the next time the row is written.
  ASSERT_TRUE(store_->SetUser(*u));
  EXPECT_TRUE(Secrets::IsSealed(text("SELECT user_token FROM users WHERE user_login = 'old'")));
  EXPECT_EQ((*store_->UserLogin("old"))->Token, "plain-token");
}

TEST_P(StoreTest, KeyFileIsCreatedOnceAndGuardsTheSecrets) {
  NEED_STORE();
  store_.reset();
  std::string dir = (std::filesystem::temp_directory_path() / "kelpo-keys-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string key_file = dir + "/kelpo.key";

  // This database holds no secret yet: the key file is created, owner-only.
  auto first = store::New(tmp_->Address(), {.KeyFile = key_file});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE((*first)->AddUser(user("u")));
  first->reset();

  // Opened again with the same file: the secrets read back.
  auto again = store::New(tmp_->Address(), {.KeyFile = key_file});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*(*again)->UserLogin("u"))->Token, "token-of-u");
  again->reset();

  // Another key, or no key file at all, is refused at once.
  auto wrong = store::New(tmp_->Address(), {.Key = std::string(32, 'W')});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "datastore: the given secret key does not decrypt the secrets stored in the database");
  std::filesystem::remove(key_file);
  auto missing = store::New(tmp_->Address(), {.KeyFile = key_file});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "datastore: the secret key file " + key_file +
                                           " does not exist, but the database holds secrets "
                                           "encrypted with a key");
  EXPECT_FALSE(std::filesystem::exists(key_file));
  auto no_key = store::New(tmp_->Address(), {});
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Message(), "datastore: no secret key file given");
  std::filesystem::remove_all(dir);
}

TEST_P(StoreTest, KeyIsCheckedAgainstStoredDeployKeys) {
  NEED_STORE();
  auto r = repo("o", "n");
  r->Keys = std::make_shared<types::Keypair>(types::Keypair{"pub", "-----BEGIN RSA-----"});
  ASSERT_TRUE(store_->AddRepo(r));  // a deploy key, and no user at all
  store_.reset();
  auto wrong = store::New(tmp_->Address(), {.Key = std::string(32, 'W')});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "datastore: the given secret key does not decrypt the secrets stored in the database");
  auto right = store::New(tmp_->Address(), {.Key = kKey});
  ASSERT_TRUE(right) << right.error().Message();
  EXPECT_EQ((*(*right)->RepoName("o", "n"))->Keys->Private, "-----BEGIN RSA-----");
}

TEST_P(StoreTest, WrongKeyIsReportedOnRead) {
  NEED_STORE();
  ASSERT_TRUE(store_->AddUser(user("u")));
  // A value sealed under another key (as if copied in from another installation).
  auto other = *Secrets::FromKey(std::string(32, 'O'));
  ASSERT_TRUE(raw_->Exec(q("UPDATE users SET user_token = ? WHERE user_login = 'u'"),
                         {*other->Seal("users.user_token", "t")}));
  auto u = store_->UserLogin("u");
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().Message().find("does not decrypt"), std::string::npos);
}

// --- opening ---

TEST_P(StoreTest, SchemeIsCaseInsensitive) {
  NEED_STORE();
  store_.reset();
  std::string address = tmp_->Address();
  std::string upper = pg() ? "POSTGRES" + address.substr(address.find("://"))
                           : "SQLite3" + address.substr(address.find("://"));
  auto s = store::New(upper, {.Key = kKey});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE((*s)->UserCount());
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sql::testing::EngineParamName);

TEST(StoreOpen, SqliteAddressCreatesTheFileAndSchema) {
  std::string dir = (std::filesystem::temp_directory_path() / "kelpo-open-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string file = dir + "/file.sqlite";
  auto s = store::New("sqlite3://" + file + "?_busy_timeout=9000", {.KeyFile = dir + "/kelpo.key"});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(dir + "/kelpo.key"));
  EXPECT_FALSE(std::filesystem::exists(file + "?_busy_timeout=9000"));
  auto count = (*s)->UserCount();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
  s->reset();
  std::filesystem::remove_all(dir);
}

TEST(StoreOpen, UnreachableAndUnknownEngines) {
  auto pg = store::New("postgres://nobody@127.0.0.1:1/x?sslmode=disable&connect_timeout=2",
                       {.Key = kKey});
  ASSERT_FALSE(pg);
  EXPECT_TRUE(pg.error().Message().starts_with("Could not get DB version: "))
      << pg.error().Message();
  auto mysql = store::New("mysql://h/db", {});
  ASSERT_FALSE(mysql);
  EXPECT_EQ(mysql.error().Message(), "datastore: unknown driver \"mysql\"");
}

TEST(StoreRebind, FollowsTheDialectMarker) {
  Dialect before = migrate::CurrentDialect();
  migrate::SetDialect(Dialect::Postgres);
  EXPECT_EQ(rebind("SELECT x FROM t WHERE a = ? AND b = ?"),
            "SELECT x FROM t WHERE a = $1 AND b = $2");
  migrate::SetDialect(Dialect::SQLite);
  EXPECT_EQ(rebind("SELECT x FROM t WHERE a = ?"), "SELECT x FROM t WHERE a = ?");
  migrate::SetDialect(before);
}

}  // namespace
}  // namespace kelpo::store::builtin
