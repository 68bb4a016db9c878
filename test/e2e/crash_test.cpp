// A crash mid-build: the real binary killed with SIGKILL while a build runs and another waits,
// then started again on the same database. Nothing the first process left can finish any more:
// the builds and their jobs are killed, the containers of the embedded runner removed (so the
// restarted build's jobs can have their names again), and with remote agents an agent that
// still runs a build reports it, and its report is what the build shows. On SQLite and
// PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "platform/docker/client.h"
#include "test/docker_engine/engine.h"
#include "test/e2e/site.h"

namespace kelpo::e2e {
namespace {

constexpr const char* kName = "Hello-World";
constexpr const char* kSecret = "e2e-agent-secret";

// The first job ends at once, the second runs for minutes: the crash finds one finished job
// whose container is still there (containers go at the end of the build) and one running.
constexpr const char* kYaml =
    "build:\n"
    "  image: golang:1.4\n"
    "  commands:\n"
    "    - go test\n"
    "matrix:\n"
    "  KELPO_TEST:\n"
    "    - out=first-job-done\n"
    "    - out=second-job-runs sleep=300\n";

bool unfinished(const Json& status) { return status == "pending" || status == "running"; }

class Crash : public ::testing::TestWithParam<Engine> {
 protected:
  Json Build(int number) {
    return ParseBody(site.Call("GET", Site::RepoPath(kName) + "/builds/" + std::to_string(number)));
  }
  // Every build and job settled as a kill stores it: "killed" with a finish time.
  void ExpectKilled(const Json& build) {
    SCOPED_TRACE(build.dump());
    EXPECT_EQ(build.value("status", ""), "killed");
    EXPECT_GT(build.value("finished_at", 0), 0);
    ASSERT_TRUE(build.contains("jobs"));
    for (const auto& job : build["jobs"]) {
      EXPECT_FALSE(unfinished(job["status"]));
      EXPECT_GT(job.value("finished_at", 0), 0);
    }
  }

  Site site;
};

TEST_P(Crash, EmbeddedRunnerBuildsAreKilledAndTheirContainersRemoved) {
  KELPO_NEED_DOCKER(docker);
  if (!site.Begin({.engine = GetParam(), .docker_host = docker})) return;
  ASSERT_TRUE(site.RaiseJobIDs(kelpo::testing::UniqueJobID()));
  ASSERT_TRUE(site.Activate(kName));
  const Json push = PushPayload(kName);
  site.gh.SetFile(kOwner, kName, ".kelpo.yml", HeadSha(push), kYaml);
  ASSERT_EQ(site.Deliver(kName, push).status, 200) << site.kelpo->Output();
  ASSERT_EQ(site.Deliver(kName, push).status, 200) << site.kelpo->Output();  // waits its turn

  auto client = platform::docker::Client::New(docker);
  ASSERT_TRUE(client);
  std::vector<int64_t> ids;
  Json first;
  ASSERT_TRUE(Eventually(
      [&] {
        first = Build(1);
        if (!first.contains("jobs") || first["jobs"].size() != 2) return false;
        if (first["jobs"][1].value("status", "") != "running") return false;
        auto info = (*client)->InspectContainer("kelpo-" + first["jobs"][1]["id"].dump());
        return info && info->State.Running;
      },
      120s))
      << first.dump() << "\n"
      << site.kelpo->Output();
  for (const auto& job : first["jobs"]) ids.push_back(job["id"].get<int64_t>());
  ASSERT_TRUE((*client)->InspectContainer("kelpo-" + std::to_string(ids[0])))
      << "the finished job's container is kept until the build ends";
  EXPECT_EQ(Build(2).value("status", ""), "pending");

  ASSERT_TRUE(site.kelpo->Restart());

  ExpectKilled(Build(1));
  ExpectKilled(Build(2));
  for (int64_t id : ids) {
    auto info = (*client)->InspectContainer("kelpo-" + std::to_string(id));
    EXPECT_FALSE(info) << "container kelpo-" << id << " was left on the engine";
  }
  EXPECT_TRUE(site.kelpo->WaitForOutput("marked 2 builds left unfinished killed, removed 2"))
      << site.kelpo->Output();

  // The killed build can be run again, and its jobs get their containers' names back.
  ASSERT_EQ(site.Call("POST", Site::RepoPath(kName) + "/builds/1").status, 202);
  Json again;
  EXPECT_TRUE(Eventually(
      [&] {
        again = Build(1);
        return again.contains("jobs") && again["jobs"][0].value("status", "") == "success";
      },
      120s))
      << again.dump() << "\n"
      << site.kelpo->Output();
  EXPECT_EQ(site.Call("DELETE", Site::RepoPath(kName) + "/builds/1").status, 200);
  // The run may still be creating the second job's container: the server goes first, then
  // whatever it left.
  site.kelpo->Kill();
  for (int64_t id : ids) {
    (void)(*client)->KillContainer("kelpo-" + std::to_string(id), "9");
    (void)(*client)->RemoveContainer("kelpo-" + std::to_string(id), true, true);
  }
}

TEST_P(Crash, AgentBuildsAreKilledAndAnAgentsLaterReportStands) {
  if (!site.Begin({.engine = GetParam(), .agent_secret = kSecret})) return;
  ASSERT_TRUE(site.Activate(kName));
  const Json push = PushPayload(kName);
  site.gh.SetFile(kOwner, kName, ".kelpo.yml", HeadSha(push), kYaml);
  ASSERT_EQ(site.Deliver(kName, push).status, 200) << site.kelpo->Output();

  // An agent takes the first build and reports it running; the second waits in the queue.
  const std::string q = std::string("?token=") + kSecret;
  auto taken = site.kelpo->Do("POST", "/api/queue/pull" + q);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->status, 200);
  const std::string push_path = "/api/queue/push/" + Site::FullName(kName);
  const std::string json = "Content-Type: application/json\r\n";
  const int64_t now = std::time(nullptr);
  ASSERT_EQ(site.kelpo
                ->Do("POST", push_path + q, json,
                     Json{{"number", 1}, {"status", "running"}, {"started_at", now}}.dump())
                ->status,
            200);
  ASSERT_EQ(site.kelpo
                ->Do("POST", push_path + "/1" + q, json,
                     Json{{"number", 1}, {"status", "running"}, {"started_at", now}}.dump())
                ->status,
            200);
  ASSERT_EQ(site.Deliver(kName, push).status, 200) << site.kelpo->Output();

  ASSERT_TRUE(site.kelpo->Restart());

  ExpectKilled(Build(1));
  ExpectKilled(Build(2));

  // The agent was still running the first build: what it reports next is what the build shows.
  ASSERT_EQ(site.kelpo
                ->Do("POST", push_path + q, json,
                     Json{{"number", 1},
                          {"status", "success"},
                          {"started_at", now},
                          {"finished_at", now + 1}}
                         .dump())
                ->status,
            200);
  EXPECT_EQ(Build(1).value("status", ""), "success");
  EXPECT_EQ(Build(2).value("status", ""), "killed");
}

INSTANTIATE_TEST_SUITE_P(Engines, Crash, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         platform::sql::testing::EngineParamName);

}  // namespace
}  // namespace kelpo::e2e
