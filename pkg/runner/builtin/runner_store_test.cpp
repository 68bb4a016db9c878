// The embedded runner with the real build-status updater: SQLite datastore, GitHub remote
// against the fake GitHub, in-memory bus, containers on the test Docker Engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "bus/builtin/builtin.h"
#include "config/config.h"
#include "platform/docker/client.h"
#include "platform/sql/sql.h"
#include "platform/sql/testing.h"
#include "remote/builtin/github/github.h"
#include "runner/builtin/runner.h"
#include "store/store.h"
#include "test/docker_engine/engine.h"
#include "test/fakes/github/fake_github.h"

namespace kelpo::runner::builtin {
namespace {

namespace sql = platform::sql;
using namespace std::chrono_literals;
using fakes::github::FakeGitHub;
using ::testing::HasSubstr;

// Lets a test check one run from three sides: the stored records, the commit statuses posted and
// the events announced. A test calls addBuild to fill work_.Build, hands work_ to a Runner, then
// looks at stored, postedStates and events_.
class RunnerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = sql::testing::TempDatabase::Create(sql::testing::Engine::SQLite);
    ASSERT_TRUE(db_);
    auto s = store::New(db_->Address(), {.Key = std::string(32, 'K')});
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
    // Containers are named after job identifiers on the one shared engine: start this
    // database's identifiers where no other test's are.
    auto raw = sql::DB::Open(db_->Driver(), db_->Source());
    ASSERT_TRUE(raw);
    // SQLite numbers the next row of an AUTOINCREMENT table one above seq, so this must run before
    // the first job is added. The factor leaves ten identifiers per seed: seed 5 gives 51 to 60,
    // seed 6 starts at 61.
    ASSERT_TRUE((*raw)->Exec("INSERT INTO sqlite_sequence (name, seq) VALUES ('jobs', ?)",
                             {sql::Value(kelpo::testing::UniqueJobID() * 10)}));

    // The token must match work_.User->Token below, since the remote acts with the token of the
    // user record it is given.
    gh_.AddAccount("tok", FakeGitHub::Testdata("get-user.json"));
    config::Config cfg;
    cfg.Remote.Base = gh_.URL();
    bus_ = bus::builtin::New();
    events_ = std::make_shared<bus::Channel>();
    // Subscribed before any run, so that the events wait in the channel until the test drains it.
    bus_->Subscribe(events_);
    updater_ = NewUpdater(bus_, store_, remote::builtin::github::New(cfg));

    work_.User = std::make_shared<types::User>();
    work_.User->Login = "octocat";
    work_.User->Token = "tok";
    ASSERT_TRUE(store_->AddUser(work_.User));
    work_.Repo = std::make_shared<types::Repo>();
    work_.Repo->UserID = work_.User->ID;
    work_.Repo->Owner = "octocat";
    work_.Repo->Name = "Hello-World";
    work_.Repo->FullName = "octocat/Hello-World";
    work_.Repo->Timeout = 60;
    ASSERT_TRUE(store_->AddRepo(work_.Repo));
    work_.Keys = std::make_shared<types::Keypair>();
    work_.Netrc = std::make_shared<types::Netrc>();
  }

  // Adds a pending build with one job per directive, which tells the job's container what to do,
  // such as "out=first" or "exit=1". The list must not be empty, as the first job is looked at
  // below.
  void addBuild(const std::vector<std::string>& directives) {
    auto b = std::make_shared<types::Build>();
    b->RepoID = work_.Repo->ID;
    b->Status = types::StatusPending;
    b->Commit = std::make_shared<types::Commit>();
    b->Commit->Sha = "6dcb09b5b57875f334f61aebed695e2e4193db5e";
    b->PullRequest = std::make_shared<types::PullRequest>();
    for (std::size_t i = 0; i < directives.size(); i++) {
      auto j = std::make_shared<types::Job>();
      // Job numbers count from 1 and end the log's key: the second job's log is stored under
      // ".../2".
      j->Number = static_cast<int64_t>(i) + 1;
      j->Status = types::StatusPending;
      j->Environment = types::StringMap{{"KELPO_TEST", directives[i]}};
      b->Jobs.push_back(j);
    }
    ASSERT_TRUE(store_->AddBuild(b));
    // Shows that the seeding in SetUp took effect; without it the identifiers would start low and
    // container names could clash.
    ASSERT_GT(b->Jobs[0]->ID, 1'000'000'000);
    work_.Build = b;
  }

  // A fresh copy from the store, apart from the records the run is changing in work_. The jobs are
  // read separately; if that fails the list is empty.
  std::shared_ptr<types::Build> stored() {
    auto b = store_->Build(work_.Build->ID);
    if (!b) return nullptr;
    (*b)->Jobs = store_->JobList(*b).value_or(std::vector<store::JobPtr>{});
    return *b;
  }

  std::vector<std::string> postedStates() {
    std::vector<std::string> out;
    for (const auto& r :
         gh_.Requests("POST", "/repos/octocat/Hello-World/statuses/" + work_.Build->Commit->Sha)) {
      out.push_back(r.JSON()["state"].get<std::string>());
    }
    return out;
  }

  // Members are destroyed last to first, so the database outlives the store opened on it, and the
  // fake GitHub outlives the updater that posts to it.
  std::unique_ptr<sql::testing::TempDatabase> db_;
  store::StorePtr store_;
  FakeGitHub gh_;
  std::shared_ptr<bus::Bus> bus_;
  bus::ChannelPtr events_;
  std::shared_ptr<Updater> updater_;
  queue::Work work_;
};

TEST_F(RunnerStoreTest, BuildIsStoredReportedAndAnnounced) {
  KELPO_NEED_DOCKER(host);
  addBuild({"out=first", "exit=1"});
  Runner runner(updater_, {.docker_host = host});
  // A failing job is an outcome of the build and no error of Run, so a value is expected here.
  ASSERT_TRUE(runner.Run(work_).has_value());

  auto b = stored();
  ASSERT_TRUE(b);
  // The build takes the state of its first job that did not succeed: success, failure gives
  // "failure".
  EXPECT_EQ(b->Status, "failure");
  EXPECT_GT(b->Started, 0);
  EXPECT_GE(b->Finished, b->Started);
  ASSERT_EQ(b->Jobs.size(), 2u);
  EXPECT_EQ(b->Jobs[0]->Status, "success");
  EXPECT_EQ(b->Jobs[1]->Status, "failure");
  EXPECT_EQ(b->Jobs[1]->ExitCode, 1);
  // Times are whole seconds, so a quick job may finish in the second it started.
  for (const auto& j : b->Jobs) EXPECT_GE(j->Finished, j->Started);

  const std::string base = "/logs/octocat/Hello-World/" + std::to_string(b->Number) + "/";
  EXPECT_THAT(store_->GetBlob(base + "1").value_or(""), HasSubstr("first\n"));
  EXPECT_THAT(store_->GetBlob(base + "2").value_or(""), HasSubstr("exiting with 1"));

  // One commit status per build state; one event per build or job state.
  EXPECT_EQ(postedStates(), (std::vector<std::string>{"pending", "failure"}));
  std::vector<std::string> announced;
  while (auto ev = events_->TryRecv()) {
    EXPECT_EQ(ev->Name, "octocat/Hello-World");
    announced.push_back(nlohmann::json::parse(ev->Msg)["status"].get<std::string>());
  }
  // The status announced is the build's, also for job changes: build running, first job running
  // and done, second job running and done make five times "running", then the build's end gives
  // "failure".
  EXPECT_EQ(announced, (std::vector<std::string>{"running", "running", "running", "running",
                                                 "running", "failure"}));
}

// The kill handler's way: the killed states straight into the store, then a cancel of every
// job of the build.
TEST_F(RunnerStoreTest, KilledStatesStandInTheStore) {
  KELPO_NEED_DOCKER(host);
  addBuild({"exit=0", "sleep=60", "exit=0"});
  Runner runner(updater_, {.docker_host = host});
  // Run blocks until the build ends, so it needs a thread of its own while the test plays the kill
  // handler.
  auto run = std::async(std::launch::async, [&] { return runner.Run(work_); });

  auto client = platform::docker::Client::New(host);
  ASSERT_TRUE(client);
  std::shared_ptr<types::Build> killed;
  // Waits up to about 20 s for the second job's container. Jobs run one after the other, so once
  // it is up the first job has ended and the third has not begun.
  for (int i = 0; i < 200; i++) {
    killed = stored();
    auto info = (*client)->InspectContainer(cname(*killed->Jobs[1]));
    if (info && info->State.Running) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(killed->Jobs[1]->Status, "running");
  killed->Status = types::StatusKilled;
  // A fixed time the clock will not give, so finding it again later proves that the run took the
  // finish time from the cancelled jobs.
  killed->Finished = 1'700'000'000;
  for (auto& j : killed->Jobs) {
    if (j->Status == types::StatusPending || j->Status == types::StatusRunning) {
      j->Status = types::StatusKilled;
      j->Started = killed->Started;
      j->Finished = killed->Finished;
    }
  }
  // This bypasses the updater, so nothing is posted to GitHub here; the final "error" status can
  // only come from the run storing the kill again.
  ASSERT_TRUE(store_->SetBuild(killed));
  // The first job still says "success", so its cancel marks the kill with the current time; the
  // second, killed and with a finish time, replaces that with 1'700'000'000 before its container
  // is stopped. The results are ignored, as the third job has no container to stop.
  for (const auto& j : killed->Jobs) runner.Cancel(*j);
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());

  auto b = stored();
  EXPECT_EQ(b->Status, "killed");
  EXPECT_EQ(b->Finished, 1'700'000'000);
  // A kill changes only pending or running jobs, so the first job keeps its result.
  EXPECT_EQ(b->Jobs[0]->Status, "success");
  for (int i : {1, 2}) {
    EXPECT_EQ(b->Jobs[i]->Status, "killed");
    // Killed jobs take the build's start time, even the second, which had stored its own, and the
    // third, which never ran.
    EXPECT_EQ(b->Jobs[i]->Started, b->Started);
    EXPECT_EQ(b->Jobs[i]->Finished, 1'700'000'000);
  }
  // The stopped job's output was kept.
  EXPECT_THAT(
      store_->GetBlob("/logs/octocat/Hello-World/" + std::to_string(b->Number) + "/2").value_or(""),
      HasSubstr("got SIGTERM"));
  // The states GitHub last saw are the kill's.
  EXPECT_EQ(postedStates().back(), "error");
}

}  // namespace
}  // namespace kelpo::runner::builtin
