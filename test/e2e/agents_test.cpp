// Remote agents against the real binary: a test agent polling from a loopback address of its
// own takes the work of a delivered push, reports build and job states and uploads logs, and
// the server records where the agent is, stores what it reports, posts the commit statuses and
// serves the logs; a restarted build polled by another agent is followed there. Then the
// requests the agent endpoints refuse. On SQLite and PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/e2e/site.h"
// The test agent's header leaves its log server incomplete.
#include "platform/http/server.h"
#include "test/fakes/agent/fake_agent.h"

namespace kelpo::e2e {
namespace {

using fakes::agent::FakeAgent;
using ::testing::HasSubstr;

constexpr const char* kName = "Hello-World";
constexpr const char* kFullName = "Codertocat/Hello-World";
// Given to the server as agent_secret and to each agent that is to be accepted. AgentGate repeats
// the text to show that this token gains nothing at a server without a secret.
constexpr const char* kSecret = "e2e-agent-secret";

// Two jobs, one per entry of the matrix.
constexpr const char* kYaml =
    "build:\n"
    "  image: golang:1.4\n"
    "  commands:\n"
    "    - go test\n"
    "matrix:\n"
    "  GO_VERSION:\n"
    "    - \"1.4\"\n"
    "    - \"1.3\"\n";

// Gathers 6 bits per character and writes a byte as soon as 8 are there. "TWE=" brings 12 bits
// after "TW", giving "M" with 4 left over, then 10 after "E", giving "a". The last 2 bits are
// dropped at the padding.
std::string Base64Decode(const std::string& in) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : in) {
    if (c == '=') break;
    const auto at = alphabet.find(c);
    // A text instead of an error, so the caller's comparison fails and shows the reason.
    if (at == std::string::npos) return "<not base64>";
    bits = (bits << 6) | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Steps by one character, so overlapping matches count: "aaa" holds "aa" twice.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The tests run at the same time, each engine's instance beside the other, and agents serve
// logs on the fixed port 1999: every test that serves logs has addresses of its own.
struct Addresses {
  std::string first, second;
};
Addresses AgentAddresses(Engine engine, int test) {
  const int base = 2 + 4 * test + (engine == Engine::SQLite ? 0 : 2);
  return {"127.0.0." + std::to_string(base), "127.0.0." + std::to_string(base + 1)};
}

class AgentRoad : public ::testing::TestWithParam<Engine> {
 protected:
  // GoogleTest builds a new fixture for every test and parameter, so no test sees another's server
  // or repositories.
  Site site;
};

TEST_P(AgentRoad, WorkIsTakenReportedAndStored) {
  // When Begin returns false there is no server to talk to, and the test ends here.
  if (!site.Begin({.engine = GetParam(), .agent_secret = kSecret})) return;
  ASSERT_TRUE(site.Activate(kName));
  const Json push = PushPayload(kName);
  ASSERT_TRUE(push.is_object());
  const std::string sha = HeadSha(push);
  // Must be in place before the push is delivered: the hook's answer already lists the jobs, and
  // these come from the file's matrix.
  site.gh.SetFile(kOwner, kName, ".kelpo.yml", sha, kYaml);
  const Addresses addresses = AgentAddresses(GetParam(), 0);

  auto agent =
      FakeAgent::Start({.server = site.Server(), .secret = kSecret, .address = addresses.first});
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_EQ((*agent)->LogAddress(), addresses.first + ":1999");

  // The agent waits for work before there is any.
  auto poll = (*agent)->StartPoll();
  // Waiting for this line makes sure the poll has reached the server before the push does.
  // Otherwise the test could pass with a poll that simply found work queued.
  ASSERT_TRUE(site.kelpo->WaitForOutput("agent connected and polling builds at " + addresses.first +
                                        ":1999"))
      << site.kelpo->Output();
  // An empty result means that the poll is still open; any answer, even a refusal, would fail
  // here.
  EXPECT_FALSE(poll->Wait(200ms)) << "answered without work";

  Response delivered = site.Deliver(kName, push);
  ASSERT_EQ(delivered.status, 200) << site.kelpo->Output();
  const Json hooked = ParseBody(delivered);
  ASSERT_EQ(hooked["jobs"].size(), 2u) << delivered.body;
  // The identifiers the hook announced are kept as the reference: the agent's work and the build
  // shown later must carry the same ones.
  const int64_t job1 = hooked["jobs"][0]["id"].get<int64_t>();
  const int64_t job2 = hooked["jobs"][1]["id"].get<int64_t>();

  // The waiting poll gets the build's work.
  auto answered = poll->Wait(10s);
  ASSERT_TRUE(answered) << "the poll got no work\n" << site.kelpo->Output();
  // There are two layers to check: whether an answer came in time, and whether the request itself
  // succeeded.
  ASSERT_TRUE(*answered) << answered->error().Message();
  const fakes::agent::Answer& answer = **answered;
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
  const auto work = answer.JSON();
  ASSERT_TRUE(work.is_object()) << answer.body;
  EXPECT_EQ(work["repo"]["full_name"], kFullName);
  EXPECT_EQ(work["user"]["login"], "octocat");
  EXPECT_EQ(work["build"]["number"], 1);
  EXPECT_EQ(work["build"]["status"], "pending");
  EXPECT_EQ(work["build"]["head_commit"]["sha"], sha);
  ASSERT_EQ(work["build"]["jobs"].size(), 2u) << answer.body;
  EXPECT_EQ(work["build"]["jobs"][0]["id"], job1);
  EXPECT_EQ(work["build"]["jobs"][1]["id"], job2);
  // The first entry of the matrix belongs to the first job, so the order of the file is kept.
  EXPECT_EQ(work["build"]["jobs"][0]["environment"], nlohmann::json({{"GO_VERSION", "1.4"}}));
  // The configuration travels as base64 and must come out byte for byte as the repository has it.
  EXPECT_EQ(Base64Decode(work["yaml"].get<std::string>()), kYaml);
  const Json keys = site.gh.Keys(kOwner, kName);
  ASSERT_EQ(keys.size(), 1u);
  // Ties the key pair in the work to the one key the fake GitHub holds for this repository.
  EXPECT_EQ(work["keypair"]["public"].get<std::string>(), keys[0]["key"].get<std::string>());
  EXPECT_TRUE(work["netrc"].is_object()) << answer.body;

  // The server recorded where this agent serves live logs.
  auto store = site.kelpo->OpenStore();
  ASSERT_TRUE(store) << store.error().Message();
  auto repo = (*store)->RepoName(kOwner, kName);
  ASSERT_TRUE(repo) << repo.error().Message();
  auto stored = (*store)->BuildNumber(*repo, 1);
  ASSERT_TRUE(stored) << stored.error().Message();
  auto recorded = (*store)->Agent(*stored);
  ASSERT_TRUE(recorded) << recorded.error().Message();
  EXPECT_EQ(*recorded, addresses.first + ":1999");

  // The agent reports as it goes. Fields other than the ones the server takes are ignored.
  constexpr int64_t t0 = 1400000000;
  // ASSERT_TRUE returns from the lambda only, so the test goes on after a failed report. It also
  // requires the lambda to return nothing.
  auto ok = [](const Result<fakes::agent::Answer>& r, const char* what) {
    ASSERT_TRUE(r) << what << ": " << r.error().Message();
    EXPECT_EQ(r->status, 200) << what;
    EXPECT_EQ(r->body, "") << what;
  };
  ok((*agent)->PushBuild(kOwner, kName, {{"number", 1}, {"status", "running"}, {"started_at", t0}}),
     "build running");
  // The "1" is the build's number in the path; the job is picked by "number" in the body.
  ok((*agent)->PushJob(kOwner, kName, "1",
                       {{"number", 1}, {"status", "running"}, {"started_at", t0}}),
     "job 1 running");
  // The environment and the id are wrong on purpose. The checks further down expect the matrix's
  // "1.4" and the hook's identifier, so taking either from the report would show.
  ok((*agent)->PushJob(kOwner, kName, "1",
                       {{"number", 1},
                        {"status", "success"},
                        {"exit_code", 0},
                        {"started_at", t0},
                        {"finished_at", t0 + 5},
                        {"environment", {{"GO_VERSION", "9.9"}}},
                        {"id", 4242}}),
     "job 1 success");
  // Uploaded only to be replaced: the log read back later must equal log1 and hold nothing of this
  // text.
  ok((*agent)->PushLogs(kOwner, kName, "1", "1", "an early upload\n"), "job 1 first log");
  const std::string log1 = "$ go test\nok  \tgithub.com/Codertocat/Hello-World\t0.011s\n";
  ok((*agent)->PushLogs(kOwner, kName, "1", "1", log1), "job 1 log");
  // Starts when job 1 finished and has another exit code, so that values stored with the wrong job
  // would be noticed.
  ok((*agent)->PushJob(kOwner, kName, "1",
                       {{"number", 2},
                        {"status", "failure"},
                        {"exit_code", 2},
                        {"started_at", t0 + 5},
                        {"finished_at", t0 + 9}}),
     "job 2 failure");
  // Logs are bytes of any kind and length.
  std::string log2 = "$ go test\r\n";
  // Added on its own, since a NUL inside a literal would end the text appended from it.
  log2.push_back('\0');
  log2 += "\x1b[31mFAIL\x1b[0m\n";
  // Brings the log to about 209,000 bytes, so it has to survive large uploads as well as odd
  // bytes.
  for (int i = 0; i < 20000; ++i) log2 += "line " + std::to_string(i) + "\n";
  ok((*agent)->PushLogs(kOwner, kName, "1", "2", log2), "job 2 log");
  // The zero commit and the ID 777 are bait like the job's false fields; status and times are what
  // should be taken.
  ok((*agent)->PushBuild(kOwner, kName,
                         {{"number", 1},
                          {"status", "failure"},
                          {"started_at", t0},
                          {"finished_at", t0 + 9},
                          {"head_commit", {{"sha", "0000000000000000000000000000000000000000"}}},
                          {"ID", 777}}),
     "build failure");

  Response shown = site.Call("GET", Site::RepoPath(kName) + "/builds/1");
  ASSERT_EQ(shown.status, 200);
  const Json build = ParseBody(shown);
  EXPECT_EQ(build["status"], "failure");
  EXPECT_EQ(build["started_at"], t0);
  EXPECT_EQ(build["finished_at"], t0 + 9);
  EXPECT_EQ(build["head_commit"]["sha"], sha) << "the report's commit is not taken";
  // The hook's answer and the API must name the same build, not the ID from the report.
  EXPECT_EQ(build["ID"], hooked["ID"]);
  ASSERT_EQ(build["jobs"].size(), 2u) << shown.body;
  // What each job should show after its last report, in the order of the matrix.
  const struct {
    int64_t id;
    std::string status;
    int exit_code;
    int64_t started, finished;
  } jobs[] = {{job1, "success", 0, t0, t0 + 5}, {job2, "failure", 2, t0 + 5, t0 + 9}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("job " + std::to_string(i + 1));
    const Json& job = build["jobs"][i];
    EXPECT_EQ(job["id"], jobs[i].id);
    EXPECT_EQ(job["number"], i + 1);
    EXPECT_EQ(job["status"], jobs[i].status);
    EXPECT_EQ(job["exit_code"], jobs[i].exit_code);
    EXPECT_EQ(job["started_at"], jobs[i].started);
    EXPECT_EQ(job["finished_at"], jobs[i].finished);
  }
  EXPECT_EQ(build["jobs"][0]["environment"], Json({{"GO_VERSION", "1.4"}}));

  // The logs as uploaded, the later upload in place of the earlier one.
  Response first_log = site.Call("GET", Site::RepoPath(kName) + "/logs/1/1");
  EXPECT_EQ(first_log.status, 200);
  EXPECT_EQ(first_log.body, log1);
  Response second_log = site.Call("GET", Site::RepoPath(kName) + "/logs/1/2");
  EXPECT_EQ(second_log.status, 200);
  // Compared as a bool so that a failure prints two sizes instead of the whole log.
  EXPECT_TRUE(second_log.body == log2)
      << "log of " << second_log.body.size() << " bytes, " << log2.size() << " uploaded";

  // The commit statuses: pending from the hook, pending for the running build, the outcome.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"pending", "this build is pending"},
      {"pending", "this build is pending"},
      {"failure", "the build failed"}};
  Json statuses = site.gh.Statuses(kOwner, kName);
  // One status from the hook and one for each of the two build reports; the three job reports add
  // none. GitHub has no "running" state for commits, so the running build is pending there too.
  // The count is asserted because the loop indexes by it.
  ASSERT_EQ(statuses.size(), expected.size()) << statuses.dump();
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("status " + std::to_string(i + 1));
    EXPECT_EQ(statuses[i]["sha"], sha);
    EXPECT_EQ(statuses[i]["body"]["state"], expected[i].first);
    EXPECT_EQ(statuses[i]["body"]["description"], expected[i].second);
    // The link leads to the build's page on this server, with the build's number last.
    EXPECT_EQ(statuses[i]["body"]["target_url"], site.kelpo->URL() + "/" + kFullName + "/1");
  }
}

TEST_P(AgentRoad, RefusedRequestsChangeNothing) {
  if (!site.Begin({.engine = GetParam(), .agent_secret = kSecret})) return;
  ASSERT_TRUE(site.Activate(kName));
  const Json push = PushPayload(kName);
  site.gh.SetFile(kOwner, kName, ".kelpo.yml", HeadSha(push), kYaml);
  // Delivered before any agent asks, so that a poll let in by mistake would have work to take and
  // the checks at the end would notice.
  ASSERT_EQ(site.Deliver(kName, push).status, 200) << site.kelpo->Output();

  // These agents serve no logs, so they may share an address with other tests.
  const std::string address = "127.0.0.30";
  auto agent = FakeAgent::Start(
      {.server = site.Server(), .secret = kSecret, .address = address, .serve_logs = false});
  ASSERT_TRUE(agent) << agent.error().Message();
  // Same server and same address as the other agent; only the secret differs, so a refusal can
  // only come from the token.
  auto impostor = FakeAgent::Start({.server = site.Server(),
                                    .secret = "not-the-secret",
                                    .address = address,
                                    .serve_logs = false});
  ASSERT_TRUE(impostor) << impostor.error().Message();

  // The requests run while the array is being filled, in the order written, and are all finished
  // before the first check. The state examined afterwards is thus the result of all of them
  // together.
  struct Case {
    std::string name;
    Result<fakes::agent::Answer> answer;
    // With the right token, an unknown repository is still answered 401, like a wrong token. A
    // missing build or job, or a build segment that is no number, gives 404, and JSON that breaks
    // off gives 400.
    int status;
  } cases[] = {
      {"poll with a wrong token", (*impostor)->Poll(), 401},
      {"poll without a token", (*agent)->Request("POST", "/api/queue/pull"), 401},
      {"build report with a wrong token",
       (*impostor)->PushBuild(kOwner, kName, {{"number", 1}, {"status", "success"}}), 401},
      {"job report with a wrong token",
       (*impostor)->PushJob(kOwner, kName, "1", {{"number", 1}, {"status", "success"}}), 401},
      {"log with a wrong token", (*impostor)->PushLogs(kOwner, kName, "1", "1", "forged"), 401},
      {"build report for an unknown repository",
       (*agent)->PushBuild(kOwner, "Spoon-Knife", {{"number", 1}, {"status", "success"}}), 401},
      {"build report for a build that does not exist",
       (*agent)->PushBuild(kOwner, kName, {{"number", 7}, {"status", "success"}}), 404},
      {"job report whose build segment is not a number",
       (*agent)->PushJob(kOwner, kName, "x", {{"number", 1}, {"status", "success"}}), 404},
      {"job report for a job that does not exist",
       (*agent)->PushJob(kOwner, kName, "1", {{"number", 9}, {"status", "success"}}), 404},
      {"log of a job that does not exist", (*agent)->PushLogs(kOwner, kName, "1", "9", "x"), 404},
      {"log of a build that does not exist", (*agent)->PushLogs(kOwner, kName, "7", "1", "x"), 404},
      {"build report that is not JSON",
       (*agent)->Request("POST", "/api/queue/push/Codertocat/Hello-World" + (*agent)->TokenQuery(),
                         "application/json", "{\"number\": 1, \"status\":"),
       400},
      {"job report that is not JSON",
       (*agent)->Request("POST",
                         "/api/queue/push/Codertocat/Hello-World/1" + (*agent)->TokenQuery(),
                         "application/json", "[1, 2"),
       400},
  };
  // A refusal carries no text: every body has to be empty, whatever the status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.answer) << c.answer.error().Message();
    EXPECT_EQ(c.answer->status, c.status);
    EXPECT_EQ(c.answer->body, "");
  }

  // Nothing was taken, stored or reported: the build still waits for an agent with the right
  // token, its log is empty and only the hook's status is at GitHub.
  Response shown = site.Call("GET", Site::RepoPath(kName) + "/builds/1");
  ASSERT_EQ(shown.status, 200);
  const auto build = ParseBody(shown);
  EXPECT_EQ(build["status"], "pending");
  // The document is held by a name: a loop over a part of a temporary would read freed memory.
  for (const auto& job : build["jobs"]) EXPECT_EQ(job["status"], "pending");
  // Covers both the forged upload and a log created by accident.
  EXPECT_EQ(site.Call("GET", Site::RepoPath(kName) + "/logs/1/1").body, "");
  // The hook posted one status; a second would mean that a refused report got through to GitHub.
  EXPECT_EQ(site.gh.Statuses(kOwner, kName).size(), 1u);
  // Has to be checked before the poll below, which is accepted and writes this very line.
  EXPECT_EQ(Occurrences(site.kelpo->Output(), "agent connected and polling builds at"), 0u)
      << "a refused poll got as far as the handler";
  // The closing proof that the build never left the queue: an agent with the right token still
  // gets it.
  auto work = (*agent)->Poll();
  ASSERT_TRUE(work) << work.error().Message();
  EXPECT_EQ(work->status, 200);
  EXPECT_EQ(work->JSON()["build"]["number"], 1);
}

// A restarted build goes to whichever agent polls next, here another one; the server then
// records that agent, so the live log is read from the agent that runs the build now.
TEST_P(AgentRoad, RestartedBuildIsFollowedOnTheAgentThatTookItLast) {
  if (!site.Begin({.engine = GetParam(), .agent_secret = kSecret})) return;
  ASSERT_TRUE(site.Activate(kName));
  const Json push = PushPayload(kName);
  site.gh.SetFile(kOwner, kName, ".kelpo.yml", HeadSha(push), kYaml);
  Response delivered = site.Deliver(kName, push);
  ASSERT_EQ(delivered.status, 200) << site.kelpo->Output();
  const int64_t job1 = ParseBody(delivered)["jobs"][0]["id"].get<int64_t>();
  // Test number 1 keeps these log servers clear of the addresses of WorkIsTakenReportedAndStored,
  // which uses 0 and may be running at the same time.
  const Addresses addresses = AgentAddresses(GetParam(), 1);

  auto agent =
      FakeAgent::Start({.server = site.Server(), .secret = kSecret, .address = addresses.first});
  ASSERT_TRUE(agent) << agent.error().Message();
  // The work is already queued, so a plain blocking poll is enough here.
  auto first = (*agent)->Poll();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->status, 200) << first->body;
  // The build is reported as ended before it is restarted. The jobs are not reported, since only
  // the build's state matters for this step.
  auto done = (*agent)->PushBuild(
      kOwner, kName, {{"number", 1}, {"status", "failure"}, {"started_at", 1400000000}});
  ASSERT_TRUE(done && done->status == 200);

  auto store = site.kelpo->OpenStore();
  ASSERT_TRUE(store) << store.error().Message();
  auto repo = (*store)->RepoName(kOwner, kName);
  ASSERT_TRUE(repo) << repo.error().Message();
  auto stored = (*store)->BuildNumber(*repo, 1);
  ASSERT_TRUE(stored) << stored.error().Message();
  // Fixes the starting point. Without it, the check for the second address would not show that the
  // record moved.
  ASSERT_EQ(*(*store)->Agent(*stored), addresses.first + ":1999");

  // Posting to a build restarts it. The answer is 202 with the build pending again, under the same
  // number.
  Response restarted = site.Call("POST", Site::RepoPath(kName) + "/builds/1");
  ASSERT_EQ(restarted.status, 202) << restarted.body;
  EXPECT_EQ(ParseBody(restarted)["status"], "pending");
  // The first agent still serves logs but has no poll open, so only this one can take the
  // restarted build.
  auto next =
      FakeAgent::Start({.server = site.Server(), .secret = kSecret, .address = addresses.second});
  ASSERT_TRUE(next) << next.error().Message();
  auto again = (*next)->Poll();
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(again->JSON()["build"]["number"], 1);
  EXPECT_EQ(again->JSON()["build"]["jobs"][0]["status"], "pending");
  // The restart reuses the job and its identifier. The log request checked at the end is made with
  // this identifier.
  EXPECT_EQ(again->JSON()["build"]["jobs"][0]["id"], job1);
  EXPECT_TRUE(site.kelpo->WaitForOutput("agent connected and polling builds at " +
                                        addresses.second + ":1999"));
  // Asks the database again with the build record read before the restart, so a changed answer
  // comes from the server's new entry.
  auto moved = (*store)->Agent(*stored);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, addresses.second + ":1999");

  (*next)->Job(job1)->Stdout("from the agent that runs it now\n");
  // The suffix names build 1 and job 1 by number, while the server has to ask the agent by the
  // job's identifier.
  auto live = EventStream::Open(site.kelpo->Port(), site.StreamPath(kName, "/1/1"));
  ASSERT_TRUE(live);
  ASSERT_EQ(live->Status(), 200) << live->Pending();
  auto event = live->Next();
  ASSERT_TRUE(event) << "no live log event";
  EXPECT_EQ(event->id, "0");
  EXPECT_EQ(event->Text(), "from the agent that runs it now\n");
  // Exactly one request, with the job's identifier in the path and the shared secret as the token.
  EXPECT_EQ((*next)->LogRequests(),
            std::vector<std::string>{"/stream/" + std::to_string(job1) + "?token=" + kSecret});
  // The first agent's log server is still up, so a server that used the old address would be seen
  // here.
  EXPECT_TRUE((*agent)->LogRequests().empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, AgentRoad, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         platform::sql::testing::EngineParamName);

// Without an agent secret the server runs builds itself and refuses every agent request.
TEST(LargeAnswers, A17MiBCommitMessageReachesEveryAnswerWhole) {
  Site site;
  if (!site.Begin({.agent_secret = kSecret})) return;
  ASSERT_TRUE(site.Activate(kName));
  Json push = PushPayload(kName);
  // 17 times 1,048,576 makes 17,825,792 characters. One repeated letter keeps it free of JSON
  // escapes, so its size is the same in every answer.
  const std::string message(17u << 20, 'm');
  push["head_commit"]["message"] = message;
  // Stored under the commit of the changed push; only the message differs, so the configuration is
  // still found.
  site.gh.SetFile(kOwner, kName, ".kelpo.yml", HeadSha(push), kYaml);

  Response delivered = site.Deliver(kName, push);
  ASSERT_EQ(delivered.status, 200) << site.kelpo->Output();
  const Json hooked = ParseBody(delivered);
  // JSON that was cut short no longer parses, so checking for an object also checks that the
  // answer came whole. The same holds for the checks further down.
  ASSERT_TRUE(hooked.is_object()) << "the hook's answer was cut at " << delivered.body.size();
  // (Compared as a whole: a failure should not print 17 MiB.)
  EXPECT_TRUE(hooked["head_commit"]["message"] == message);
  const std::string build = Site::RepoPath(kName) + "/builds/" + hooked["number"].dump();

  // What the store keeps of it (its column's length) reads back whole.
  const Json listed = ParseBody(site.Call("GET", Site::RepoPath(kName) + "/builds"));
  ASSERT_TRUE(listed.is_array()) << "the builds list was cut";
  const std::string stored = listed[0]["head_commit"]["message"].get<std::string>();
  // Needed beside the next line, because the empty string is a prefix of every text and would pass
  // there.
  EXPECT_FALSE(stored.empty());
  // The column may shorten the message, at a length that may differ between databases. Any leading
  // part is accepted here, and the single build must then show the same part.
  EXPECT_TRUE(message.starts_with(stored));
  const Json shown = ParseBody(site.Call("GET", build));
  ASSERT_TRUE(shown.is_object()) << "the build was cut";
  EXPECT_TRUE(shown["head_commit"]["message"] == stored);

  auto agent = FakeAgent::Start({.server = site.Server(), .secret = kSecret, .serve_logs = false});
  ASSERT_TRUE(agent) << agent.error().Message();
  auto poll = (*agent)->StartPoll();
  auto work = poll->Wait(20s);
  ASSERT_TRUE(work) << "the poll got no work\n" << site.kelpo->Output();
  ASSERT_TRUE(*work) << work->error().Message();
  EXPECT_EQ((*work)->status, 200);
  const Json taken = (*work)->JSON();
  ASSERT_TRUE(taken.is_object()) << "the work was cut";
  // The agent must get the full message, not the possibly shortened one from the store.
  EXPECT_TRUE(taken["build"]["head_commit"]["message"] == message);
}

TEST(AgentGate, EveryAgentRequestIsRefusedWithoutASecret) {
  Site site;
  // No agent secret is set, which is the condition under test.
  if (!site.Begin({})) return;
  ASSERT_TRUE(site.Activate(kName));
  // With no token and with one that other tests use successfully: neither may help, so the refusal
  // depends on the server's settings and not on the caller.
  for (const std::string token : {"", "e2e-agent-secret"}) {
    SCOPED_TRACE("token \"" + token + "\"");
    auto agent = FakeAgent::Start(
        {.server = site.Server(), .secret = token, .address = "127.0.0.30", .serve_logs = false});
    ASSERT_TRUE(agent) << agent.error().Message();
    auto poll = (*agent)->Poll();
    ASSERT_TRUE(poll) << poll.error().Message();
    // 405 instead of the 401 for a wrong token: without a secret, the agent requests are not on
    // offer at all.
    EXPECT_EQ(poll->status, 405);
    EXPECT_EQ(poll->body, "");
    auto report = (*agent)->PushBuild(kOwner, kName, {{"number", 1}, {"status", "success"}});
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_EQ(report->status, 405);
    auto log = (*agent)->PushLogs(kOwner, kName, "1", "1", "x");
    ASSERT_TRUE(log) << log.error().Message();
    EXPECT_EQ(log->status, 405);
  }
  // Counted after the loop, so it covers the polls of both agents.
  EXPECT_EQ(Occurrences(site.kelpo->Output(), "agent connected and polling builds at"), 0u);
}

}  // namespace
}  // namespace kelpo::e2e
