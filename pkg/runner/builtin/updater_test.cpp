// The build-status updater on the real datastore (SQLite), the GitHub remote against the fake
// GitHub, and the in-memory bus.
#include "runner/builtin/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "bus/builtin/builtin.h"
#include "config/config.h"
#include "docker/io.h"
#include "platform/sql/sql.h"
#include "platform/sql/testing.h"
#include "remote/builtin/github/github.h"
#include "store/store.h"
#include "test/fakes/github/fake_github.h"

namespace kelpo::runner::builtin {
namespace {

namespace sql = platform::sql;
using fakes::github::FakeGitHub;
using ::testing::HasSubstr;

// Gives each test a database, a fake GitHub and a bus of its own, with one user, one repository
// and one pending build of two pending jobs already stored. The tests change the records in
// memory, pass them to the updater, and then check three places: the store, the requests GitHub
// received and the events on the channel.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = sql::testing::TempDatabase::Create(sql::testing::Engine::SQLite);
    ASSERT_TRUE(db_);
    auto s = store::New(db_->Address(), {.Key = std::string(32, 'K')});
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;

    // The same token goes into the user record below. The fake GitHub knows the account by it, and
    // the status post is expected to carry it.
    gh_.AddAccount("tok", FakeGitHub::Testdata("get-user.json"));
    config::Config cfg;
    // Points the remote at the fake server, so no request leaves the machine.
    cfg.Remote.Base = gh_.URL();
    remote_ = remote::builtin::github::New(cfg);
    bus_ = bus::builtin::New();
    events_ = std::make_shared<bus::Channel>();
    // Subscribed before the updater exists, so the channel misses no announcement and an empty
    // channel proves that nothing was sent.
    bus_->Subscribe(events_);
    updater_ = NewUpdater(bus_, store_, remote_);

    user_ = std::make_shared<types::User>();
    user_->Login = "octocat";
    user_->Token = "tok";
    // The records are added in the order user, repository, build, because each later one takes the
    // ID of the one before, which is read only after that record was stored.
    ASSERT_TRUE(store_->AddUser(user_));
    repo_ = std::make_shared<types::Repo>();
    repo_->UserID = user_->ID;
    repo_->Owner = "octocat";
    repo_->Name = "Hello-World";
    repo_->FullName = "octocat/Hello-World";
    repo_->Self = "http://kelpo.test/octocat/Hello-World";
    ASSERT_TRUE(store_->AddRepo(repo_));
    build_ = std::make_shared<types::Build>();
    build_->RepoID = repo_->ID;
    build_->Status = types::StatusPending;
    build_->Commit = std::make_shared<types::Commit>();
    build_->Commit->Sha = "6dcb09b5b57875f334f61aebed695e2e4193db5e";
    build_->Commit->Branch = "master";
    // Jobs[0] has number 1 and Jobs[1] has number 2; the tests use the index for the record and
    // the number for the log path.
    for (int n : {1, 2}) {
      auto j = std::make_shared<types::Job>();
      j->Number = n;
      j->Status = types::StatusPending;
      build_->Jobs.push_back(j);
    }
    ASSERT_TRUE(store_->AddBuild(build_));
  }

  std::string statusPath() const {
    return "/repos/octocat/Hello-World/statuses/" + build_->Commit->Sha;
  }

  // The build as the store holds it, with its jobs.
  std::shared_ptr<types::Build> stored() {
    // Reads from the store by ID rather than trusting build_, which the tests modify in memory
    // before the updater sees it. Gives null when the build cannot be read.
    auto b = store_->Build(build_->ID);
    if (!b) return nullptr;
    auto jobs = store_->JobList(*b);
    if (jobs) (*b)->Jobs = *jobs;
    return *b;
  }

  // Declared first and so destroyed last, after the store and the updater that use the database.
  std::unique_ptr<sql::testing::TempDatabase> db_;
  store::StorePtr store_;
  FakeGitHub gh_;
  std::shared_ptr<remote::Remote> remote_;
  std::shared_ptr<bus::Bus> bus_;
  bus::ChannelPtr events_;
  std::shared_ptr<Updater> updater_;
  std::shared_ptr<types::User> user_;
  std::shared_ptr<types::Repo> repo_;
  std::shared_ptr<types::Build> build_;
};

// The order is observed from inside the handler for the status post: at that moment the store must
// already hold the new state and the channel must still be empty.
TEST_F(UpdaterTest, SetBuildStoresThenPostsTheStatusThenAnnounces) {
  // What the world looks like when GitHub receives the status.
  std::mutex mu;
  std::string status_seen_in_store;
  // A value this test cannot produce, so the check for 0 also fails when the handler was never
  // called.
  std::size_t events_before_status = 99;
  gh_.Handle("POST", statusPath(), [&](const fakes::github::Recorded&) {
    // The handler may run on a thread of the fake server, so both it and the checks below take the
    // lock.
    std::lock_guard lock(mu);
    auto b = store_->Build(build_->ID);
    status_seen_in_store = b ? (*b)->Status : "?";
    events_before_status = events_->Pending();
    return fakes::github::Answer{201, nlohmann::ordered_json::object()};
  });

  build_->Status = types::StatusRunning;
  build_->Started = 1000;
  build_->Jobs[0]->Status = types::StatusRunning;
  ASSERT_TRUE(updater_->SetBuild(user_, repo_, build_));

  {
    std::lock_guard lock(mu);
    EXPECT_EQ(status_seen_in_store, "running");
    EXPECT_EQ(events_before_status, 0u);
  }
  auto posted = gh_.Requests("POST", statusPath());
  ASSERT_EQ(posted.size(), 1u);
  // GitHub's commit statuses have no state for a running build, so "running" is posted as
  // "pending".
  EXPECT_EQ(posted[0].JSON()["state"], "pending");
  EXPECT_EQ(posted[0].Header("Authorization"), "Bearer tok");

  // The store holds the build and its jobs (one transaction).
  auto s = stored();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Status, "running");
  EXPECT_EQ(s->Started, 1000);
  EXPECT_EQ(s->Jobs[0]->Status, "running");

  auto ev = events_->TryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Kind, "repo");
  EXPECT_EQ(ev->Name, "octocat/Hello-World");
  auto msg = nlohmann::json::parse(ev->Msg);
  EXPECT_EQ(msg["status"], "running");
  EXPECT_EQ(msg["number"], build_->Number);
  ASSERT_EQ(msg["jobs"].size(), 2u);
  EXPECT_EQ(msg["jobs"][0]["status"], "running");
  // One SetBuild makes one announcement, although a job changed along with the build.
  EXPECT_FALSE(events_->TryRecv());
}

// A caller may pass a build without its job list. The updater then fills the list from the store,
// so the announcement still carries both jobs.
TEST_F(UpdaterTest, SetBuildWithoutJobsReadsThemFromTheStore) {
  // A copy, so clearing its job list leaves the list in build_ untouched.
  auto bare = std::make_shared<types::Build>(*build_);
  bare->Jobs.clear();
  bare->Status = types::StatusSuccess;
  ASSERT_TRUE(updater_->SetBuild(user_, repo_, bare));
  ASSERT_EQ(bare->Jobs.size(), 2u);  // into the caller's record
  EXPECT_EQ(bare->Jobs[1]->Number, 2);
  auto ev = events_->TryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(nlohmann::json::parse(ev->Msg)["jobs"].size(), 2u);
  EXPECT_EQ(gh_.Requests("POST", statusPath())[0].JSON()["state"], "success");
}

// The status post is best effort: with GitHub answering 500, SetBuild still succeeds, the state
// stays stored and the announcement still goes out. The single request shows that the post is not
// repeated.
TEST_F(UpdaterTest, FailedStatusPostChangesNothingElse) {
  gh_.AddFailure({.method = "POST", .path = statusPath(), .status = 500});
  build_->Status = types::StatusFailure;
  ASSERT_TRUE(updater_->SetBuild(user_, repo_, build_));
  EXPECT_EQ(gh_.Requests("POST", statusPath()).size(), 1u);
  EXPECT_EQ(stored()->Status, "failure");
  auto ev = events_->TryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(nlohmann::json::parse(ev->Msg)["status"], "failure");
}

// The store write comes first, and its failure ends the operation: neither GitHub nor the bus may
// hear of a state that was not saved.
TEST_F(UpdaterTest, StoreFailureReportsAndAnnouncesNothing) {
  // A second connection to the same database drops the tables underneath the store, which stays
  // open and fails on its next write.
  auto raw = sql::DB::Open(db_->Driver(), db_->Source());
  ASSERT_TRUE(raw);
  ASSERT_TRUE((*raw)->Exec("DROP TABLE builds"));
  ASSERT_TRUE((*raw)->Exec("DROP TABLE jobs"));
  build_->Status = types::StatusRunning;
  EXPECT_FALSE(updater_->SetBuild(user_, repo_, build_));
  EXPECT_FALSE(updater_->SetJob(repo_, build_, build_->Jobs[0]));
  EXPECT_TRUE(gh_.Requests("POST", statusPath()).empty());
  EXPECT_FALSE(events_->TryRecv());
}

// SetJob writes one job and posts no commit status, since that follows the build's state. The
// announcement nevertheless holds the build with both jobs, not just the changed one.
TEST_F(UpdaterTest, SetJobStoresTheJobAndAnnouncesTheWholeBuild) {
  build_->Jobs[1]->Status = types::StatusSuccess;
  build_->Jobs[1]->Finished = 2000;
  ASSERT_TRUE(updater_->SetJob(repo_, build_, build_->Jobs[1]));
  auto s = stored();
  EXPECT_EQ(s->Jobs[1]->Status, "success");
  EXPECT_EQ(s->Jobs[1]->Finished, 2000);
  EXPECT_EQ(s->Status, "pending");  // the build itself is not written
  EXPECT_TRUE(gh_.Requests("POST", statusPath()).empty());
  auto ev = events_->TryRecv();
  ASSERT_TRUE(ev);
  auto msg = nlohmann::json::parse(ev->Msg);
  EXPECT_EQ(msg["number"], build_->Number);
  ASSERT_EQ(msg["jobs"].size(), 2u);
  EXPECT_EQ(msg["jobs"][1]["status"], "success");
}

TEST_F(UpdaterTest, SetLogsStoresUnderTheJobPathAndReplaces) {
  // The last part is the job's number, not its index or ID: Jobs[1] is stored under "/2".
  const std::string path = "/logs/octocat/Hello-World/" + std::to_string(build_->Number) + "/2";
  docker::StringReader first("first log\n");
  ASSERT_TRUE(updater_->SetLogs(repo_, build_, build_->Jobs[1], first));
  EXPECT_EQ(store_->GetBlob(path).value_or("?"), "first log\n");
  // Reading back exactly these 100000 bytes shows that the second log replaced the first and was
  // neither appended to it nor cut short.
  docker::StringReader second(std::string(100000, 'x'));
  ASSERT_TRUE(updater_->SetLogs(repo_, build_, build_->Jobs[1], second));
  EXPECT_EQ(store_->GetBlob(path).value_or("?"), std::string(100000, 'x'));
  EXPECT_FALSE(events_->TryRecv());  // a log is not announced
}

// Announcing to a bus that nobody listens to is no error, so all three operations succeed and the
// state is still stored.
TEST_F(UpdaterTest, WorksWithoutAnySubscriber) {
  bus_->Unsubscribe(events_);
  build_->Status = types::StatusRunning;
  EXPECT_TRUE(updater_->SetBuild(user_, repo_, build_));
  EXPECT_TRUE(updater_->SetJob(repo_, build_, build_->Jobs[0]));
  docker::StringReader log("x");
  EXPECT_TRUE(updater_->SetLogs(repo_, build_, build_->Jobs[0], log));
  EXPECT_EQ(stored()->Status, "running");
}

// Each call has one null among otherwise valid records, in a different position, and must return
// an error without announcing anything.
TEST_F(UpdaterTest, NullRecordsAreRefused) {
  EXPECT_FALSE(updater_->SetBuild(nullptr, repo_, build_));
  EXPECT_FALSE(updater_->SetJob(repo_, build_, nullptr));
  docker::StringReader log("x");
  EXPECT_FALSE(updater_->SetLogs(nullptr, build_, build_->Jobs[0], log));
  EXPECT_FALSE(events_->TryRecv());
}

}  // namespace
}  // namespace kelpo::runner::builtin
