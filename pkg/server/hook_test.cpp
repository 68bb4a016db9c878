/*
 * Delivers GitHub payloads to POST /api/hook on a running server and checks what each one leaves
 * behind: the HTTP answer, the stored build, the commit status at the fake GitHub and the work in
 * the queue. A typical test loads a payload file, edits it if needed, registers a configuration
 * for the commit the payload names, and delivers it with a signed hook token. The configuration is
 * found by commit id, so it has to be in place before the delivery. Refusals are checked from both
 * sides: the status code says what the sender sees, while counts and log lines show that nothing
 * was built and why.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "platform/net/values.h"
#include "server/handlers_fixture_test.h"

namespace kelpo::server::testing {
namespace {

// A file that cannot be opened gives an empty string, because the stream state is not checked
// here; the parse in Payload then throws and the test fails there.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses the file anew on each call, so a test can edit fields of its payload without affecting
// another one.
Json Payload(const std::string& name) {
  return Json::parse(ReadFile(KELPO_SOURCE_DIR "/test/testdata/github/" + name));
}

// The repository named by the payload files. SetUp registers it both in the database and at the
// fake, and a hook token is accepted only if its label equals kFullName letter for letter.
constexpr const char* kOwner = "Codertocat";
constexpr const char* kName = "Hello-World";
constexpr const char* kFullName = "Codertocat/Hello-World";

// No matrix and no parameters: this gives exactly one job with an empty environment, and the text
// reaches the queue unchanged.
constexpr const char* kPlainYaml =
    "build:\n"
    "  image: golang:1.4\n"
    "  commands:\n"
    "    - go test\n";

// One axis with three values, so three jobs, each with its own GO in the environment.
constexpr const char* kMatrixYaml =
    "build:\n"
    "  image: golang:$$GO\n"
    "matrix:\n"
    "  GO:\n"
    "    - 1.3\n"
    "    - 1.4\n"
    "    - 1.5\n";

// Serves two purposes: the branch condition decides which pull requests are built, and $$HEROKU is
// a placeholder that a stored repository parameter can fill.
constexpr const char* kMasterOnlyYaml =
    "when:\n"
    "  branch: master\n"
    "build:\n"
    "  image: golang:1.4\n"
    "deploy:\n"
    "  heroku:\n"
    "    token: $$HEROKU\n";

class HookTest : public HandlerTest {
 protected:
  // The base set-up runs first because the helpers used below depend on it. If it is not ready,
  // owner and repo stay null, which is why the tests begin with KELPO_REQUIRE_READY before
  // touching either.
  void SetUp() override {
    HandlerTest::SetUp();
    if (!Ready()) return;
    owner = AddUser("octocat");
    repo = AddRepo(kOwner, kName, owner->ID);
    Json record = FakeGitHub::Testdata("get-repo.json");
    // Overwritten so that the fake's record agrees with the full name used in the payloads and
    // token labels.
    record["full_name"] = kFullName;
    gh.AddRepo(kOwner, kName, record);
  }

  // The defaults give a valid hook token; other kinds and logins let the refusal tests sign tokens
  // that are genuine but of the wrong sort. A signing failure is recorded as a test failure and
  // returns "", which Deliver sends as no token at all.
  std::string HookToken(const std::string& label, const std::string& kind = types::TokenHook,
                        const std::string& login = "") {
    types::Token t;
    t.Kind = kind;
    t.Label = label;
    t.Login = login;
    auto text = sessions->GenerateToken(t);
    EXPECT_TRUE(text);
    return text ? *text : "";
  }

  // Delivers a payload as GitHub does (JSON body) with the given token in the address.
  http::testing::Response Deliver(const std::string& event, const Json& payload,
                                  const std::string& token) {
    std::string target = "/api/hook";
    // An empty token leaves the parameter out altogether instead of sending it with an empty
    // value.
    if (!token.empty()) target += "?access_token=" + token;
    return Do("POST", target, "X-GitHub-Event: " + event + "\r\nContent-Type: application/json\r\n",
              payload.dump());
  }
  // Signs for kFullName whatever the payload says, so a payload edited to name another repository
  // needs the overload that takes a token.
  http::testing::Response Deliver(const std::string& event, const Json& payload) {
    return Deliver(event, payload, HookToken(kFullName));
  }

  // Registers the configuration under the commit that will be built: the head commit of the pull
  // request, or the head commit of the push. Changing only a branch name in the payload afterwards
  // keeps the file reachable, since the commit id stays the same.
  void SetScript(const Json& payload, const std::string& yaml) {
    std::string sha = payload.contains("pull_request")
                          ? payload["pull_request"]["head"]["sha"].get<std::string>()
                          : payload["head_commit"]["id"].get<std::string>();
    gh.SetFile(kOwner, kName, ".kelpo.yml", sha, yaml);
  }

  // Works on the stored row and writes both switches each time, so a call replaces the earlier
  // setting completely. A failed ASSERT ends only this helper; the calling test goes on with its
  // failure recorded.
  void SetHooks(bool push, bool pull_request) {
    auto stored = ReadRepo(kOwner, kName);
    ASSERT_TRUE(stored);
    stored->Hooks->Push = push;
    stored->Hooks->PullRequest = pull_request;
    ASSERT_TRUE(db->SetRepo(stored));
  }

  // A failed read gives -1, so it cannot pass for "no builds" in a test that expects 0. The list
  // is capped at 100, far above what these tests create.
  int64_t BuildCount() {
    auto list = db->BuildList(repo, 100, 0);
    return list ? static_cast<int64_t>(list->size()) : -1;
  }

  std::shared_ptr<types::User> owner;
  // The repository as AddRepo returned it. SetHooks changes the stored row, not this object.
  std::shared_ptr<types::Repo> repo;
};

TEST_P(HookTest, PushIsStoredAnsweredReportedAndQueued) {
  KELPO_REQUIRE_READY();
  Json push = Payload("push.json");
  SetScript(push, kPlainYaml);
  // Set before the delivery, because both lists are expected back in the queued work as Env and
  // Plugins.
  cfg->Environment = {"GOPATH=/go"};
  cfg->Plugins = {"plugins/*"};

  auto res = Deliver("push", push);
  ASSERT_EQ(res.status, 200) << logs->All();
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  Json body = ParseBody(res);
  ASSERT_TRUE(body.is_object()) << res.body;
  EXPECT_EQ(body["number"], 1);
  EXPECT_EQ(body["status"], "pending");
  EXPECT_EQ(body["head_commit"]["sha"], push["head_commit"]["id"]);
  EXPECT_EQ(body["head_commit"]["branch"], "master");
  // Holds for an explicit null as well as for an absent key, since indexing a mutable JSON object
  // with an unknown key yields null.
  EXPECT_EQ(body["pull_request"], nullptr);
  ASSERT_EQ(body["jobs"].size(), 1u);
  EXPECT_EQ(body["jobs"][0]["number"], 1);
  EXPECT_EQ(body["jobs"][0]["status"], "pending");
  EXPECT_NE(body["jobs"][0]["id"], 0);
  EXPECT_EQ(body["jobs"][0]["environment"], Json::object());

  // Read back from the database, so that the answer is compared with what was really stored; the
  // two must share one id.
  auto stored = db->BuildNumber(repo, 1);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)->Status, "pending");
  EXPECT_EQ((*stored)->ID, body["ID"].get<int64_t>());
  auto jobs = db->JobList(*stored);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);

  // The pending status went to the head commit.
  Json statuses = gh.Statuses(kOwner, kName);
  // Exactly one: a delivery reports the build once, not once per job.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["sha"], push["head_commit"]["id"]);
  EXPECT_EQ(statuses[0]["body"]["state"], "pending");

  // The work carries the owner's account, the build with its jobs and the configuration.
  auto items = queue->Items();
  ASSERT_EQ(items.size(), 1u);
  const auto& work = *items[0];
  ASSERT_TRUE(work.User && work.Repo && work.Build && work.Keys && work.Netrc);
  EXPECT_EQ(work.User->Login, "octocat");
  EXPECT_EQ(work.Repo->FullName, kFullName);
  EXPECT_EQ(work.Build->Number, 1);
  ASSERT_EQ(work.Build->Jobs.size(), 1u);
  // A job id other than 0 means the jobs were stored before the work was queued, so whoever takes
  // the work can refer to them.
  EXPECT_NE(work.Build->Jobs[0]->ID, 0);
  EXPECT_EQ(work.Keys->Public, repo->Keys->Public);
  // The owner's token travels in the login field, with a fixed word as password.
  EXPECT_EQ(work.Netrc->Login, owner->Token);
  EXPECT_EQ(work.Netrc->Password, "x-oauth-basic");
  EXPECT_EQ(work.Yaml, kPlainYaml);
  EXPECT_EQ(work.Env, std::vector<std::string>{"GOPATH=/go"});
  EXPECT_EQ(work.Plugins, std::vector<std::string>{"plugins/*"});
}

// GitHub can also send the JSON as the form field "payload". The token stays in the address, so
// only the decoding of the body differs from the other tests.
TEST_P(HookTest, FormEncodedDeliveryIsBuilt) {
  KELPO_REQUIRE_READY();
  Json push = Payload("push.json");
  SetScript(push, kPlainYaml);
  platform::net::Values form;
  form.Add("payload", push.dump());
  auto res = Do("POST", "/api/hook?access_token=" + HookToken(kFullName),
                "X-GitHub-Event: push\r\nContent-Type: application/x-www-form-urlencoded\r\n",
                form.Encode(platform::net::KeyOrder::AsAdded));
  ASSERT_EQ(res.status, 200) << logs->All();
  EXPECT_EQ(ParseBody(res)["number"], 1);
}

// No configuration is registered here, and a delivery that went on to fetch one would be answered
// 404. The 200 with an empty body therefore shows that the handler stopped before that step.
TEST_P(HookTest, OtherEventsAreAnsweredWithoutABuild) {
  KELPO_REQUIRE_READY();
  auto res = Deliver("ping", Payload("ping.json"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(BuildCount(), 0);
  // A closed pull request is not built either.
  res = Deliver("pull_request", Payload("pull_request-closed.json"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(BuildCount(), 0);
  EXPECT_TRUE(queue->Items().empty());
}

// The token is valid and the event is one that is built, which leaves the broken body as the only
// reason for the refusal.
TEST_P(HookTest, UndecodablePayloadIs400) {
  KELPO_REQUIRE_READY();
  auto res = Do("POST", "/api/hook?access_token=" + HookToken(kFullName),
                "X-GitHub-Event: push\r\nContent-Type: application/json\r\n", "{not json");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "");
  EXPECT_TRUE(logs->Contains("failure to parse hook. ")) << logs->All();
}

TEST_P(HookTest, HookWithoutRepositoryIs400) {
  KELPO_REQUIRE_READY();
  // Replaces the payload decoding with one that succeeds but yields a commit and no repository.
  // The delivered payload is a good one, so the 400 comes from the check on the decoded hook and
  // not from a parse error.
  remote->SetHook([](const http::Request&) -> Result<std::shared_ptr<types::Hook>> {
    auto hook = std::make_shared<types::Hook>();
    hook->Commit = std::make_shared<types::Commit>();
    return hook;
  });
  auto res = Deliver("push", Payload("push.json"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "");
  EXPECT_TRUE(logs->Has(spdlog::level::err, "failure to ascertain repo from hook.")) << logs->All();
  EXPECT_EQ(BuildCount(), 0);
}

TEST_P(HookTest, OnlyAHookTokenForThisRepositoryLetsADeliveryIn) {
  KELPO_REQUIRE_READY();
  Json push = Payload("push.json");
  // With the configuration in place, a delivery wrongly let in would be built and show up in the
  // counts below.
  SetScript(push, kPlainYaml);
  // The personal and session tokens are properly signed and carry the right label, so only their
  // kind can get them refused. The last two are of the right kind and fail on the label alone, one
  // of them by letter case only.
  struct Case {
    const char* what;
    std::string token;
  } cases[] = {
      {"no token", ""},
      {"garbage", "not.a.token"},
      {"personal token with the repository as label",
       HookToken(kFullName, types::TokenUser, "octocat")},
      {"session token with the repository as label",
       HookToken(kFullName, types::TokenSess, "octocat")},
      {"hook token of another repository", HookToken("Codertocat/Other")},
      {"hook token differing in letter case", HookToken("codertocat/hello-world")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto res = Deliver("push", push, tc.token);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "");
  }
  EXPECT_TRUE(logs->Has(spdlog::level::err, "invalid token sent with hook.")) << logs->All();
  // Checked once after the loop, which covers all six cases: a single build or status from one of
  // them would fail here.
  EXPECT_EQ(BuildCount(), 0);
  EXPECT_TRUE(gh.Statuses(kOwner, kName).empty());

  // A session token in the header does not stand in for the hook token either.
  auto res =
      Do("POST", "/api/hook",
         AuthHeader("octocat") + "X-GitHub-Event: push\r\nContent-Type: application/json\r\n",
         push.dump());
  EXPECT_EQ(res.status, 403);
}

// The two deliveries differ only in the commit message. The upper-case marker, found in the middle
// of the text, gives 204 and no build; the lower-case spelling gives 200 and the first build.
TEST_P(HookTest, SkipMarkerIsCaseSensitive) {
  KELPO_REQUIRE_READY();
  Json push = Payload("push.json");
  SetScript(push, kPlainYaml);
  push["head_commit"]["message"] = "fix the docs [CI SKIP] please";
  auto res = Deliver("push", push);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(BuildCount(), 0);
  EXPECT_TRUE(
      logs->Has(spdlog::level::info, "ignoring hook. [ci skip] found for Codertocat/Hello-World"))
      << logs->All();

  push["head_commit"]["message"] = "fix the docs [ci skip]";
  res = Deliver("push", push);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(BuildCount(), 1);
}

TEST_P(HookTest, UnregisteredRepositoryIs404) {
  KELPO_REQUIRE_READY();
  Json push = Payload("push.json");
  push["repository"]["name"] = "Unknown";
  push["repository"]["full_name"] = "Codertocat/Unknown";
  // The token is labelled with the unknown name as well, so the label cannot cause a 403 and the
  // 404 speaks for the repository lookup.
  auto res = Deliver("push", push, HookToken("Codertocat/Unknown"));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "");
  EXPECT_TRUE(logs->Contains("failure to find repo Codertocat/Unknown from hook. ")) << logs->All();
}

TEST_P(HookTest, RepositoryWithoutOwnerIs204) {
  KELPO_REQUIRE_READY();
  // An owner id of 0 stands for a repository that nobody owns; it is ignored with a warning rather
  // than treated as an error.
  AddRepo(kOwner, "Orphan", 0);
  Json push = Payload("push.json");
  push["repository"]["name"] = "Orphan";
  push["repository"]["full_name"] = "Codertocat/Orphan";
  auto res = Deliver("push", push, HookToken("Codertocat/Orphan"));
  EXPECT_EQ(res.status, 204);
  EXPECT_TRUE(logs->Has(spdlog::level::warn, "ignoring hook. repo Codertocat/Orphan has no owner."))
      << logs->All();
}

TEST_P(HookTest, MissingOwnerAccountIs500) {
  KELPO_REQUIRE_READY();
  // An id that no account has. Unlike the 0 of the previous test it names an owner, so failing to
  // find that account is a server error and gives 500 instead of 204.
  AddRepo(kOwner, "Lost", owner->ID + 1000);
  Json push = Payload("push.json");
  push["repository"]["name"] = "Lost";
  push["repository"]["full_name"] = "Codertocat/Lost";
  auto res = Deliver("push", push, HookToken("Codertocat/Lost"));
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(logs->Contains("failure to find repo owner Codertocat/Lost. ")) << logs->All();
}

TEST_P(HookTest, SwitchesArePerHookKind) {
  KELPO_REQUIRE_READY();
  Json push = Payload("push.json");
  Json pull = Payload("pull_request-opened.json");
  // Both configurations are registered up front, so each 204 below can only come from a switch.
  SetScript(push, kPlainYaml);
  SetScript(pull, kPlainYaml);

  SetHooks(/*push=*/false, /*pull_request=*/true);
  auto res = Deliver("push", push);
  EXPECT_EQ(res.status, 204);
  EXPECT_TRUE(
      logs->Has(spdlog::level::info, "ignoring hook. repo Codertocat/Hello-World is disabled."))
      << logs->All();
  res = Deliver("pull_request", pull);
  EXPECT_EQ(res.status, 200) << logs->All();
  EXPECT_EQ(BuildCount(), 1);

  // The switches trade places. The build from the first half stays stored, so the accepted push
  // takes the count from 1 to 2.
  SetHooks(/*push=*/true, /*pull_request=*/false);
  res = Deliver("pull_request", pull);
  EXPECT_EQ(res.status, 204);
  EXPECT_TRUE(
      logs->Has(spdlog::level::warn,
                "ignoring hook. repo Codertocat/Hello-World is disabled for pull requests."))
      << logs->All();
  res = Deliver("push", push);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(BuildCount(), 2);
}

TEST_P(HookTest, PullRequestBuildCarriesThePullRequest) {
  KELPO_REQUIRE_READY();
  Json pull = Payload("pull_request-synchronize.json");
  SetScript(pull, kPlainYaml);
  auto res = Deliver("pull_request", pull);
  ASSERT_EQ(res.status, 200) << logs->All();
  Json body = ParseBody(res);
  EXPECT_EQ(body["pull_request"]["number"], 2);
  EXPECT_EQ(body["head_commit"]["branch"], "changes");
  // For pull request 2 the ref is the merge ref, while the branch is the one the request comes
  // from. The commit status goes to the head commit of the request.
  EXPECT_EQ(body["head_commit"]["ref"], "refs/pull/2/merge");
  Json statuses = gh.Statuses(kOwner, kName);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["sha"], pull["pull_request"]["head"]["sha"]);
}

TEST_P(HookTest, MatrixGivesOneJobPerCombinationInOrder) {
  KELPO_REQUIRE_READY();
  Json push = Payload("push.json");
  SetScript(push, kMatrixYaml);
  auto res = Deliver("push", push);
  ASSERT_EQ(res.status, 200) << logs->All();
  Json jobs = ParseBody(res)["jobs"];
  ASSERT_EQ(jobs.size(), 3u);
  const char* want[] = {"1.3", "1.4", "1.5"};
  // Job numbers start at 1 and follow the order of the values in the configuration: i = 0 is job 1
  // with GO=1.3, and i = 2 is job 3 with GO=1.5.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(jobs[i]["number"], i + 1);
    EXPECT_EQ(jobs[i]["environment"], Json({{"GO", want[i]}}));
  }
  auto stored = db->BuildNumber(repo, 1);
  ASSERT_TRUE(stored);
  auto list = db->JobList(*stored);
  ASSERT_TRUE(list);
  // The stored list must have the same order as the answer, so index 2 is again the job for 1.5.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[2]->Environment, (types::StringMap{{"GO", "1.5"}}));
}

TEST_P(HookTest, MissingConfigurationIs404) {
  KELPO_REQUIRE_READY();
  auto res = Deliver("push", Payload("push.json"));  // no .kelpo.yml at the fake
  EXPECT_EQ(res.status, 404);
  EXPECT_TRUE(logs->Contains("failure to get .kelpo.yml for Codertocat/Hello-World. "))
      << logs->All();
  EXPECT_EQ(BuildCount(), 0);
}

TEST_P(HookTest, BadMatrixIs404) {
  KELPO_REQUIRE_READY();
  Json push = Payload("push.json");
  // The file is found, but its matrix is a list where kMatrixYaml has named axes. The answer is
  // 404, as for a missing file, and the count shows that no half-made build is left behind.
  SetScript(push, "matrix: [1, 2]\n");
  auto res = Deliver("push", push);
  EXPECT_EQ(res.status, 404);
  EXPECT_TRUE(logs->Contains("failure to calculate matrix for Codertocat/Hello-World. "))
      << logs->All();
  EXPECT_EQ(BuildCount(), 0);
}

TEST_P(HookTest, BranchConditionFiltersPullRequestsOnly) {
  KELPO_REQUIRE_READY();
  Json pull = Payload("pull_request-opened.json");
  // The condition is matched against the branch the pull request comes from, here "feature"
  // against the pattern "master". The answer is an empty 200, not the 204 of a skipped commit.
  pull["pull_request"]["head"]["ref"] = "feature";
  SetScript(pull, kMasterOnlyYaml);
  auto res = Deliver("pull_request", pull);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_TRUE(logs->Has(spdlog::level::info,
                        "ignoring hook. yaml file excludes repo and branch "
                        "Codertocat/Hello-World feature"))
      << logs->All();
  EXPECT_EQ(BuildCount(), 0);
  EXPECT_TRUE(queue->Items().empty());
  EXPECT_TRUE(gh.Statuses(kOwner, kName).empty());

  // A push to another branch is built whatever the condition says.
  Json push = Payload("push.json");
  // The branch is the ref without its refs/heads/ prefix, hence "feature" in the answer.
  push["ref"] = "refs/heads/feature";
  SetScript(push, kMasterOnlyYaml);
  res = Deliver("push", push);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(ParseBody(res)["head_commit"]["branch"], "feature");
  EXPECT_EQ(BuildCount(), 1);

  // A pull request from a branch the pattern matches is built.
  pull["pull_request"]["head"]["ref"] = "master";
  // No new SetScript is needed: only the branch name changed, and the file is registered by commit
  // id. The count goes from 1 to 2.
  res = Deliver("pull_request", pull);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(BuildCount(), 2);
}

TEST_P(HookTest, BranchConditionAlsoFiltersRepositoriesWithParameters) {
  KELPO_REQUIRE_READY();
  auto stored = ReadRepo(kOwner, kName);
  // Stored parameters cause the configuration to be rewritten for the queue, so this checks that
  // the branch condition still applies to such repositories.
  stored->Params = types::StringMap{{"HEROKU", "s3cr3t"}};
  ASSERT_TRUE(db->SetRepo(stored));

  Json pull = Payload("pull_request-opened.json");
  // The head branch in this payload is left as it is; it does not match "master", so the pull
  // request is excluded.
  SetScript(pull, kMasterOnlyYaml);
  auto res = Deliver("pull_request", pull);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(BuildCount(), 0);

  // A push is built, and its work carries the substituted configuration: the value reaches
  // the deploy step only.
  Json push = Payload("push.json");
  SetScript(push, kMasterOnlyYaml);
  res = Deliver("push", push);
  ASSERT_EQ(res.status, 200) << logs->All();
  auto items = queue->Items();
  ASSERT_EQ(items.size(), 1u);
  // Three separate facts: the text was changed, the value is in it, and no placeholder is left
  // over.
  EXPECT_NE(items[0]->Yaml, kMasterOnlyYaml);
  EXPECT_NE(items[0]->Yaml.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(items[0]->Yaml.find("$$HEROKU"), std::string::npos);
  // Parameter values are secrets: never logged.
  EXPECT_FALSE(logs->Contains("s3cr3t"));
}

// Delivering the same commit twice gives two builds, because deliveries are not merged by commit
// id. Numbers count up within the repository.
TEST_P(HookTest, SecondBuildIsNumberTwo) {
  KELPO_REQUIRE_READY();
  Json push = Payload("push.json");
  SetScript(push, kMatrixYaml);
  ASSERT_EQ(Deliver("push", push).status, 200);
  auto res = Deliver("push", push);
  ASSERT_EQ(res.status, 200);
  Json body = ParseBody(res);
  EXPECT_EQ(body["number"], 2);
  ASSERT_EQ(body["jobs"].size(), 3u);
  for (const auto& job : body["jobs"]) EXPECT_GT(job["id"].get<int64_t>(), 0);
  // One work item per build and not per job: two builds of three jobs each make two items.
  EXPECT_EQ(queue->Items().size(), 2u);
}

TEST_P(HookTest, RefusedCommitStatusStillStoresAnswersAndQueues) {
  KELPO_REQUIRE_READY();
  Json push = Payload("push.json");
  SetScript(push, kPlainYaml);
  // Only the status call for this commit fails. Storing, answering and queueing must not depend on
  // it, so the expectations below match those of a successful delivery.
  gh.AddFailure({.method = "POST",
                 .path = "/repos/Codertocat/Hello-World/statuses/" +
                         push["head_commit"]["id"].get<std::string>(),
                 .query = "",
                 .status = 422,
                 .message = "Validation Failed"});
  auto res = Deliver("push", push);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(ParseBody(res)["number"], 1);
  EXPECT_EQ(BuildCount(), 1);
  EXPECT_EQ(queue->Items().size(), 1u);
  EXPECT_TRUE(
      logs->Has(spdlog::level::err, "error setting commit status for Codertocat/Hello-World/1"))
      << logs->All();
  // The log names the repository and build number but must not repeat GitHub's own message.
  EXPECT_FALSE(logs->Contains("Validation Failed"));
}

TEST_P(HookTest, AnswerIsSentBeforeTheCommitStatus) {
  KELPO_REQUIRE_READY();
  Json push = Payload("push.json");
  SetScript(push, kPlainYaml);
  // GitHub's status endpoint holds its answer until the delivery's answer has arrived.
  std::promise<void> answered;
  // A shared future can be copied, which lets the handler below capture it by value.
  auto answered_f = answered.get_future().share();
  gh.Handle(
      "POST",
      "/repos/Codertocat/Hello-World/statuses/" + push["head_commit"]["id"].get<std::string>(),
      [answered_f](const fakes::github::Recorded&) {
        fakes::github::Answer a;
        // The fake waits up to five seconds for the signal and answers 500 if it never comes. A
        // handler that posted the status first would be stuck here while the client gives up after
        // three seconds, so the wrong order fails the test in either place.
        a.status =
            answered_f.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? 201 : 500;
        a.body = Json::object();
        return a;
      });

  // A client driven by hand lets the test act on the answer while the handler is still busy with
  // the status call.
  http::testing::Client client(Port());
  ASSERT_TRUE(client.Connected());
  const std::string body = push.dump();
  ASSERT_TRUE(client.Send("POST /api/hook?access_token=" + HookToken(kFullName) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-GitHub-Event: push\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  auto head = client.ReadHeader(std::chrono::seconds(3));
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 200);
  std::string text;
  // The JSON answer ends with a newline, so seeing one means the body is complete although the
  // request is not over.
  while (text.find('\n') == std::string::npos) {
    auto more = client.ReadSome(std::chrono::seconds(3));
    ASSERT_TRUE(more) << more.error().Message();
    text += *more;
  }
  EXPECT_EQ(Json::parse(text, nullptr, false)["number"], 1);
  // Releases the fake's answer. It has to come before Stop, which waits for the handler and would
  // otherwise sit out the five seconds and leave an error in the log.
  answered.set_value();
  client.Close();
  server->Stop();  // waits for the handler: status posted, work published
  EXPECT_FALSE(logs->Contains("error setting commit status")) << logs->All();
  EXPECT_EQ(gh.Requests("POST", "/repos/Codertocat/Hello-World/statuses/" +
                                    push["head_commit"]["id"].get<std::string>())
                .size(),
            1u);
  EXPECT_EQ(queue->Items().size(), 1u);
}

// Covers an accepted and a refused delivery, since both paths write log lines. The owner's own
// token is checked too, because it goes into the queued work.
TEST_P(HookTest, NoTokenEverReachesTheLog) {
  KELPO_REQUIRE_READY();
  Json push = Payload("push.json");
  SetScript(push, kPlainYaml);
  std::string token = HookToken(kFullName);
  ASSERT_EQ(Deliver("push", push, token).status, 200);
  ASSERT_EQ(Deliver("push", push, HookToken("Codertocat/Other")).status, 403);
  EXPECT_FALSE(logs->Contains(token));
  EXPECT_FALSE(logs->Contains(owner->Token));
}

// Runs every HookTest case once per database engine, so the expectations above must hold for both.
INSTANTIATE_TEST_SUITE_P(Engines, HookTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sqltest::EngineParamName);

}  // namespace
}  // namespace kelpo::server::testing
