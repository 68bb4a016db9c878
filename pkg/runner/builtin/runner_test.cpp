/*
 * Tests the runner by giving it hand-made works and checking what it reports, what the job
 * containers printed and which containers remain. A test builds a work with makeQueued, gets a
 * Runner from the fixture and calls Run. The Runner reports through a recordingUpdater, whose list
 * of calls is the main evidence. Where a test must act during a build, Run goes on a second thread
 * and waitRunning tells when the job's container is up. Other cases use a fake engine that answers
 * with fixed replies, or do without an engine because no container is started.
 */
#include "runner/builtin/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "docker/stdcopy.h"
#include "platform/docker/client.h"
#include "platform/log/log.h"
#include "platform/log/testing/capture.h"
#include "queue/builtin/builtin.h"
#include "runner/builtin/work.h"
#include "test/docker_engine/engine.h"
#include "test/docker_engine/fake_engine.h"

namespace kelpo::runner::builtin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace pd = kelpo::platform::docker;

// What the runner handed to its updater, as it stood at the time of the call.
struct Call {
  std::string op;  // "build", "job", "logs"
  std::string build_status;
  int64_t build_started = 0;
  int64_t build_finished = 0;
  int64_t job_id = 0;
  types::Job job{};                // for "job" and "logs"
  std::vector<types::Job> jobs{};  // for "build"
  std::string log{};               // for "logs"
};

// Keeps copies instead of pointers, because the runner goes on changing the same build and job
// objects after each call. The mutex is needed because Run or Poll may report from one thread
// while the test reads from another.
class recordingUpdater final : public Updater {
 public:
  Status SetBuild(const std::shared_ptr<types::User>& user,
                  const std::shared_ptr<types::Repo>& repo,
                  const std::shared_ptr<types::Build>& build) override {
    Call c{.op = "build",
           .build_status = build->Status,
           .build_started = build->Started,
           .build_finished = build->Finished};
    // Copied job by job, so that a later change of status does not rewrite this record.
    for (const auto& j : build->Jobs) c.jobs.push_back(*j);
    return record(std::move(c));
  }
  Status SetJob(const std::shared_ptr<types::Repo>& repo,
                const std::shared_ptr<types::Build>& build,
                const std::shared_ptr<types::Job>& job) override {
    return record(Call{.op = "job", .build_status = build->Status, .job_id = job->ID, .job = *job});
  }
  Status SetLogs(const std::shared_ptr<types::Repo>& repo,
                 const std::shared_ptr<types::Build>& build, const std::shared_ptr<types::Job>& job,
                 docker::Reader& log) override {
    Call c{.op = "logs", .build_status = build->Status, .job_id = job->ID, .job = *job};
    char buf[4096];
    // A read error ends the loop just as the end of the log does: what was read up to then is
    // recorded, and the error is not passed on.
    for (;;) {
      auto n = log.Read(buf);
      if (!n || *n == 0) break;
      c.log.append(buf, *n);
    }
    return record(std::move(c));
  }

  // Returns a copy, so callers can walk through the calls without holding the lock while the run
  // adds more.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The n-th call (counting from 0) of that operation fails.
  void FailAt(std::string op, int n) {
    // Calls recorded before FailAt count too, because record counts over the whole list.
    std::lock_guard lock(mu_);
    fail_op_ = std::move(op);
    fail_n_ = n;
  }
  // Gives the first log stored for the job. The placeholder makes a failed text match show that no
  // log was stored at all.
  std::string Log(int64_t job_id) {
    for (const auto& c : Calls()) {
      if (c.op == "logs" && c.job_id == job_id) return c.log;
    }
    return "<no log>";
  }

 private:
  Status record(Call c) {
    std::lock_guard lock(mu_);
    // Counts the earlier calls of the same operation, which gives this call's index from 0. With
    // FailAt("logs", 1) the first log sees 0 and passes, the second sees 1 and fails, the third
    // sees 2 and passes again. So a single call fails, and the writes of a clean-up after it get
    // through.
    int seen = 0;
    for (const auto& e : calls_) seen += e.op == c.op;
    bool fail = c.op == fail_op_ && seen == fail_n_;
    // The failing call is recorded as well. The comparison above has to come first, since c is
    // moved from here.
    calls_.push_back(std::move(c));
    if (fail) return Fail("store is down");
    return {};
  }

  std::mutex mu_;
  std::vector<Call> calls_;
  std::string fail_op_;
  // No index is negative, so nothing fails until FailAt is called.
  int fail_n_ = -1;
};

// A work of one build whose jobs ask the test image for the given directives.
queue::WorkPtr makeQueued(const std::vector<std::string>& directives, int64_t pr_number = 0,
                          int64_t timeout = 60) {
  auto w = std::make_shared<queue::Work>();
  w->User = std::make_shared<types::User>();
  w->User->ID = 1;
  w->User->Login = "octocat";
  w->Repo = std::make_shared<types::Repo>();
  w->Repo->ID = 3;
  w->Repo->Owner = "team";
  w->Repo->Name = "app";
  w->Repo->FullName = "team/app";
  // Counted in the runner's timeout_unit, which a test can shorten through the options.
  w->Repo->Timeout = timeout;
  w->Build = std::make_shared<types::Build>();
  w->Build->ID = 11;
  w->Build->Number = 7;
  w->Build->Status = types::StatusPending;
  w->Build->Commit = std::make_shared<types::Commit>();
  w->Build->Commit->Sha = "abc";
  // Present even when the number is 0. A test that wants a build without this record has to clear
  // the pointer itself.
  w->Build->PullRequest = std::make_shared<types::PullRequest>();
  w->Build->PullRequest->Number = pr_number;
  for (std::size_t i = 0; i < directives.size(); i++) {
    auto j = std::make_shared<types::Job>();
    // The container name is made from this identifier, so a fresh one for each job keeps tests
    // from meeting each other's containers.
    j->ID = kelpo::testing::UniqueJobID();
    j->BuildID = 11;
    j->Number = static_cast<int64_t>(i) + 1;
    j->Status = types::StatusPending;
    j->ExitCode = 0;
    // One directive string per job tells the test image how to behave, for example "exit=2" to end
    // with that code.
    j->Environment = types::StringMap{{"KELPO_TEST", directives[i]}};
    w->Build->Jobs.push_back(j);
  }
  w->Keys =
      std::make_shared<types::Keypair>(types::Keypair{.Public = "ssh-rsa AAA", .Private = "PRIV"});
  w->Netrc = std::make_shared<types::Netrc>(
      types::Netrc{.Machine = "github.com", .Login = "octocat", .Password = "x-oauth-basic"});
  w->Yaml = "build:\n  image: go\n";
  w->Env = std::vector<std::string>{"A=1"};
  return w;
}

// The payload the test image printed.
nlohmann::json printedPayload(const std::string& log) {
  const std::string mark = "kelpo-build: payload: ";
  auto at = log.find(mark);
  // Without the mark the result is JSON null, and text that does not parse gives a discarded value
  // instead of an exception. Callers check is_object(), which turns down both.
  if (at == std::string::npos) return nullptr;
  auto end = log.find('\n', at);
  return nlohmann::json::parse(log.substr(at + mark.size(), end - at - mark.size()), nullptr,
                               false);
}

bool containerGone(pd::Client& client, const std::string& name) {
  auto info = client.InspectContainer(name);
  // Only a not-found answer counts as gone. Any other error, such as an engine that does not
  // answer, gives false, so a broken connection cannot pass for a finished clean-up.
  return !info && info.error().Is(ErrorKind::NotFound);
}

// Waits until the job's container runs (or 20 s pass).
bool waitRunning(pd::Client& client, const types::Job& job) {
  // 200 rounds of 100 ms make the 20 s. A failed inspection only means another round, as the
  // container may not exist yet. One that starts and ends between two rounds is missed, so the
  // jobs waited for here are given a sleep.
  for (int i = 0; i < 200; i++) {
    auto info = client.InspectContainer(cname(job));
    if (info && info->State.Running) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Holds one updater, runner and client for the test. The runner takes the updater that is current
// when runner() is called, so a test that wants an empty record calls SetUp() again first and
// runner() after it.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { updater_ = std::make_shared<recordingUpdater>(); }

  Runner& runner(const std::string& host, Runner::Options options = {}) {
    options.docker_host = host;
    // Replaces the runner of an earlier call, so a reference returned before must not be used any
    // more.
    runner_ = std::make_shared<Runner>(updater_, options);
    auto c = pd::Client::New(host);
    // Null when the client cannot be made. Code that uses client_ must therefore come after a
    // runner() call with a usable host.
    client_ = c.value_or(nullptr);
    return *runner_;
  }

  // After a run no container of it is left: build containers by name, notification
  // containers by the job identifiers in their payload.
  void expectNothingLeft(const std::string& host, const queue::Work& w) {
    // Listed once for all the jobs. The identifiers are searched for as plain text, so a match in
    // a name or in an argument counts alike.
    std::string all = kelpo::testing::ContainersJSON(host);
    for (const auto& j : w.Build->Jobs) {
      EXPECT_TRUE(containerGone(*client_, cname(*j))) << cname(*j);
      EXPECT_THAT(all, ::testing::Not(HasSubstr(std::to_string(j->ID))));
    }
  }

  std::shared_ptr<recordingUpdater> updater_;
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<pd::Client> client_;
};

TEST(CnameTest, NamedAfterTheJobIdentifier) {
  types::Job job;
  job.ID = 42;
  EXPECT_EQ(cname(job), "kelpo-42");
}

TEST(SettingsTest, FixedValues) {
  EXPECT_STREQ(DefaultHost, "unix:///var/run/docker.sock");
  EXPECT_STREQ(DefaultAgent, "kelpo/kelpo-build:latest");
  EXPECT_EQ(DefaultEntrypoint, std::vector<std::string>{"/bin/kelpo-build"});
  EXPECT_EQ(DefaultBuildArgs,
            (std::vector<std::string>{"--build", "--clone", "--publish", "--deploy"}));
  EXPECT_EQ(DefaultPullRequestArgs, (std::vector<std::string>{"--build", "--clone"}));
  EXPECT_EQ(DefaultNotifyArgs, std::vector<std::string>{"--notify"});
  EXPECT_EQ(DefaultNotifyTimeout, std::chrono::minutes(5));
  EXPECT_FALSE(logOpts.Follow);
  EXPECT_TRUE(logOpts.Stdout && logOpts.Stderr);
  EXPECT_TRUE(logOptsTail.Follow && logOptsTail.Stdout && logOptsTail.Stderr);
  EXPECT_EQ(ErrTimeout.Message(), "Timeout");
  EXPECT_EQ(ErrLogging.Message(), "Logs not available");
  // Works out the expected value by the same rule as the setting, so the test holds whatever the
  // environment is. A variable that is set but empty counts as unset.
  const char* env = std::getenv("DOCKER_HOST");
  EXPECT_EQ(DockerHost, env && *env ? env : DefaultHost);
}

TEST(WorkTest, PayloadKeysAndNulls) {
  auto q = makeQueued({"exit=0"});
  // Parsed as ordered_json, which keeps the keys as written. The plain json type sorts them, and
  // the order check below would then say nothing about the output.
  auto j = nlohmann::ordered_json::parse(*encode(makeWork(*q, q->Build->Jobs[0])));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"repo", "build", "job", "keys", "netrc", "yaml",
                                            "environment", "plugins"}));
  EXPECT_EQ(j["repo"]["full_name"], "team/app");
  EXPECT_EQ(j["build"]["jobs"].size(), 1u);
  EXPECT_EQ(j["job"]["id"], q->Build->Jobs[0]->ID);
  EXPECT_EQ(j["keys"]["private"], "PRIV");
  // The value set as Password is expected under the key "user".
  EXPECT_EQ(j["netrc"]["user"], "x-oauth-basic");
  // The YAML travels as base64. Its 19 bytes are six groups of three and one byte over, which
  // gives 28 characters ending in "==".
  EXPECT_EQ(j["yaml"], "YnVpbGQ6CiAgaW1hZ2U6IGdvCg==");
  EXPECT_EQ(j["environment"], nlohmann::json::array({"A=1"}));
  EXPECT_TRUE(j["plugins"].is_null());

  // Parts that are not there are written as null and the keys stay. The YAML is a string, so it
  // becomes an empty string instead.
  queue::Work empty;
  auto e = nlohmann::json::parse(*encode(makeWork(empty, nullptr)));
  for (const char* k : {"repo", "build", "job", "keys", "netrc", "environment", "plugins"}) {
    EXPECT_TRUE(e[k].is_null()) << k;
  }
  EXPECT_EQ(e["yaml"], "");
  // Two bytes leave one place to fill, hence a single "=".
  EXPECT_EQ(base64("ab"), "YWI=");
}

TEST_F(RunnerTest, BuildWithoutJobs) {
  auto q = makeQueued({});
  // No engine is needed: nothing is started.
  ASSERT_TRUE(runner("tcp://127.0.0.1:9").Run(*q).has_value());
  auto calls = updater_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "build");
  EXPECT_EQ(calls[0].build_status, "running");
  EXPECT_GT(calls[0].build_started, 0);
  EXPECT_EQ(calls[1].op, "build");
  EXPECT_EQ(calls[1].build_status, "success");
  // A build that completes gets its finish time.
  EXPECT_GE(calls[1].build_finished, calls[1].build_started);
  // The comparison above allows equal times, as such a short run can start and finish within the
  // same second. This check rules out two zeros.
  EXPECT_GT(calls[1].build_finished, 0);
}

TEST_F(RunnerTest, JobsRunInOrderAndTheFirstFailureNamesTheBuild) {
  KELPO_NEED_DOCKER(host);
  auto q = makeQueued({"exit=0", "exit=2", "exit=0"});
  ASSERT_TRUE(runner(host).Run(*q).has_value());
  const auto& jobs = q->Build->Jobs;

  std::vector<std::string> seq;
  for (const auto& c : updater_->Calls()) {
    std::string s = c.op;
    if (c.op == "build") s += " " + c.build_status;
    if (c.op != "build") s += " " + std::to_string(c.job.Number) + " " + c.job.Status;
    seq.push_back(s);
  }
  // A job's log is stored between its end and its last job write, so the log call already sees the
  // final status. A failing job does not stop the next one, and the build's result is written
  // last.
  EXPECT_THAT(seq, ::testing::ElementsAre("build running", "job 1 running", "logs 1 success",
                                          "job 1 success", "job 2 running", "logs 2 failure",
                                          "job 2 failure", "job 3 running", "logs 3 success",
                                          "job 3 success", "build failure"));
  EXPECT_EQ(jobs[0]->Status, "success");
  EXPECT_EQ(jobs[1]->Status, "failure");
  EXPECT_EQ(jobs[1]->ExitCode, 2);
  EXPECT_EQ(jobs[2]->Status, "success");
  EXPECT_EQ(q->Build->Status, "failure");
  EXPECT_GT(q->Build->Finished, 0);
  for (const auto& j : jobs) {
    EXPECT_GT(j->Started, 0);
    EXPECT_GE(j->Finished, j->Started);
    EXPECT_THAT(updater_->Log(j->ID), HasSubstr("kelpo-build: exiting with"));
  }

  // Each job's container got its own payload as one argument, with the whole build.
  auto payload = printedPayload(updater_->Log(jobs[1]->ID));
  ASSERT_TRUE(payload.is_object());
  EXPECT_EQ(payload["job"]["id"], jobs[1]->ID);
  EXPECT_EQ(payload["build"]["jobs"].size(), 3u);
  // The payload is a snapshot from the launch of the second job: the first has already succeeded
  // while the build is still running.
  EXPECT_EQ(payload["build"]["jobs"][0]["status"], "success");
  EXPECT_EQ(payload["build"]["status"], "running");
  EXPECT_EQ(payload["keys"]["public"], "ssh-rsa AAA");
  EXPECT_EQ(payload["repo"]["full_name"], "team/app");
  expectNothingLeft(host, *q);
}

TEST_F(RunnerTest, ArgumentSetsOfPushAndPullRequestBuilds) {
  KELPO_NEED_DOCKER(host);
  struct Case {
    const char* what;
    int64_t pr_number;
    bool pull_request_record;
    std::string mode;
  } cases[] = {
      {"pull request", 5, true, "--build --clone"},
      // A push build read back from the store carries a pull request numbered 0.
      {"restarted push", 0, true, "--build --clone --publish --deploy"},
      {"push from the hook", 0, false, "--build --clone --publish --deploy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh updater for each case, set before runner(host) so that the new runner gets it.
    SetUp();
    auto q = makeQueued({"exit=0"}, c.pr_number);
    // Covers the case of a null record, which must choose the same arguments as number 0.
    if (!c.pull_request_record) q->Build->PullRequest = nullptr;
    ASSERT_TRUE(runner(host).Run(*q).has_value());
    std::string log = updater_->Log(q->Build->Jobs[0]->ID);
    EXPECT_THAT(log, HasSubstr("kelpo-build: mode: " + c.mode + "\n"));
    // Flags are one more than the spaces between them, and two further arguments are counted on
    // top. "--build --clone" has one space, so 2 + 2 = 4; the push set has three, so 4 + 2 = 6.
    int argc = std::count(c.mode.begin(), c.mode.end(), ' ') + 1 + 2;
    EXPECT_THAT(log, HasSubstr("kelpo-build: argc=" + std::to_string(argc) + "\n"));
    EXPECT_TRUE(printedPayload(log).is_object());
  }
}

TEST_F(RunnerTest, ZeroTimeoutKillsEveryJob) {
  KELPO_NEED_DOCKER(host);
  // Zero is a limit that has already run out, not the absence of one: even the job that would exit
  // at once is killed.
  auto q = makeQueued({"sleep=30", "exit=0"}, 0, /*timeout=*/0);
  ASSERT_TRUE(runner(host).Run(*q).has_value());
  EXPECT_EQ(q->Build->Jobs[0]->Status, "killed");
  EXPECT_EQ(q->Build->Jobs[1]->Status, "killed");
  EXPECT_EQ(q->Build->Status, "killed");
  expectNothingLeft(host, *q);
}

TEST_F(RunnerTest, JobOverItsLimitIsKilledWithItsOutputSoFar) {
  KELPO_NEED_DOCKER(host);
  // One unit of timeout is 2.5 s here.
  auto q = makeQueued({"sleep=60", "exit=0"}, 0, /*timeout=*/1);
  ASSERT_TRUE(runner(host, {.timeout_unit = 2500ms}).Run(*q).has_value());
  const auto& jobs = q->Build->Jobs;
  EXPECT_EQ(jobs[0]->Status, "killed");
  // Its time ran out (2.5 s, so at least 2 whole seconds apart) and it was stopped in the
  // middle of its output.
  EXPECT_GE(jobs[0]->Finished - jobs[0]->Started, 2);
  std::string log = updater_->Log(jobs[0]->ID);
  EXPECT_THAT(log, HasSubstr("tick 0\n"));
  EXPECT_THAT(log, HasSubstr("kelpo-build: got SIGTERM"));
  // The limit applies to each job separately, so the second one has its full time although the
  // first used up its own. The build still ends "killed" because of the first.
  EXPECT_EQ(jobs[1]->Status, "success");
  EXPECT_EQ(q->Build->Status, "killed");
  expectNothingLeft(host, *q);
}

TEST_F(RunnerTest, ImageThatCannotBeHad) {
  KELPO_NEED_DOCKER(host);
  auto q = makeQueued({"exit=0", "exit=0"});
  // The image name points at a registry on a local port where none is expected to answer. The run
  // itself succeeds: a failed launch is the job's result, and its message is stored as the job's
  // log.
  ASSERT_TRUE(runner(host, {.image = "127.0.0.1:9/kelpo/nothing:latest"}).Run(*q).has_value());
  for (const auto& j : q->Build->Jobs) {
    EXPECT_EQ(j->Status, "error");
    std::string log = updater_->Log(j->ID);
    EXPECT_THAT(log, StartsWith("001 Error launching build"));
    EXPECT_THAT(log, HasSubstr("No such image"));
    EXPECT_GT(j->Finished, 0);
  }
  EXPECT_EQ(q->Build->Status, "error");
}

TEST_F(RunnerTest, LogKeepsTheStreamOrderOfStdoutAndStderr) {
  KELPO_NEED_DOCKER(host);
  // The pauses let the engine see the lines in the order they were written.
  auto q = makeQueued({"out=one pause=0.3 stderr=two pause=0.3 out=three pause=0.3 stderr=four"});
  ASSERT_TRUE(runner(host).Run(*q).has_value());
  std::vector<std::string> lines;
  std::istringstream log(updater_->Log(q->Build->Jobs[0]->ID));
  for (std::string line; std::getline(log, line);) {
    // The log also holds the image's own lines, so only the four test words are kept. Each must
    // stand alone on its line to match, which also shows that no line was broken up or mixed with
    // another.
    if (line == "one" || line == "two" || line == "three" || line == "four") lines.push_back(line);
  }
  EXPECT_THAT(lines, ::testing::ElementsAre("one", "two", "three", "four"));
}

TEST_F(RunnerTest, CancelStopsTheJobContainer) {
  KELPO_NEED_DOCKER(host);
  auto q = makeQueued({"sleep=60"});
  auto& r = runner(host);
  // Run blocks until the build is over, so it needs its own thread. The future comes from
  // std::async and waits in its destructor; it is declared after q, so q outlives the run even
  // when an assertion leaves the test early.
  auto run = std::async(std::launch::async, [&] { return r.Run(*q); });
  ASSERT_TRUE(waitRunning(*client_, *q->Build->Jobs[0]));
  // A job of another build, with no container: the client's error.
  types::Job other;
  other.ID = kelpo::testing::UniqueJobID();
  auto missing = r.Cancel(other);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));

  ASSERT_TRUE(r.Cancel(*q->Build->Jobs[0]).has_value());
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  // A cancelled job does not make Run fail. The SIGTERM line in the log shows that the container
  // was stopped and did not simply reach its end.
  EXPECT_TRUE(run.get().has_value());
  EXPECT_THAT(updater_->Log(q->Build->Jobs[0]->ID), HasSubstr("got SIGTERM"));
  expectNothingLeft(host, *q);
}

TEST(RunnerFakeEngineTest, CancelGivesThirtySecondsOfGrace) {
  // Each request is answered with 204, so the test can look at exactly what Cancel sends: one stop
  // request, whose t parameter is the number of seconds the engine waits before it kills the
  // container.
  kelpo::testing::FakeEngine engine([](const kelpo::testing::FakeRequest&) {
    return kelpo::testing::FakeAnswer{204, ""};
  });
  Runner r(std::make_shared<recordingUpdater>(), {.docker_host = engine.Host()});
  types::Job job;
  job.ID = 42;
  ASSERT_TRUE(r.Cancel(job).has_value());
  auto reqs = engine.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1.15/containers/kelpo-42/stop?t=30");
}

// A kill: the kill handler stores the build and its pending and running jobs "killed", then
// cancels every job of the build.
TEST_F(RunnerTest, KillOfTheRunningBuildSticks) {
  KELPO_NEED_DOCKER(host);
  auto q = makeQueued({"exit=0", "sleep=60", "exit=0"});
  std::vector<types::Job> stored;  // what the store holds, as the kill handler reads it
  for (const auto& j : q->Build->Jobs) stored.push_back(*j);
  auto& r = runner(host);
  auto run = std::async(std::launch::async, [&] { return r.Run(*q); });
  ASSERT_TRUE(waitRunning(*client_, stored[1]));
  // At this point job 2 is running, so five calls are recorded: the build, job 1 running, its log,
  // job 1 done, and job 2 running. Nothing more comes while job 2 sleeps, which makes the count a
  // firm border between before and after.
  const auto calls_seen = updater_->Calls();
  const std::size_t calls_before_kill = calls_seen.size();
  for (const auto& c : calls_seen) {
    // Replays the job writes onto the copies, the later ones winning. That leaves job 1 "success",
    // job 2 "running" and job 3 still "pending".
    for (auto& j : stored) {
      if (c.op == "job" && c.job_id == j.ID) j = c.job;
    }
  }

  // A fixed past time that the run can know only from the copies given to Cancel. Finding it in
  // the last build write shows that the run took over the killed states and did not make its own.
  const int64_t killed_at = 1'700'000'000;
  for (const auto& j : stored) {
    types::Job copy = j;
    if (copy.Status == "pending" || copy.Status == "running") {
      copy.Status = "killed";
      copy.Finished = killed_at;
    }
    // The result is ignored because job 1 has already ended and job 3 has no container, so there
    // is nothing to stop for them. The call for job 3 still matters: it keeps the run from
    // starting that job.
    r.Cancel(copy);
  }
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());

  auto calls = updater_->Calls();
  ASSERT_GT(calls.size(), calls_before_kill);
  // After the kill: the stopped job's log, then the killed states once more, nothing else.
  std::vector<Call> after(calls.begin() + calls_before_kill, calls.end());
  // With five calls before, the sixth and seventh are all that may follow. The stopped job gets no
  // job write of its own, as that could overwrite the killed state.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].op, "logs");
  EXPECT_EQ(after[0].job_id, q->Build->Jobs[1]->ID);
  EXPECT_THAT(after[0].log, HasSubstr("got SIGTERM"));
  const Call& last = after[1];
  EXPECT_EQ(last.op, "build");
  EXPECT_EQ(last.build_status, "killed");
  EXPECT_EQ(last.build_finished, killed_at);
  ASSERT_EQ(last.jobs.size(), 3u);
  EXPECT_EQ(last.jobs[0].Status, "success");
  for (int i : {1, 2}) {
    EXPECT_EQ(last.jobs[i].Status, "killed");
    // Both jobs get the build's start time, including the one that never ran.
    EXPECT_EQ(last.jobs[i].Started, last.build_started);
    EXPECT_EQ(last.jobs[i].Finished, killed_at);
    EXPECT_EQ(last.jobs[i].ExitCode, 0);
  }
  // The third job never started.
  for (const auto& c : calls) EXPECT_NE(c.job_id, q->Build->Jobs[2]->ID);
  expectNothingLeft(host, *q);

  // The mark belonged to that run only: the same build run again runs all its jobs.
  SetUp();
  auto again = makeQueued({"exit=0"});
  // Takes the identifier of the job that was cancelled before it started. A mark left over from
  // the first run would keep this job from running.
  again->Build->Jobs[0]->ID = q->Build->Jobs[2]->ID;
  ASSERT_TRUE(runner(host).Run(*again).has_value());
  EXPECT_EQ(again->Build->Status, "success");
}

TEST_F(RunnerTest, LogsOfARunningJobStreamLive) {
  KELPO_NEED_DOCKER(host);
  auto q = makeQueued({"sleep=3"});
  auto& r = runner(host);
  auto run = std::async(std::launch::async, [&] { return r.Run(*q); });
  ASSERT_TRUE(waitRunning(*client_, *q->Build->Jobs[0]));
  auto logs = r.Logs(*q->Build->Jobs[0]);
  ASSERT_TRUE(logs.has_value()) << logs.error().Message();
  // One writer serves for both output streams, so their text ends up together in the order it
  // arrives.
  docker::StringWriter out;
  auto n = docker::StdCopy(out, out, **logs);  // ends with the container
  (*logs)->Close();
  EXPECT_TRUE(n.has_value());
  EXPECT_THAT(out.str(), HasSubstr("tick 2\n"));
  EXPECT_THAT(out.str(), HasSubstr("kelpo-build: exiting with 0\n"));
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());
}

TEST_F(RunnerTest, LogsCanBeClosedWhileTheJobRuns) {
  KELPO_NEED_DOCKER(host);
  auto q = makeQueued({"sleep=8"});
  auto& r = runner(host);
  auto run = std::async(std::launch::async, [&] { return r.Run(*q); });
  ASSERT_TRUE(waitRunning(*client_, *q->Build->Jobs[0]));
  auto logs = r.Logs(*q->Build->Jobs[0]);
  ASSERT_TRUE(logs.has_value());
  // Closes the log from another thread while the copy below is waiting for output. The copy has to
  // return within 5 s although the job sleeps for 8, so it cannot simply have waited for the
  // container.
  std::thread closer([&] {
    std::this_thread::sleep_for(500ms);
    (*logs)->Close();
  });
  auto t0 = std::chrono::steady_clock::now();
  docker::StringWriter out;
  docker::StdCopy(out, out, **logs);
  // Joined before the reader is released below, because the thread uses it.
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  logs->reset();
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
}

TEST_F(RunnerTest, LogsOfAFinishedOrRemovedJobFail) {
  KELPO_NEED_DOCKER(host);
  auto q = makeQueued({"exit=0", "sleep=20"});
  auto& r = runner(host);
  auto run = std::async(std::launch::async, [&] { return r.Run(*q); });
  // Jobs run one after the other, so once the second is running the first has ended. Its container
  // stays until the run is over.
  ASSERT_TRUE(waitRunning(*client_, *q->Build->Jobs[1]));
  // The first job's container has ended but still exists: about 6 s of retries.
  auto t0 = std::chrono::steady_clock::now();
  auto finished = r.Logs(*q->Build->Jobs[0]);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), pd::ErrNotFound);
  EXPECT_GE(took, 5500ms);
  EXPECT_LT(took, 15s);
  // Ends the second job early, so the run finishes and removes the containers that the next step
  // needs gone.
  r.Cancel(*q->Build->Jobs[1]);
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);

  // Removed: at once.
  t0 = std::chrono::steady_clock::now();
  auto removed = r.Logs(*q->Build->Jobs[0]);
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().Is(ErrorKind::NotFound));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// The job page asks for the live log on the event that reports the job running, which the
// run sends just before it creates the container: the log waits for the container to appear.
TEST_F(RunnerTest, LogsOfARunningJobWaitForItsContainerToAppear) {
  KELPO_NEED_DOCKER(host);
  types::Job job;
  job.ID = kelpo::testing::UniqueJobID();
  // The status makes Logs wait. With any other status a missing container is an error straight
  // away.
  job.Status = types::StatusRunning;
  auto& r = runner(host);
  auto logs = std::async(std::launch::async, [&] { return r.Logs(job); });
  // Gives Logs time to find the container missing before it is created below.
  std::this_thread::sleep_for(1500ms);
  pd::ContainerConfig config;
  config.Image = kelpo::testing::TestImage;
  config.Entrypoint = {"/bin/kelpo-build"};
  config.Cmd = {"--sleep=2", "--", "{}"};
  auto id = client_->CreateContainer(config, cname(job));
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  ASSERT_TRUE(client_->StartContainer(*id, config.HostConfig));
  ASSERT_EQ(logs.wait_for(30s), std::future_status::ready);
  auto got = logs.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  docker::StringWriter out;
  EXPECT_TRUE(docker::StdCopy(out, out, **got).has_value());  // ends with the container
  (*got)->Close();
  EXPECT_THAT(out.str(), HasSubstr("kelpo-build: exiting with 0\n"));
  // No run owns this container, so the test removes it itself.
  client_->RemoveContainer(*id, true, true);
}

// The wait is bounded, and only a running job waits: any other gets the not-found error at once.
TEST_F(RunnerTest, LogsWaitForAMissingContainerOnlyForARunningJobAndOnlySoLong) {
  KELPO_NEED_DOCKER(host);
  // The wait is cut to 1 s to keep the test short. The running job must take at least that long,
  // and each of the others less.
  auto& r = runner(host, Runner::Options{.container_wait = 1s});
  for (const std::string status :
       {types::StatusRunning, types::StatusPending, types::StatusSuccess, types::StatusKilled}) {
    types::Job job;
    job.ID = kelpo::testing::UniqueJobID();
    job.Status = status;
    const auto t0 = std::chrono::steady_clock::now();
    auto logs = r.Logs(job);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(logs.has_value()) << status;
    EXPECT_TRUE(logs.error().Is(ErrorKind::NotFound)) << status;
    if (status == types::StatusRunning) {
      EXPECT_GE(took, 1s);
      EXPECT_LT(took, 5s);
    } else {
      EXPECT_LT(took, 1s) << status;
    }
  }
}

// An Engine on which containers run and end with 0 but whose finished output cannot be read.
TEST(RunnerFakeEngineTest, UnreadableOutputBecomesTheLogAndTheBuildGoesOn) {
  kelpo::testing::FakeEngine engine([](const kelpo::testing::FakeRequest& r) {
    using kelpo::testing::FakeAnswer;
    if (r.target.starts_with("/v1.15/containers/create")) {
      return FakeAnswer{201, R"({"Id":"c1"})"};
    }
    if (r.target == "/v1.15/containers/c1/json") {
      return FakeAnswer{200, R"({"Id":"c1","State":{"Running":false,"ExitCode":0}})"};
    }
    // Has to stand before the next check, whose shorter prefix matches this target too and would
    // answer the followed log with 500.
    if (r.target.starts_with("/v1.15/containers/c1/logs?follow=1")) return FakeAnswer{200, ""};
    if (r.target.starts_with("/v1.15/containers/c1/logs")) {
      return FakeAnswer{500, "log driver broke", "text/plain"};
    }
    // Covers the other requests of a run, such as starting and removing the container.
    return FakeAnswer{204, ""};
  });
  auto updater = std::make_shared<recordingUpdater>();
  Runner r(updater, {.docker_host = engine.Host()});
  auto q = makeQueued({"", ""});
  ASSERT_TRUE(r.Run(*q).has_value());
  for (const auto& j : q->Build->Jobs) {
    EXPECT_EQ(j->Status, "success");
    EXPECT_GT(j->Finished, 0);
    // The log is the fixed text followed directly by the engine's message. Output that cannot be
    // read leaves the job's status alone: it still comes from the exit code 0.
    EXPECT_EQ(updater->Log(j->ID), "002 Error launching buildlog driver broke");
  }
  EXPECT_EQ(q->Build->Status, "success");
}

TEST_F(RunnerTest, StoreFailureEndsTheRunAndTheCleanUpMarksTheRest) {
  KELPO_NEED_DOCKER(host);
  auto q = makeQueued({"exit=0", "exit=0", "exit=0"});
  updater_->FailAt("logs", 1);  // the second job's log
  auto st = runner(host).Run(*q);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "store is down");
  const auto& jobs = q->Build->Jobs;
  EXPECT_EQ(jobs[0]->Status, "success");
  // Its state came from its exit; it got no finish time.
  EXPECT_EQ(jobs[1]->Status, "success");
  EXPECT_EQ(jobs[1]->Finished, 0);
  // The third job was never launched. The clean-up gives it exit code 255 and the same moment as
  // start and finish.
  EXPECT_EQ(jobs[2]->Status, "error");
  EXPECT_EQ(jobs[2]->ExitCode, 255);
  EXPECT_GT(jobs[2]->Started, 0);
  EXPECT_EQ(jobs[2]->Started, jobs[2]->Finished);
  EXPECT_EQ(q->Build->Status, "error");
  EXPECT_GT(q->Build->Finished, 0);
  auto calls = updater_->Calls();
  // Keeps the step back by four from the end within the list. Three jobs and one build make the
  // four writes.
  ASSERT_GE(calls.size(), 4u);
  // The clean-up writes every job, then the build.
  std::vector<std::string> tail;
  for (auto it = calls.end() - 4; it != calls.end(); ++it) tail.push_back(it->op);
  EXPECT_EQ(tail, (std::vector<std::string>{"job", "job", "job", "build"}));
  expectNothingLeft(host, *q);
}

TEST_F(RunnerTest, FirstStoreFailureMarksEverythingError) {
  auto q = makeQueued({"exit=0", "exit=0"});
  // The very first write, the one that reports the build running, fails. No job is launched, so
  // the address is never needed.
  updater_->FailAt("build", 0);
  auto st = runner("tcp://127.0.0.1:9").Run(*q);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(q->Build->Status, "error");
  for (const auto& j : q->Build->Jobs) {
    EXPECT_EQ(j->Status, "error");
    EXPECT_EQ(j->ExitCode, 255);
  }
}

TEST_F(RunnerTest, PollRunsWorksInOrderAndLogsFailures) {
  auto logged = platform::log::testing::Capture::Install();
  auto queue = queue::builtin::New();
  auto a = makeQueued({});
  auto b = makeQueued({});
  b->Build->Number = 8;
  // Works come out in the order they were published, so the first build write belongs to a. Only
  // that call fails, which leaves b free to succeed.
  updater_->FailAt("build", 0);  // a's first write fails
  ASSERT_TRUE(queue->Publish(a).has_value());
  ASSERT_TRUE(queue->Publish(b).has_value());
  queue::CloseSignal stop;
  auto& r = runner("tcp://127.0.0.1:9");
  std::thread poll([&] { r.Poll(*queue, &stop); });
  // Only b can reach "success", as a ends in error, so the status alone tells that the second work
  // is done.
  auto b_done = [&] {
    for (const auto& c : updater_->Calls()) {
      if (c.op == "build" && c.build_status == "success") return true;
    }
    return false;
  };
  // Waits 5 s at most, 250 rounds of 20 ms. When the time runs out, the checks below fail instead
  // of the test hanging.
  for (int i = 0; i < 250 && !b_done(); i++) std::this_thread::sleep_for(20ms);
  stop.Close();
  // After the join no other thread changes the builds or writes to the log, so the sink can be
  // changed and the results read.
  poll.join();
  platform::log::SetSink(nullptr);
  EXPECT_EQ(a->Build->Status, "error");
  EXPECT_EQ(b->Build->Status, "success");
  // The failed work is gone as well: it is not put back to be tried again.
  EXPECT_TRUE(queue->Items().empty());
  // Poll has no caller to hand the error of a to, so the log is where it must show up.
  EXPECT_THAT(logged->All(), HasSubstr("store is down"));
}

}  // namespace
}  // namespace kelpo::runner::builtin
