/*
 * Exercises the build endpoints over HTTP requests and checks both the answers and what they leave
 * behind in the datastore, the work queue and the runner. The fixture seeds an administrator, an
 * owner, one repository and its configuration file; each test then adds the builds it needs, sends
 * requests and reads the state back. Builds are numbered from 1 in the order they are added, and
 * the paths in the tests count on that. The suite is instantiated at the end for SQLite and
 * Postgres, so each test runs against both engines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sql/sql.h"
#include "server/handlers_fixture_test.h"
#include "yaml/inject/inject.h"

namespace kelpo::server::testing {
namespace {

// Requests carry the administrator's token while the repository belongs to octocat, so a test can
// tell the caller from the owner: a restart must queue its work for the owner, whoever asked for
// it.
class BuildsTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // A fatal assertion only leaves the function it stands in, so a failure in the base SetUp has
    // to be checked for here. Going on would dereference a missing database or user.
    if (!db || HasFatalFailure()) return;
    admin = AddUser("admin", /*admin=*/true);
    owner = AddUser("octocat");
    repo = AddRepo("o", "n", *owner);
    // perms gives an administrator every permission without asking the remote, so the tests need
    // no permissions set up there.
    token = SessionToken(*admin);
    SetScript("build:\n  image: golang\n");
  }

  Response Get(const std::string& path) {
    return Do("GET", "/api/repos/o/n" + path, Bearer(token));
  }

  // The configuration file GitHub holds at the builds' commit, and how often it was fetched.
  void SetScript(const std::string& text) {
    // Kept so that a test can compare the queued text with exactly what was served. The commit in
    // SetFile has to be the one AddBuild gives its builds, which the restart test checks as
    // deadbeef.
    script = text;
    gh.SetFile("o", "n", ".kelpo.yml", "deadbeef", text);
  }
  int ScriptCalls() {
    // Counts recorded requests, so 0 shows that a refusal came before any fetch.
    return static_cast<int>(gh.Requests("GET", "/repos/o/n/contents/.kelpo.yml").size());
  }
  // GitHub answers the file's request with 404 while on.
  void FailScript(bool on) {
    // Cleared in both cases: turning the failure on twice leaves one entry, and turning it off
    // needs no other step.
    gh.ClearFailures();
    if (on) {
      gh.AddFailure({.method = "GET",
                     .path = "/repos/o/n/contents/.kelpo.yml",
                     .query = "",
                     .status = 404,
                     .message = "Not Found"});
    }
  }

  std::shared_ptr<types::User> admin, owner;
  std::shared_ptr<types::Repo> repo;
  std::string token;
  std::string script;
};

TEST_P(BuildsTest, ListShowsTheTwentyNewestWithoutJobs) {
  auto empty = Get("/builds");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "application/json; charset=utf-8");
  // An empty list is the JSON null, not [], followed by the newline that ends the JSON answers.
  EXPECT_EQ(empty.body, "null\n");

  for (int i = 0; i < 25; ++i) AddBuild(*repo, "success", {"success", "failure"});
  auto r = Get("/builds");
  ASSERT_EQ(r.status, 200);
  auto list = ParseBody(r);
  ASSERT_TRUE(list.is_array()) << r.body;
  ASSERT_EQ(list.size(), 20u);
  for (size_t i = 0; i < list.size(); ++i) {
    // Newest first: of 25 builds, index 0 holds number 25 and index 19 holds number 6, so builds 1
    // to 5 are cut off.
    EXPECT_EQ(list[i]["number"], 25 - static_cast<int>(i));
    EXPECT_FALSE(list[i].contains("jobs"));
  }
}

TEST_P(BuildsTest, ShowGivesTheBuildWithItsJobs) {
  for (int i = 0; i < 6; ++i) AddBuild(*repo, "success", {"success", "failure", "success"});
  auto r = Get("/builds/3");
  ASSERT_EQ(r.status, 200);
  auto build = ParseBody(r);
  EXPECT_EQ(build["number"], 3);
  ASSERT_TRUE(build["jobs"].is_array());
  ASSERT_EQ(build["jobs"].size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(build["jobs"][i]["number"], i + 1);
  // Job 2 is the only failure, so this fails if the jobs come back out of order or with their
  // statuses swapped.
  EXPECT_EQ(build["jobs"][1]["status"], "failure");

  auto missing = Get("/builds/7");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
}

TEST_P(BuildsTest, StrictNumbersForShowRestartAndKill) {
  // Build 1 exists, so a reader that took "1x" or "1.0" for 1 would reach a real build and answer
  // something other than 400.
  AddBuild(*repo, "success");
  for (const char* method : {"GET", "POST", "DELETE"}) {
    for (const char* number : {"x", "1x", "0x1", "1.0"}) {
      SCOPED_TRACE(std::string(method) + " " + number);
      auto r = Do(method, std::string("/api/repos/o/n/builds/") + number, Bearer(token));
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "");
    }
  }
  // Neither a restart nor a kill got as far as its side effects.
  EXPECT_TRUE(queue->Items().empty());
  EXPECT_TRUE(runner->Cancelled().empty());
}

TEST_P(BuildsTest, LogIsCappedAtTwoMillionBytes) {
  std::string log(3000000, '\0');
  // Steps of 7 modulo 26 run through all 26 letters before repeating (a, h, o, v, c, ...), so a
  // body that starts at a slightly wrong offset does not match.
  for (size_t i = 0; i < log.size(); ++i) log[i] = static_cast<char>('a' + (i * 7) % 26);
  // No build 7 is added: the log is found by its blob path alone, made of owner, name, build
  // number and job number.
  ASSERT_TRUE(db->SetBlob("/logs/o/n/7/2", log));
  auto r = Get("/logs/7/2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 2000000u);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of two million bytes.
  EXPECT_TRUE(r.body == log.substr(0, 2000000));
  EXPECT_EQ(r.Header("Content-Type"), "");

  ASSERT_TRUE(db->SetBlob("/logs/o/n/7/1", "short log\n"));
  EXPECT_EQ(Get("/logs/7/1").body, "short log\n");
}

TEST_P(BuildsTest, LogNumbersThatDoNotParseReadAsZero) {
  // With no blob stored for 0/0, a missing log answers 200 with an empty body, not 404.
  auto r = Get("/logs/x/y");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // The path read is that of build 0, job 0.
  ASSERT_TRUE(db->SetBlob("/logs/o/n/0/0", "zero"));
  EXPECT_EQ(Get("/logs/x/y").body, "zero");
  EXPECT_EQ(Get("/logs/0/y").body, "zero");
}

TEST_P(BuildsTest, RestartOfAFinishedBuild) {
  repo->Params = types::StringMap{{"TOKEN", "s3cr3t"}};
  // The handler reads the repository from the datastore, so parameters set only on this object
  // would not reach it.
  ASSERT_TRUE(db->SetRepo(repo));
  SetScript("build:\n  image: golang\npublish:\n  s3:\n    secret: $$TOKEN\n");
  cfg->Environment = {"HTTP_PROXY=http://proxy"};
  cfg->Plugins = {"plugins/*"};
  auto build = AddBuild(*repo, "failure", {"failure", "success"});

  auto r = Do("POST", "/api/repos/o/n/builds/1", Bearer(token));
  ASSERT_EQ(r.status, 202) << r.body;
  auto answer = ParseBody(r);
  EXPECT_EQ(answer["status"], "pending");
  EXPECT_EQ(answer["started_at"], 0);
  EXPECT_EQ(answer["finished_at"], 0);
  ASSERT_EQ(answer["jobs"].size(), 2u);
  for (const auto& job : answer["jobs"]) {
    EXPECT_EQ(job["status"], "pending");
    // The default makes a field that is left out of the JSON count as 0.
    EXPECT_EQ(job.value("exit_code", 0), 0);
    EXPECT_EQ(job.value("started_at", 0), 0);
    EXPECT_EQ(job.value("finished_at", 0), 0);
  }

  auto stored = ReadBuild(*repo, 1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "pending");
  EXPECT_EQ(stored->Started, 0);
  EXPECT_EQ(stored->Finished, 0);
  EXPECT_EQ(stored->Commit->Sha, "deadbeef");
  for (const auto& job : stored->Jobs) {
    EXPECT_EQ(job->Status, "pending");
    EXPECT_EQ(job->ExitCode, 0);
    EXPECT_EQ(job->Started, 0);
    EXPECT_EQ(job->Finished, 0);
  }
  // Job ids and environments stay.
  EXPECT_EQ(stored->Jobs[0]->ID, build->Jobs[0]->ID);
  EXPECT_EQ(stored->Jobs[1]->Environment, build->Jobs[1]->Environment);

  // Queued again with the configuration fetched anew.
  EXPECT_EQ(ScriptCalls(), 1);
  auto items = queue->Items();
  ASSERT_EQ(items.size(), 1u);
  const auto& work = *items[0];
  // Checked together and fatally, since the lines below dereference these pointers.
  ASSERT_TRUE(work.User && work.Repo && work.Build && work.Keys && work.Netrc);
  EXPECT_EQ(work.User->Login, "octocat");
  EXPECT_EQ(work.Repo->FullName, "o/n");
  EXPECT_EQ(work.Build->Number, 1);
  EXPECT_EQ(work.Build->Status, "pending");
  ASSERT_EQ(work.Build->Jobs.size(), 2u);
  EXPECT_EQ(work.Build->Jobs[0]->Status, "pending");
  EXPECT_EQ(work.Keys->Private, repo->Keys->Private);
  EXPECT_EQ(work.Netrc->Login, "gh-token-octocat");
  EXPECT_EQ(work.Yaml, yaml::inject::InjectSafe(script, repo->Params));
  // The comparison above would also hold if injection did nothing on both sides; this shows that
  // the parameter's value really went in.
  EXPECT_NE(work.Yaml.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(work.Env, std::vector<std::string>{"HTTP_PROXY=http://proxy"});
  EXPECT_EQ(work.Plugins, std::vector<std::string>{"plugins/*"});
}

// Reading a repository's builds leaves its private key unopened: with a stored key that no
// longer decrypts, reads still answer, and only a restart (whose work carries the key) fails.
TEST_P(BuildsTest, ReadsLeaveTheKeysUnopenedRestartOpensThem) {
  AddBuild(*repo, "success", {"success"});
  // A second connection to the same database writes the column directly, past the store and its
  // encryption.
  auto raw = platform::sql::DB::Open(Database().Driver(), Database().Source());
  ASSERT_TRUE(raw) << raw.error().Message();
  // Postgres numbers its placeholders ($1), while SQLite takes a question mark.
  const bool pg = GetParam() == platform::sql::testing::Engine::Postgres;
  ASSERT_TRUE((*raw)->Exec(
      pg ? "UPDATE repos SET repo_keys_private = $1" : "UPDATE repos SET repo_keys_private = ?",
      {platform::sql::Bytes{"kelpo-aes256gcm:AAAA"}}));
  EXPECT_EQ(Get("/builds").status, 200);
  EXPECT_EQ(Get("/builds/1").status, 200);
  EXPECT_EQ(Get("").status, 200);
  EXPECT_EQ(Do("POST", "/api/repos/o/n/builds/1", Bearer(token)).status, 500);
  EXPECT_TRUE(queue->Items().empty());
  // The key is opened before the build is touched: the status is still success, unlike the later
  // failures in RestartFailuresLeaveThePendingBuildUnqueued, which leave it pending.
  EXPECT_EQ(ReadBuild(*repo, 1)->Status, "success");
}

TEST_P(BuildsTest, RestartWithoutParametersQueuesTheTextAsFetched) {
  AddBuild(*repo, "killed", {"killed"});
  // The repository has no parameters, so $$KEEP must reach the queue unreplaced.
  SetScript("build:\n  image: golang\n  commands: [ $$KEEP ]\n");
  ASSERT_EQ(Do("POST", "/api/repos/o/n/builds/1", Bearer(token)).status, 202);
  auto items = queue->Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->Yaml, script);
  EXPECT_EQ(items[0]->Env, std::vector<std::string>{});
  EXPECT_EQ(items[0]->Plugins, std::vector<std::string>{});
}

TEST_P(BuildsTest, RestartOfAnUnfinishedBuildIsRefused) {
  for (const char* status : {"running", "pending"}) {
    SCOPED_TRACE(status);
    auto build = AddBuild(*repo, status, {status}, "master", 1425204000, 0);
    auto r = Do("POST", "/api/repos/o/n/builds/" + std::to_string(build->Number), Bearer(token));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "");
    auto stored = ReadBuild(*repo, build->Number);
    EXPECT_EQ(stored->Status, status);
    EXPECT_EQ(stored->Started, 1425204000);
  }
  EXPECT_TRUE(queue->Items().empty());
  // The status check comes before the fetch, so a refused restart costs no request to GitHub.
  EXPECT_EQ(ScriptCalls(), 0);
}

TEST_P(BuildsTest, RestartFailuresLeaveThePendingBuildUnqueued) {
  AddBuild(*repo, "failure", {"failure"});
  AddBuild(*repo, "failure", {"failure"});
  remote->fail_netrc = true;
  EXPECT_EQ(Do("POST", "/api/repos/o/n/builds/1", Bearer(token)).status, 500);
  // The reset to pending is stored before the credentials and the configuration are obtained, so a
  // failure in either leaves the build pending with no work queued.
  EXPECT_EQ(ReadBuild(*repo, 1)->Status, "pending");
  remote->fail_netrc = false;
  FailScript(true);
  EXPECT_EQ(Do("POST", "/api/repos/o/n/builds/2", Bearer(token)).status, 404);
  EXPECT_EQ(ReadBuild(*repo, 2)->Status, "pending");
  EXPECT_TRUE(queue->Items().empty());
  // A pending build may be killed and then restarted.
  EXPECT_EQ(Do("DELETE", "/api/repos/o/n/builds/1", Bearer(token)).status, 200);
  FailScript(false);
  EXPECT_EQ(Do("POST", "/api/repos/o/n/builds/1", Bearer(token)).status, 202);
  EXPECT_EQ(queue->Items().size(), 1u);
}

TEST_P(BuildsTest, RestartOfAMissingBuild) {
  EXPECT_EQ(Do("POST", "/api/repos/o/n/builds/9", Bearer(token)).status, 404);
  EXPECT_EQ(Do("DELETE", "/api/repos/o/n/builds/9", Bearer(token)).status, 404);
}

TEST_P(BuildsTest, KillOfAWaitingBuild) {
  auto other = AddBuild(*repo, "pending", {"pending"}, "master", 0, 0);
  auto build = AddBuild(*repo, "pending", {"pending", "pending"}, "master", 0, 0);
  // Publish queues the work directly, without a restart, and the returned pointer lets the test
  // recognise the same item later.
  auto keep = Publish(owner, repo, other);
  auto gone = Publish(owner, repo, build);

  // The kill time is not known exactly, so it is bracketed by two clock readings.
  const int64_t before = Now();
  auto r = Do("DELETE", "/api/repos/o/n/builds/2", Bearer(token));
  const int64_t after = Now();
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = ParseBody(r);
  EXPECT_EQ(answer["status"], "killed");
  ASSERT_EQ(answer["jobs"].size(), 2u);

  // The work is out of the queue; the other build's work stays.
  auto items = queue->Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], keep);

  auto stored = ReadBuild(*repo, 2);
  EXPECT_EQ(stored->Status, "killed");
  EXPECT_GE(stored->Finished, before);
  EXPECT_LE(stored->Finished, after);
  // A build that never started had a start time of 0; the kill gives it the finish time as its
  // start, so its duration is zero.
  EXPECT_EQ(stored->Started, stored->Finished);
  for (const auto& job : stored->Jobs) {
    EXPECT_EQ(job->Status, "killed");
    EXPECT_EQ(job->Started, stored->Started);
    EXPECT_EQ(job->Finished, stored->Finished);
  }
  EXPECT_EQ(answer["started_at"], stored->Started);
  EXPECT_EQ(answer["finished_at"], stored->Finished);

  // Every job is cancelled through the runner, in job order, whatever the cancel says.
  auto cancelled = runner->Cancelled();
  ASSERT_EQ(cancelled.size(), 2u);
  EXPECT_EQ(cancelled[0].ID, build->Jobs[0]->ID);
  EXPECT_EQ(cancelled[1].ID, build->Jobs[1]->ID);
  EXPECT_EQ(ReadBuild(*repo, 1)->Status, "pending");
}

TEST_P(BuildsTest, KillOfARunningBuildKeepsFinishedJobs) {
  auto build = AddBuild(*repo, "running", {"failure", "running", "pending"}, "master", 1000, 0);
  // The job starts at 1500 and the build at 1000, so the check below can tell whether the kill
  // replaced the job's own start.
  ASSERT_TRUE(db->SetJob([&] {
    auto job = build->Jobs[1];
    job->Started = 1500;
    job->ExitCode = 0;
    return job;
  }()));
  auto r = Do("DELETE", "/api/repos/o/n/builds/1", Bearer(token));
  ASSERT_EQ(r.status, 200);
  auto stored = ReadBuild(*repo, 1);
  EXPECT_EQ(stored->Status, "killed");
  EXPECT_EQ(stored->Started, 1000);  // it had started: its start time stays
  // The clock has moved on since the kill, so the finish time gets five seconds of slack.
  EXPECT_GE(stored->Finished, Now() - 5);
  // The finished job is left as it was.
  EXPECT_EQ(stored->Jobs[0]->Status, "failure");
  EXPECT_EQ(stored->Jobs[0]->ExitCode, 1);
  EXPECT_EQ(stored->Jobs[0]->Started, 1000);
  EXPECT_EQ(stored->Jobs[0]->Finished, 0);
  // The running job takes the build's times, its own start replaced.
  for (int i : {1, 2}) {
    EXPECT_EQ(stored->Jobs[i]->Status, "killed");
    EXPECT_EQ(stored->Jobs[i]->Started, 1000);
    EXPECT_EQ(stored->Jobs[i]->Finished, stored->Finished);
  }
  // The runner is asked to cancel all three jobs, including the one that had already finished and
  // whose record stays unchanged.
  EXPECT_EQ(runner->Cancelled().size(), 3u);
}

TEST_P(BuildsTest, KillOfAFinishedBuildIsRefused) {
  AddBuild(*repo, "success", {"success"});
  auto r = Do("DELETE", "/api/repos/o/n/builds/1", Bearer(token));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "");
  auto stored = ReadBuild(*repo, 1);
  EXPECT_EQ(stored->Status, "success");
  // These are the times AddBuild gives when none are passed; the refused kill must not change
  // them.
  EXPECT_EQ(stored->Started, 1425204000);
  EXPECT_EQ(stored->Finished, 1425204100);
  EXPECT_EQ(stored->Jobs[0]->Status, "success");
  EXPECT_TRUE(runner->Cancelled().empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, BuildsTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sqltest::EngineParamName);

}  // namespace
}  // namespace kelpo::server::testing
