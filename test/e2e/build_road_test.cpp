// The build road of the real binary: sign in through the OAuth flow of the fake GitHub,
// activate a private repository (hook and deploy key at the fake), deliver GitHub's real push
// payload to the installed hook address, and follow the build through the embedded runner on
// the test Docker Engine to its stored jobs and logs, its commit statuses and the removal of
// its containers; then the deliveries the hook endpoint refuses. On SQLite and PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/sql.h"
#include "server/session/session.h"
#include "test/docker_engine/engine.h"
#include "test/e2e/harness.h"
#include "types/types.h"

namespace kelpo::e2e {
namespace {

using fakes::github::FakeGitHub;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A log's lines, without their line breaks.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
namespace sql = platform::sql;

// push.json names this repository, so it is the one activated.
constexpr const char* kOwner = "Codertocat";
constexpr const char* kName = "Hello-World";
constexpr const char* kFullName = "Codertocat/Hello-World";
constexpr const char* kRepoPath = "/api/repos/Codertocat/Hello-World";
constexpr const char* kGitHubToken = "gh-octocat";

// Three jobs steered through the test image's KELPO_TEST directives: the second one fails.
constexpr const char* kMatrixYaml =
    "build:\n"
    "  image: golang:1.4\n"
    "  commands:\n"
    "    - go test\n"
    "matrix:\n"
    "  KELPO_TEST:\n"
    "    - out=job-one-says-hello\n"
    "    - stderr=job-two-complains exit=3\n"
    "    - out=job-three-still-runs\n";

Json Testdata(const std::string& name) {
  std::ifstream in(KELPO_SOURCE_DIR "/test/testdata/github/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return Json::parse(s.str(), nullptr, false);
}

Json ParseBody(const Response& res) { return Json::parse(res.body, nullptr, false); }

template <class F>
bool Eventually(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Containers are named after job identifiers on the one shared engine, and every fresh
// database numbers its jobs from 1: start this server's identifiers where no other test
// process's are.
Status RaiseJobIDs(const Kelpo& kelpo, Engine engine, int64_t base) {
  const std::string& address = kelpo.DatabaseAddress();
  const bool lite = engine == Engine::SQLite;
  auto db = sql::DB::Open(lite ? "sqlite3" : "postgres",
                          lite ? address.substr(std::string("sqlite3://").size()) : address);
  if (!db) return Fail(db.error());
  if (lite) {
    if (auto r = (*db)->Exec("DELETE FROM sqlite_sequence WHERE name = 'jobs'"); !r) {
      return Fail(r.error());
    }
    if (auto r = (*db)->Exec("INSERT INTO sqlite_sequence (name, seq) VALUES ('jobs', ?)",
                             {sql::Value(base)});
        !r) {
      return Fail(r.error());
    }
    return {};
  }
  if (auto r = (*db)->Query("SELECT setval(pg_get_serial_sequence('jobs', 'job_id'), $1)",
                            {sql::Value(base)});
      !r) {
    return Fail(r.error());
  }
  return {};
}

// A hook token as activation signs it: kind "h", the full name as label, no login, time 0.
std::string HookToken(const std::string& label, const std::string& secret = kSessionSecret) {
  types::Token t;
  t.Kind = types::TokenHook;
  t.Label = label;
  auto text = server::session::New(secret)->GenerateToken(t);
  return text ? *text : std::string();
}

class BuildRoad : public ::testing::TestWithParam<Engine> {
 protected:
  // Starts the server, raises its job identifiers, signs octocat in and activates the
  // repository as a private one.
  void Begin(Options options = {}) {
    options.engine = GetParam();
    auto started = Kelpo::Start(gh, options);
    if (::testing::Test::IsSkipped()) return;
    ASSERT_TRUE(started) << started.error().Message();
    kelpo = std::move(*started);
    job_base = kelpo::testing::UniqueJobID();
    auto raised = RaiseJobIDs(*kelpo, GetParam(), job_base);
    ASSERT_TRUE(raised) << raised.error().Message();

    gh.AddAccount(kGitHubToken, FakeGitHub::Testdata("get-user.json"),
                  FakeGitHub::Testdata("get-user-emails.json"));
    auto token = kelpo->SignIn(kGitHubToken);
    ASSERT_TRUE(token) << token.error().Message() << "\n" << kelpo->Output();
    session = *token;
    Response me = Call("GET", "/api/user");
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(ParseBody(me)["login"], "octocat");
    EXPECT_EQ(ParseBody(me)["admin"], true) << "the first user becomes the administrator";

    Json record = FakeGitHub::Testdata("get-repo.json");
    record["name"] = kName;
    record["full_name"] = kFullName;
    record["owner"]["login"] = kOwner;
    record["private"] = true;  // private: the deploy key is installed too
    gh.AddRepo(kOwner, kName, record);
    gh.SetPermissions(kGitHubToken, kOwner, kName,
                      Json{{"pull", true}, {"push", true}, {"admin", true}});

    Response activated = Call("POST", kRepoPath);
    ASSERT_EQ(activated.status, 200) << kelpo->Output();
    Json repo = ParseBody(activated);
    EXPECT_EQ(repo["full_name"], kFullName);
    EXPECT_EQ(repo["private"], true);
    EXPECT_EQ(repo["self_url"], kelpo->URL() + "/" + kFullName);

    Json hooks = gh.Hooks(kOwner, kName);
    ASSERT_EQ(hooks.size(), 1u) << hooks.dump();
    hook_url = hooks[0]["config"]["url"].get<std::string>();
    EXPECT_EQ(hook_url, kelpo->URL() + "/api/hook?access_token=" + HookToken(kFullName));
    EXPECT_EQ(hooks[0]["config"]["content_type"], "form");
    EXPECT_EQ(hooks[0]["events"], Json::array({"push", "pull_request"}));

    Json keys = gh.Keys(kOwner, kName);
    ASSERT_EQ(keys.size(), 1u) << keys.dump();
    EXPECT_EQ(keys[0]["title"], "kelpo@127.0.0.1:" + std::to_string(kelpo->Port()));
    const std::string key = keys[0]["key"].get<std::string>();
    EXPECT_TRUE(key.starts_with("ssh-rsa ")) << key;
    // The key at GitHub is the repository's own public key, and no answer holds the private one.
    Response read = Call("GET", kRepoPath);
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(ParseBody(read)["keypair"]["public"], key);
    EXPECT_THAT(read.body, Not(HasSubstr("PRIVATE KEY")));
    EXPECT_THAT(activated.body, Not(HasSubstr("PRIVATE KEY")));
  }

  Response Call(const std::string& method, const std::string& target,
                const std::string& body = {}) {
    std::string headers = "Authorization: Bearer " + session + "\r\n";
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    auto res = kelpo->Do(method, target, headers, body);
    EXPECT_TRUE(res) << (res ? "" : res.error().Message());
    return res ? *res : Response{};
  }

  // Posts a delivery the way GitHub does, to the given hook address.
  Response Deliver(const std::string& url, const Json& payload, const std::string& event = "push") {
    auto res = Kelpo::Fetch("POST", url,
                            "X-GitHub-Event: " + event +
                                "\r\nX-GitHub-Delivery: 72d3162e-cc78-11e3-81ab-4c9367dc0958"
                                "\r\nUser-Agent: GitHub-Hookshot/044aadd"
                                "\r\nContent-Type: application/json\r\n",
                            payload.dump());
    EXPECT_TRUE(res) << (res ? "" : res.error().Message());
    return res ? *res : Response{};
  }
  Response Deliver(const Json& payload) { return Deliver(hook_url, payload); }

  std::string HookURLWith(const std::string& token) const {
    return kelpo->URL() + "/api/hook?access_token=" + token;
  }

  // The repository's builds as the API lists them (null: none).
  size_t BuildCount() {
    Response res = Call("GET", std::string(kRepoPath) + "/builds");
    EXPECT_EQ(res.status, 200);
    Json list = ParseBody(res);
    EXPECT_TRUE(list.is_null() || list.is_array()) << res.body;
    return list.is_array() ? list.size() : 0;
  }

  FakeGitHub gh;
  std::unique_ptr<Kelpo> kelpo;
  int64_t job_base = 0;
  std::string session;
  std::string hook_url;
};

TEST_P(BuildRoad, PushIsBuiltReportedLoggedAndCleanedUp) {
  KELPO_NEED_DOCKER(docker);
  // The server's runner reads the engine's address from DOCKER_HOST; the child inherits it.
  setenv("DOCKER_HOST", docker.c_str(), 1);
  Begin();
  if (IsSkipped() || HasFatalFailure()) return;

  const Json push = Testdata("push.json");
  ASSERT_TRUE(push.is_object());
  const std::string sha = push["head_commit"]["id"].get<std::string>();
  gh.SetFile(kOwner, kName, ".kelpo.yml", sha, kMatrixYaml);

  // The delivery: answered at once with the stored pending build and its jobs.
  Response res = Deliver(push);
  ASSERT_EQ(res.status, 200) << kelpo->Output();
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  Json build = ParseBody(res);
  ASSERT_TRUE(build.is_object()) << res.body;
  EXPECT_EQ(build["number"], 1);
  EXPECT_EQ(build["status"], "pending");
  EXPECT_EQ(build["head_commit"]["sha"], sha);
  EXPECT_EQ(build["head_commit"]["branch"], "master");
  const std::vector<std::string> directives = {
      "out=job-one-says-hello", "stderr=job-two-complains exit=3", "out=job-three-still-runs"};
  ASSERT_EQ(build["jobs"].size(), directives.size()) << res.body;
  std::vector<int64_t> job_ids;
  for (size_t i = 0; i < directives.size(); ++i) {
    SCOPED_TRACE("job " + std::to_string(i + 1));
    const Json& job = build["jobs"][i];
    EXPECT_EQ(job["number"], i + 1);
    EXPECT_EQ(job["status"], "pending");
    EXPECT_EQ(job["environment"], Json({{"KELPO_TEST", directives[i]}}));
    job_ids.push_back(job["id"].get<int64_t>());
    EXPECT_GT(job_ids.back(), job_base) << "the identifiers start above the raised sequence";
  }

  // The same build and jobs, stored: read from the test through the server's database.
  auto store = kelpo->OpenStore();
  ASSERT_TRUE(store) << store.error().Message();
  auto repo = (*store)->RepoName(kOwner, kName);
  ASSERT_TRUE(repo) << repo.error().Message();
  auto stored = (*store)->BuildNumber(*repo, 1);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ((*stored)->ID, build["ID"].get<int64_t>());
  EXPECT_EQ((*stored)->Commit->Sha, sha);
  auto stored_jobs = (*store)->JobList(*stored);
  ASSERT_TRUE(stored_jobs) << stored_jobs.error().Message();
  ASSERT_EQ(stored_jobs->size(), directives.size());
  for (size_t i = 0; i < directives.size(); ++i) {
    EXPECT_EQ((*stored_jobs)[i]->ID, job_ids[i]);
    ASSERT_TRUE((*stored_jobs)[i]->Environment);
    EXPECT_EQ((*stored_jobs)[i]->Environment->at("KELPO_TEST"), directives[i]);
  }

  // The runner takes it through the engine to its final state.
  const std::string build_path = std::string(kRepoPath) + "/builds/1";
  Json final_build;
  bool finished = Eventually(
      [&] {
        Response r = Call("GET", build_path);
        if (r.status != 200) return false;
        final_build = ParseBody(r);
        const std::string status = final_build.value("status", "");
        return status != "pending" && status != "running";
      },
      120s);
  ASSERT_TRUE(finished) << final_build.dump() << "\n" << kelpo->Output();
  EXPECT_EQ(final_build["status"], "failure") << final_build.dump();
  const std::vector<std::pair<std::string, int>> outcomes = {
      {"success", 0}, {"failure", 3}, {"success", 0}};
  ASSERT_EQ(final_build["jobs"].size(), outcomes.size()) << final_build.dump();
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE("job " + std::to_string(i + 1));
    const Json& job = final_build["jobs"][i];
    EXPECT_EQ(job["id"], job_ids[i]);
    EXPECT_EQ(job["status"], outcomes[i].first);
    EXPECT_EQ(job["exit_code"], outcomes[i].second);
    EXPECT_GT(job["started_at"].get<int64_t>(), 0);
    EXPECT_GE(job["finished_at"].get<int64_t>(), job["started_at"].get<int64_t>());
  }
  EXPECT_GT(final_build["started_at"].get<int64_t>(), 0);

  // Commit statuses at the fake: pending from the hook, pending when the run starts, then the
  // outcome, all on the pushed commit and linking to the build's page.
  Json statuses;
  bool reported = Eventually(
      [&] {
        statuses = gh.Statuses(kOwner, kName);
        return !statuses.empty() && statuses.back()["body"]["state"] != "pending";
      },
      20s);
  ASSERT_TRUE(reported) << statuses.dump();
  const std::vector<std::pair<std::string, std::string>> expected_statuses = {
      {"pending", "this build is pending"},
      {"pending", "this build is pending"},
      {"failure", "the build failed"}};
  ASSERT_EQ(statuses.size(), expected_statuses.size()) << statuses.dump();
  for (size_t i = 0; i < expected_statuses.size(); ++i) {
    SCOPED_TRACE("status " + std::to_string(i + 1));
    EXPECT_EQ(statuses[i]["sha"], sha);
    const Json& body = statuses[i]["body"];
    EXPECT_EQ(body["state"], expected_statuses[i].first);
    EXPECT_EQ(body["description"], expected_statuses[i].second);
    EXPECT_EQ(body["target_url"], kelpo->URL() + "/" + kFullName + "/1");
    EXPECT_EQ(body["context"], "Kelpo");
  }

  // Every job's log: the container's standard output and error, per job.
  const std::vector<std::pair<std::string, std::string>> log_lines = {
      {"job-one-says-hello", "kelpo-build: exiting with 0"},
      {"job-two-complains", "kelpo-build: exiting with 3"},
      {"job-three-still-runs", "kelpo-build: exiting with 0"}};
  for (size_t i = 0; i < log_lines.size(); ++i) {
    SCOPED_TRACE("log of job " + std::to_string(i + 1));
    Response log = Call("GET", std::string(kRepoPath) + "/logs/1/" + std::to_string(i + 1));
    ASSERT_EQ(log.status, 200);
    EXPECT_THAT(log.body, HasSubstr("kelpo-build: mode: --build --clone --publish --deploy"));
    // Each payload names every job's directives: the printed line stands alone. (Standard
    // error's line may come before standard output's: the engine reads the two apart.)
    const auto lines = linesOf(log.body);
    EXPECT_THAT(lines, Contains(log_lines[i].first));
    EXPECT_THAT(log.body, HasSubstr(log_lines[i].second));
    for (size_t j = 0; j < log_lines.size(); ++j) {
      if (j != i) {
        EXPECT_THAT(lines, Not(Contains(log_lines[j].first)));
      }
    }
  }
  // The same bytes as stored under the job log path.
  auto blob = (*store)->GetBlob("/logs/" + std::string(kFullName) + "/1/2");
  ASSERT_TRUE(blob) << blob.error().Message();
  EXPECT_THAT(linesOf(*blob), Contains("job-two-complains"));

  // Every container of the build (the three build containers and the notification one, whose
  // command carries the first job's payload) is gone from the engine.
  std::string leftovers;
  bool gone = Eventually(
      [&] {
        Json all = Json::parse(kelpo::testing::ContainersJSON(docker), nullptr, false);
        if (!all.is_array()) {
          leftovers = "the engine's container list could not be read";
          return false;
        }
        leftovers.clear();
        for (const auto& c : all) {
          const std::string names = c.value("Names", Json::array()).dump();
          const std::string command = c.value("Command", "");
          for (int64_t id : job_ids) {
            const std::string n = std::to_string(id);
            if (names.find("\"/kelpo-" + n + "\"") != std::string::npos ||
                command.find("\"id\":" + n + ",") != std::string::npos) {
              leftovers += names + " " + c.value("Status", "") + "\n";
              break;
            }
          }
        }
        return leftovers.empty();
      },
      30s);
  EXPECT_TRUE(gone) << leftovers;
}

TEST_P(BuildRoad, RefusedDeliveriesStoreNothing) {
  // Builds wait for remote agents here, so the one accepted delivery at the end starts no
  // container that would outlive the server.
  Begin(Options{.agent_secret = "e2e-agent-secret"});
  if (IsSkipped() || HasFatalFailure()) return;
  Json push = Testdata("push.json");
  ASSERT_TRUE(push.is_object());
  const std::string sha = push["head_commit"]["id"].get<std::string>();
  gh.SetFile(kOwner, kName, ".kelpo.yml", sha, kMatrixYaml);

  // Only a hook token signed for this very repository lets a delivery in.
  struct TokenCase {
    std::string name, token;
  } tokens[] = {
      {"no token", ""},
      {"session token labelled with the repository", kelpo->Token("octocat", "s", kFullName)},
      {"personal token labelled with the repository", kelpo->Token("octocat", "u", kFullName)},
      {"hook token of another repository", HookToken("Codertocat/Spoon-Knife")},
      {"hook token with the name in other letters", HookToken("codertocat/hello-world")},
      {"hook token signed with another secret", HookToken(kFullName, "not-the-secret")},
  };
  for (const auto& c : tokens) {
    SCOPED_TRACE(c.name);
    Response res = Deliver(
        kelpo->URL() + "/api/hook" + (c.token.empty() ? "" : "?access_token=" + c.token), push);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "");
  }
  EXPECT_TRUE(kelpo->WaitForOutput("invalid token sent with hook."));

  // A delivery of another event kind is answered and ignored.
  Response ping = Deliver(hook_url, Testdata("ping.json"), "ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "");

  // The skip marker, anywhere in the head commit's message.
  Json skipped = push;
  skipped["head_commit"]["message"] = "Update README [CI SKIP] for now";
  skipped["commits"][0]["message"] = skipped["head_commit"]["message"];
  Response skip = Deliver(skipped);
  EXPECT_EQ(skip.status, 204);
  EXPECT_EQ(skip.body, "");
  EXPECT_TRUE(kelpo->WaitForOutput(std::string("ignoring hook. [ci skip] found for ") + kFullName));

  // A repository that was never activated, with a token that is right for it.
  Json other = push;
  other["repository"]["name"] = "Spoon-Knife";
  other["repository"]["full_name"] = "Codertocat/Spoon-Knife";
  Response unknown = Deliver(HookURLWith(HookToken("Codertocat/Spoon-Knife")), other);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
  EXPECT_TRUE(kelpo->WaitForOutput("failure to find repo Codertocat/Spoon-Knife from hook. "));

  // Push hooks switched off: the pull-request switch stays on.
  Response patched = Call("PATCH", kRepoPath, R"({"hooks": {"push": false}})");
  ASSERT_EQ(patched.status, 200);
  EXPECT_EQ(ParseBody(patched)["hooks"]["push"], false);
  EXPECT_EQ(ParseBody(patched)["hooks"]["pull_request"], true);
  Response disabled = Deliver(push);
  EXPECT_EQ(disabled.status, 204);
  EXPECT_EQ(disabled.body, "");
  EXPECT_TRUE(
      kelpo->WaitForOutput(std::string("ignoring hook. repo ") + kFullName + " is disabled."));

  // None of them got as far as the configuration, a build or a commit status.
  EXPECT_EQ(BuildCount(), 0u);
  EXPECT_TRUE(gh.Statuses(kOwner, kName).empty()) << gh.Statuses(kOwner, kName).dump();
  for (const auto& r : gh.Requests()) {
    EXPECT_THAT(r.api_path, Not(HasSubstr("/contents/"))) << r.method << " " << r.path;
  }

  // The same delivery with push hooks back on is built: the refusals above were no accident.
  ASSERT_EQ(Call("PATCH", kRepoPath, R"({"hooks": {"push": true}})").status, 200);
  Response built = Deliver(push);
  EXPECT_EQ(built.status, 200) << kelpo->Output();
  EXPECT_EQ(ParseBody(built)["number"], 1);
  EXPECT_EQ(BuildCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, BuildRoad, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         platform::sql::testing::EngineParamName);

}  // namespace
}  // namespace kelpo::e2e
