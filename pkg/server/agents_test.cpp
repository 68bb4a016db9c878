// The remote-agent endpoints, driven by the test agent from a loopback address of its own.
#include "server/agents.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "queue/json.h"
#include "server/handlers_fixture_test.h"

namespace kelpo::server::testing {
namespace {

using Json = nlohmann::json;

TEST(AgentAddress, PeerHostWithTheLogPort) {
  const struct {
    std::string peer;
    std::string want;
  } cases[] = {
      {"10.0.0.5:53422", "10.0.0.5:1999"},
      {"[fd00::5]:40000", "[fd00::5]:1999"},
      {"[::1]:1", "[::1]:1999"},
      {"[fe80::1%eth0]:8080", "[fe80::1%eth0]:1999"},
      {"agent.example.com:80", "agent.example.com:1999"},
      // What does not split is the host as it stands.
      {"10.0.0.5", "10.0.0.5:1999"},
      {"fd00::5", "[fd00::5]:1999"},
      {"", ":1999"},
  };
  // The peer is streamed into the message so that a failing row can be told from the others, and
  // EXPECT lets the remaining rows still run.
  for (const auto& c : cases) EXPECT_EQ(AgentAddress(c.peer), c.want) << c.peer;
}

// Adds nothing to the fixture; a suite name of its own lets the instantiation at the end of the
// file run these tests once per database engine.
class PollTest : public HandlerTest {};

// Covers both orders in which a poll and a work can meet: first the poll is parked and the
// publisher completes it, then the work is queued before the poll arrives.
TEST_P(PollTest, HandsOutTheWorkAndRecordsTheAgent) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat");
  auto repo = AddRepo("octocat", "hello", *owner);
  auto build = AddBuild(*repo, 2);
  auto agent = StartAgent();
  ASSERT_TRUE(agent);

  // Waiting first, then the work comes.
  auto poll = agent->StartPoll();
  // Publishing has to wait until the queue counts the waiter. Without this the work could be
  // queued first, and the parked path would go untested.
  ASSERT_TRUE(Eventually([&] { return Waiting() == 1; }));
  // PollBuild logs this line before it hands its waiter to the queue, so it is present as soon as
  // the waiter is counted.
  EXPECT_TRUE(logs->Has(spdlog::level::info,
                        "agent connected and polling builds at " + agent->LogAddress()));
  auto work = Publish(owner, repo, build);

  // The answer has two layers: the optional is empty when no answer came within the wait, and the
  // result inside it carries a transport error.
  auto got = poll->Wait();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got) << got->error().Message();
  EXPECT_EQ((*got)->status, 200);
  EXPECT_EQ((*got)->content_type, "application/json; charset=utf-8");
  // The newline is the one answerPoll appends after the dumped JSON; without it the comparison
  // would fail by one byte.
  EXPECT_EQ((*got)->body, types::Dump(queue::ToJson(*work)) + "\n");
  Json body = (*got)->JSON();
  EXPECT_EQ(body["build"]["number"], build->Number);
  EXPECT_EQ(body["build"]["jobs"].size(), 2u);
  EXPECT_EQ(body["repo"]["full_name"], "octocat/hello");
  EXPECT_EQ(body["yaml"], "YnVpbGQ6CiAgaW1hZ2U6IGdvbGFuZwo=");
  EXPECT_TRUE(body.contains("keypair"));

  // answerPoll stores the address before it sends the answer, so once the answer has been read the
  // address can be checked without waiting.
  auto addr = db->Agent(build);
  ASSERT_TRUE(addr) << addr.error().Message();
  EXPECT_EQ(*addr, agent->LogAddress());
  EXPECT_TRUE(queue->Items().empty());

  // A work already waiting is answered at once.
  auto second = AddBuild(*repo);
  Publish(owner, repo, second);
  auto now = agent->Poll();
  ASSERT_TRUE(now) << now.error().Message();
  EXPECT_EQ(now->JSON()["build"]["number"], second->Number);
}

// Parks twelve polls at once. If each wait held a worker, the request made in between could not be
// served and the test would stall there.
TEST_P(PollTest, WaitingPollsHoldNoThread) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat");
  auto repo = AddRepo("octocat", "hello", *owner);
  auto agent = StartAgent(/*serve_logs=*/false);
  ASSERT_TRUE(agent);

  // More waiting polls than the server has threads.
  constexpr int kPolls = 12;
  std::vector<std::unique_ptr<FakeAgent::PendingPoll>> polls;
  for (int i = 0; i < kPolls; ++i) polls.push_back(agent->StartPoll());
  ASSERT_TRUE(Eventually([&] { return Waiting() == kPolls; }));

  // Other requests are still served...
  auto other = agent->PushBuild("octocat", "hello", Json{{"number", 99}});
  // The 404 proves that the request got as far as the build lookup: the repository exists, build
  // 99 does not. The agent's PushBuild sends a build report, which the server handles in
  // PushCommit; the server's PushBuild takes job reports.
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->status, 404);

  // ...and every poll gets exactly one work.
  std::set<int64_t> numbers;
  // One build per waiting poll, twelve for twelve, so each poll below can finish only if no other
  // poll took two works.
  for (int i = 0; i < kPolls; ++i) Publish(owner, repo, AddBuild(*repo));
  for (auto& poll : polls) {
    auto got = poll->Wait();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(*got) << got->error().Message();
    ASSERT_EQ((*got)->status, 200);
    numbers.insert((*got)->JSON()["build"]["number"].get<int64_t>());
  }
  // The set drops repeated numbers, so a size of twelve means that no build was handed out twice.
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kPolls));
}

// A poll whose connection closes must leave the queue without consuming anything, so that a work
// published later goes to the next agent.
TEST_P(PollTest, AnAgentThatLeavesTakesNothing) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat");
  auto repo = AddRepo("octocat", "hello", *owner);
  auto gone = StartAgent(/*serve_logs=*/false);
  auto next = StartAgent(/*serve_logs=*/false);
  ASSERT_TRUE(gone && next);

  auto poll = gone->StartPoll();
  ASSERT_TRUE(Eventually([&] { return Waiting() == 1; }));
  poll->Abandon();
  // The waiter has to be gone before the build is published; otherwise the work could still be
  // matched with the departing poll, which is the cut-short case tested separately below.
  ASSERT_TRUE(Eventually([&] { return Waiting() == 0; }));
  // The poll was answered 500 (into a connection that is gone).
  EXPECT_TRUE(Eventually(
      [&] { return logs->Contains("| 500 |") && logs->Contains("POST    /api/queue/pull"); }));

  auto build = AddBuild(*repo);
  Publish(owner, repo, build);
  auto got = next->Poll();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->JSON()["build"]["number"], build->Number);
  auto addr = db->Agent(build);
  ASSERT_TRUE(addr);
  // The address on record is the second agent's. The abandoned poll completed with a null work and
  // so never reached SetAgent.
  EXPECT_EQ(*addr, next->LogAddress());
}

// Drives the OnWritten(false) branch of answerPoll. A plain socket plays the first agent, because
// the test must choose the receive buffer and break the connection in the middle of the answer.
TEST_P(PollTest, AWorkIsTheAgentsOnlyOnceItsWholeAnswerWentOut) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat");
  auto repo = AddRepo("octocat", "hello", *owner);
  auto build = AddBuild(*repo);
  // An answer larger than any stream may fall behind: 17 MiB of commit message.
  build->Commit->Message = std::string(17u << 20, 'm');

  // An agent polls with a small receive buffer, reads the head of its answer and goes away
  // while the rest is on its way.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The buffer is set before connect so that it holds from the start of the connection. At 64 KiB
  // against a message of 17,825,792 bytes, most of the answer cannot have reached the client when
  // it closes.
  int size = 64 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The explicit zero length marks the request as complete after its headers, so the server does
  // not wait for a body.
  const std::string poll = "POST /api/queue/pull?token=" + std::string(kSecret) +
                           " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error that the assertion reports,
  // instead of a SIGPIPE that would end the whole test process.
  ASSERT_EQ(::send(fd, poll.data(), poll.size(), MSG_NOSIGNAL), static_cast<ssize_t>(poll.size()));
  ASSERT_TRUE(Eventually([&] { return Waiting() == 1; }));
  auto work = Publish(owner, repo, build);
  char head[4096];
  // "HTTP/1.1 200" is 12 characters long, so more than 12 bytes must have arrived before they are
  // compared. At most 4096 bytes are read and the rest of the answer is left unread.
  ASSERT_GT(::recv(fd, head, sizeof head, 0), 12);
  EXPECT_EQ(std::string(head, 12), "HTTP/1.1 200");
  // Gives the server time to run into the full connection, so that the close comes while it is
  // still writing.
  std::this_thread::sleep_for(200ms);
  ::close(fd);

  // The next poll gets the same work, whole.
  auto agent = StartAgent(/*serve_logs=*/false);
  ASSERT_TRUE(agent);
  auto next = agent->StartPoll();
  // The longer limit allows for the server first noticing the broken write and requeuing the work,
  // and then sending the large answer again in full.
  auto got = next->Wait(20s);
  ASSERT_TRUE(got.has_value()) << "the work went with the answer that never arrived";
  ASSERT_TRUE(*got) << got->error().Message();
  EXPECT_EQ((*got)->status, 200);
  EXPECT_TRUE((*got)->body == types::Dump(queue::ToJson(*work)) + "\n");  // 17 MiB: no print
  EXPECT_TRUE(queue->Items().empty());
  auto recorded = db->Agent(build);
  ASSERT_TRUE(recorded) << recorded.error().Message();
  EXPECT_EQ(*recorded, agent->LogAddress());
  // This text is logged only in the branch that calls Requeue, so the second delivery is shown to
  // come from there and not from a repeated publish.
  EXPECT_TRUE(logs->Contains("goes back to the queue"));
}

TEST_P(PollTest, IPv6PeerRecordedInBrackets) {
  KELPO_REQUIRE_READY();
  auto v6 = ServeIPv6();
  // A machine without an IPv6 loopback skips the test, since nothing about the handler could be
  // learned there.
  if (!v6) GTEST_SKIP() << "no IPv6 loopback";
  auto owner = AddUser("octocat");
  auto repo = AddRepo("octocat", "hello", *owner);
  auto build = AddBuild(*repo);
  Publish(owner, repo, build);
  // The agent connects from ::1, so the peer address arrives as "[::1]:port". splitHostPort strips
  // the brackets, and AgentAddress puts them back because the bare host contains colons.
  auto agent = FakeAgent::Start({.server = "[::1]:" + std::to_string(v6->Port()),
                                 .secret = kSecret,
                                 .address = "::1",
                                 .serve_logs = false});
  ASSERT_TRUE(agent) << agent.error().Message();
  auto got = (*agent)->Poll();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  auto addr = db->Agent(build);
  ASSERT_TRUE(addr);
  EXPECT_EQ(*addr, "[::1]:1999");
  EXPECT_TRUE(logs->Has(spdlog::level::info, "agent connected and polling builds at [::1]:1999"));
  v6->Stop();
}

class GateTest : public HandlerTest {};

// Every agent route, as the agent sends it (the token query is added by the cases).
struct agentRoute {
  // Holds no query string, so that a case can append "?token=..." to it directly.
  std::string path;
  std::string content_type;
  std::string body;
};
// The push bodies name build 1, which each test using this table creates, so a refusal has to come
// from the gate and not from bad JSON or a failed lookup.
const agentRoute kRoutes[] = {
    {"/api/queue/pull", "", ""},
    {"/api/queue/push/octocat/hello", "application/json", R"({"number":1,"status":"running"})"},
    {"/api/queue/push/octocat/hello/1", "application/json", R"({"number":1,"status":"running"})"},
    {"/api/queue/push/octocat/hello/1/1/logs", "application/octet-stream", "log"},
};

// With no secret configured the agent routes are closed altogether, and 405 tells that apart from
// the 401 for a wrong token.
TEST_P(GateTest, WithoutASecretEveryRouteAnswers405) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat");
  auto repo = AddRepo("octocat", "hello", *owner);
  auto build = AddBuild(*repo);
  Publish(owner, repo, build);
  // The old secret is kept before it is cleared, so that the cases can also try a token that was
  // valid a moment ago.
  const std::string configured = cfg->Agents.Secret;
  cfg->Agents.Secret.clear();
  auto agent = FakeAgent::Start({.server = ServerAddress(), .secret = "", .serve_logs = false});
  ASSERT_TRUE(agent);
  for (const auto& route : kRoutes) {
    // The "?token=" case matters most here: an empty token equals an empty secret, so a gate that
    // merely compared the two would let it through.
    for (const std::string& query :
         std::vector<std::string>{"", "?token=", "?token=" + configured, "?token=x"}) {
      auto res = (*agent)->Request("POST", route.path + query, route.content_type, route.body);
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->status, 405) << route.path << query;
      EXPECT_EQ(res->body, "");
    }
  }
  // Nothing was taken or changed.
  EXPECT_EQ(queue->Items().size(), 1u);
  // The push bodies carry the status "running", so a build that is still pending shows that none
  // of them reached the updater.
  EXPECT_EQ(ReadBuild(*repo, build->Number)->Status, types::StatusPending);
}

TEST_P(GateTest, AWrongTokenOrAnUnknownRepositoryAnswers401) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat");
  auto repo = AddRepo("octocat", "hello", *owner);
  auto build = AddBuild(*repo);
  Publish(owner, repo, build);
  auto agent = StartAgent(/*serve_logs=*/false);
  ASSERT_TRUE(agent);
  for (const auto& route : kRoutes) {
    // One token differs from the secret only in the case of its last letter and another is the
    // secret with a character added, so both a caseless and a prefix comparison would be caught.
    for (const std::string query : {"", "?token=", "?token=agent-secreT", "?token=agent-secret2"}) {
      auto res = agent->Request("POST", route.path + query, route.content_type, route.body);
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->status, 401) << route.path << query;
    }
  }
  // The token as a form value of the body passes the gate too.
  auto form = agent->Request("POST", "/api/queue/pull", "application/x-www-form-urlencoded",
                             "token=agent-secret");
  ASSERT_TRUE(form);
  // This poll is answered without a new publish: the refused polls took nothing, so the build
  // queued at the start is still there.
  EXPECT_EQ(form->status, 200);

  // These requests carry the right token, so the 401 comes from the route loading the repository,
  // before a handler could answer its own 404.
  for (const std::string path : {"/api/queue/push/octocat/nope", "/api/queue/push/nobody/hello/1",
                                 "/api/queue/push/octocat/nope/1/1/logs"}) {
    auto res =
        agent->Request("POST", path + agent->TokenQuery(), "application/json", R"({"number":1})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << path;
  }
}

class PushTest : public HandlerTest {};

TEST_P(PushTest, BuildReportStoresPostsAndAnnounces) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat");
  auto repo = AddRepo("octocat", "hello", *owner);
  // This earlier build is a bystander: the report must pick its build by number, and the check
  // further down shows that this one keeps its status.
  AddBuild(*repo);
  auto build = AddBuild(*repo, 2);
  auto agent = StartAgent(/*serve_logs=*/false);
  ASSERT_TRUE(agent);
  // The observer subscribes before the report is pushed, so that the announcement cannot go out
  // before anyone listens.
  auto observer = Observe();

  // Only the number, the status and the two times count.
  Json report = {{"id", 12345},
                 {"number", build->Number},
                 {"status", "running"},
                 {"started_at", 1425204000},
                 {"finished_at", 0},
                 {"commit", {{"sha", "0000"}, {"branch", "evil"}}},
                 {"jobs", Json::array({{{"number", 1}, {"status", "failure"}}})}};
  auto res = agent->PushBuild("octocat", "hello", report);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");

  auto stored = ReadBuild(*repo, build->Number);
  ASSERT_TRUE(stored);
  // The report claimed id 12345. PushCommit loads the stored build and copies only the status and
  // the two times onto it, so the id, the commit and the jobs stay as stored.
  EXPECT_EQ(stored->ID, build->ID);
  EXPECT_EQ(stored->Status, "running");
  EXPECT_EQ(stored->Started, 1425204000);
  EXPECT_EQ(stored->Commit->Sha, build->Commit->Sha);
  EXPECT_EQ(stored->Commit->Branch, "master");
  ASSERT_EQ(stored->Jobs.size(), 2u);
  for (const auto& job : stored->Jobs) EXPECT_EQ(job->Status, types::StatusPending);
  // The other build is untouched.
  EXPECT_EQ(ReadBuild(*repo, build->Number - 1)->Status, types::StatusPending);

  // Announced with its jobs, and posted as the commit status with the owner's credentials.
  auto event = observer->Recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Kind, "repo");
  EXPECT_EQ(event->Name, "octocat/hello");
  Json msg = Json::parse(event->Msg);
  EXPECT_EQ(msg["number"], build->Number);
  EXPECT_EQ(msg["status"], "running");
  EXPECT_EQ(msg["jobs"].size(), 2u);
  auto statuses = gh.Statuses("octocat", "hello");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["sha"], build->Commit->Sha);
  // A running build is posted with the state "pending": the commit status uses its own set of
  // states, not the build's.
  EXPECT_EQ(statuses[0]["body"]["state"], "pending");
}

TEST_P(PushTest, BuildReportRefusals) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat");
  auto repo = AddRepo("octocat", "hello", *owner);
  auto build = AddBuild(*repo);
  auto orphan_owner = AddUser("gone");
  auto orphan = AddRepo("gone", "app", *orphan_owner);
  auto orphan_build = AddBuild(*orphan);
  // Deleting the user leaves the repository and its build behind. The route can therefore still
  // load the repository, and it is the owner lookup in PushCommit that answers 404.
  ASSERT_TRUE(db->DelUser(orphan_owner));
  auto agent = StartAgent(/*serve_logs=*/false);
  ASSERT_TRUE(agent);
  const std::string token = agent->TokenQuery();

  const struct {
    std::string name;
    std::string path;
    std::string content_type;
    std::string body;
    // Makes the test updater report an error, which is the way to reach the 500 once the body and
    // both lookups have succeeded.
    bool fail_updater;
    int want;
  } cases[] = {
      {"not JSON", "/api/queue/push/octocat/hello", "application/json", "{", false, 400},
      {"empty JSON", "/api/queue/push/octocat/hello", "application/json", "", false, 400},
      {"wrong type", "/api/queue/push/octocat/hello", "application/json", R"({"number":"one"})",
       false, 400},
      {"no such build", "/api/queue/push/octocat/hello", "application/json",
       R"({"number":42,"status":"success"})", false, 404},
      {"no owner account", "/api/queue/push/gone/app", "application/json",
       R"({"number":1,"status":"success"})", false, 404},
      // Form values bind by field name; without a number nothing is found.
      {"form without number", "/api/queue/push/octocat/hello", "", "", false, 404},
      {"updater fails", "/api/queue/push/octocat/hello", "application/json",
       R"({"number":1,"status":"success"})", true, 500},
  };
  for (const auto& c : cases) {
    // Set anew for each row, so that a failure asked for by one case does not carry over to the
    // next.
    updater->fail = c.fail_updater;
    auto res = agent->Request("POST", c.path + token, c.content_type, c.body);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, c.want) << c.name;
    EXPECT_EQ(res->body, "") << c.name;
  }
  updater->fail = false;
  // In the last case the handler had already put "success" on the record it loaded before the
  // updater failed; the build read back must still be pending.
  EXPECT_EQ(ReadBuild(*repo, build->Number)->Status, types::StatusPending);
  EXPECT_EQ(ReadBuild(*orphan, orphan_build->Number)->Status, types::StatusPending);
  EXPECT_TRUE(gh.Statuses("octocat", "hello").empty());
}

TEST_P(PushTest, JobReportStoresAndAnnouncesTheWholeBuild) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat");
  auto repo = AddRepo("octocat", "hello", *owner);
  auto build = AddBuild(*repo, 2);
  auto agent = StartAgent(/*serve_logs=*/false);
  ASSERT_TRUE(agent);
  auto observer = Observe();

  Json report = {{"id", 999},
                 {"number", 2},
                 {"status", "failure"},
                 {"exit_code", 3},
                 {"started_at", 1425204000},
                 {"finished_at", 1425204100},
                 {"environment", {{"EVIL", "1"}}}};
  // The build number travels in the path and the job number in the body, so this report reaches
  // build->Jobs[1], the second job.
  auto res = agent->PushJob("octocat", "hello", std::to_string(build->Number), report);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");

  auto stored = ReadBuild(*repo, build->Number);
  ASSERT_EQ(stored->Jobs.size(), 2u);
  // A failed job does not change its build: SetJob stores the job alone, and the build's status
  // waits for a build report.
  EXPECT_EQ(stored->Status, types::StatusPending);
  EXPECT_EQ(stored->Jobs[0]->Status, types::StatusPending);
  const auto& job = *stored->Jobs[1];
  EXPECT_EQ(job.ID, build->Jobs[1]->ID);
  EXPECT_EQ(job.Status, "failure");
  EXPECT_EQ(job.ExitCode, 3);
  EXPECT_EQ(job.Started, 1425204000);
  EXPECT_EQ(job.Finished, 1425204100);
  ASSERT_TRUE(job.Environment);
  EXPECT_EQ(job.Environment->count("EVIL"), 0u);

  auto event = observer->Recv();
  ASSERT_TRUE(event);
  Json msg = Json::parse(event->Msg);
  EXPECT_EQ(msg["number"], build->Number);
  ASSERT_EQ(msg["jobs"].size(), 2u);
  EXPECT_EQ(msg["jobs"][1]["status"], "failure");
  EXPECT_EQ(msg["jobs"][1]["exit_code"], 3);
  // No commit status for a job.
  EXPECT_TRUE(gh.Statuses("octocat", "hello").empty());
}

TEST_P(PushTest, JobReportRefusals) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat");
  auto repo = AddRepo("octocat", "hello", *owner);
  auto build = AddBuild(*repo, 1);
  auto agent = StartAgent(/*serve_logs=*/false);
  ASSERT_TRUE(agent);
  const Json ok = {{"number", 1}, {"status", "success"}};
  // With n as "1", the segment "1x" below begins with the number of an existing build. A parser
  // that stopped at the first bad character would find build 1, so the 404 shows that the whole
  // segment has to be a number.
  const std::string n = std::to_string(build->Number);

  const struct {
    std::string name;
    std::string segment;
    std::string content_type;
    std::string body;
    bool fail_updater;
    int want;
  } cases[] = {
      // A build number that does not parse reads as 0, and there is no build 0.
      {"segment x", "x", "application/json", ok.dump(), false, 404},
      {"segment 1x", n + "x", "application/json", ok.dump(), false, 404},
      {"no such build", "77", "application/json", ok.dump(), false, 404},
      {"no such job", n, "application/json", R"({"number":2,"status":"success"})", false, 404},
      {"not JSON", n, "application/json", "[1,", false, 400},
      {"updater fails", n, "application/json", ok.dump(), true, 500},
  };
  for (const auto& c : cases) {
    updater->fail = c.fail_updater;
    auto res =
        agent->Request("POST", "/api/queue/push/octocat/hello/" + c.segment + agent->TokenQuery(),
                       c.content_type, c.body);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, c.want) << c.name;
  }
  updater->fail = false;
  EXPECT_EQ(ReadBuild(*repo, build->Number)->Jobs[0]->Status, types::StatusPending);
}

TEST_P(PushTest, LogUploadsReplaceEachOther) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat");
  auto repo = AddRepo("octocat", "hello", *owner);
  // Six builds come first so that the build number, 7, differs from the job number, 2. Mixing up
  // the two path parameters would then miss the job instead of passing by chance.
  for (int i = 0; i < 6; ++i) AddBuild(*repo);
  auto build = AddBuild(*repo, 2);
  ASSERT_EQ(build->Number, 7);
  auto agent = StartAgent(/*serve_logs=*/false);
  ASSERT_TRUE(agent);

  auto first = agent->PushLogs("octocat", "hello", "7", "2", "first log\n");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "");
  // Any bytes, of any length.
  std::string big(3'000'000, '\0');
  // 7 and 256 share no factor, so every run of 256 bytes holds each byte value once, zero and
  // newline included: i = 1 gives 7, and i = 37 gives 259 % 256 = 3. Any text handling along the
  // way would alter the data.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 256);
  auto second = agent->PushLogs("octocat", "hello", "7", "2", big);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->status, 200);

  auto stored = db->GetBlob("/logs/octocat/hello/7/2");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print three million bytes; the size
  // check before it gives the readable hint.
  EXPECT_TRUE(*stored == big);
  // Job 1 of the same build keeps an empty log, so the upload was stored under its own job number
  // only.
  EXPECT_EQ(*db->GetBlob("/logs/octocat/hello/7/1"), "");
}

TEST_P(PushTest, LogUploadRefusals) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat");
  auto repo = AddRepo("octocat", "hello", *owner);
  AddBuild(*repo, 1);
  auto agent = StartAgent(/*serve_logs=*/false);
  ASSERT_TRUE(agent);
  const struct {
    std::string build, job;
    bool fail_updater;
    int want;
  } cases[] = {
      {"x", "1", false, 404}, {"1", "x", false, 404}, {"2", "1", false, 404},
      {"1", "2", false, 404}, {"1", "1", true, 500},
  };
  for (const auto& c : cases) {
    updater->fail = c.fail_updater;
    auto res = agent->PushLogs("octocat", "hello", c.build, c.job, "log");
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, c.want) << c.build << "/" << c.job;
  }
  updater->fail = false;
  EXPECT_EQ(*db->GetBlob("/logs/octocat/hello/1/1"), "");
  // The segment "x" reads as build number 0, so a handler that skipped the lookup would have
  // stored the log under this path.
  EXPECT_EQ(*db->GetBlob("/logs/octocat/hello/0/1"), "");
}

// The states the agent reports are the build's states: a report for a build in any state is
// taken as it comes.
TEST_P(PushTest, ReportsFollowTheAgentWhateverTheStoredState) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat");
  auto repo = AddRepo("octocat", "hello", *owner);
  auto build = AddBuild(*repo, 1, types::StatusSuccess);
  auto agent = StartAgent(/*serve_logs=*/false);
  ASSERT_TRUE(agent);
  auto res =
      agent->PushBuild("octocat", "hello", {{"number", build->Number}, {"status", "running"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The build moves from success back to running, because PushCommit copies the reported status
  // without looking at the stored one.
  EXPECT_EQ(ReadBuild(*repo, build->Number)->Status, "running");
}

class RestartTest : public HandlerTest {
 protected:
  // Whether the datastore lets a later address replace the one recorded for a build.
  bool StoreReplacesAgent() {
    // The probe works on a user and repository of its own, so the addresses it records do not
    // touch the build under test.
    auto owner = AddUser("probe");
    auto repo = AddRepo("probe", "probe", *owner);
    auto build = AddBuild(*repo);
    (void)db->SetAgent(build, "127.0.0.1:1999");
    (void)db->SetAgent(build, "127.0.0.2:1999");
    // The results of both SetAgent calls are dropped because a refused second call is one of the
    // two outcomes being probed; the address read back decides.
    auto addr = db->Agent(build);
    return addr && *addr == "127.0.0.2:1999";
  }
};

// A restarted build polled by another agent: the work is answered in any case, and its live
// log is read from the agent recorded for it.
TEST_P(RestartTest, ABuildPolledAgainAfterARestart) {
  KELPO_REQUIRE_READY();
  const bool replaces = StoreReplacesAgent();
  auto owner = AddUser("octocat", /*admin=*/true);
  auto repo = AddRepo("octocat", "hello", *owner);
  auto build = AddBuild(*repo);
  // Both agents serve live logs, since which of them ends up on record depends on the datastore.
  auto first = StartAgent();
  auto second = StartAgent();
  ASSERT_TRUE(first && second);

  Publish(owner, repo, build);
  auto took = first->Poll();
  ASSERT_TRUE(took);
  ASSERT_EQ(took->status, 200);
  ASSERT_EQ(*db->Agent(build), first->LogAddress());

  // Restarted: queued again, and this time the other agent takes it.
  build->Status = types::StatusPending;
  Publish(owner, repo, build);
  auto again = second->Poll();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->JSON()["build"]["number"], build->Number);

  const std::string failed = "unable to store the agent address " + second->LogAddress() +
                             " for build octocat/hello " + std::to_string(build->Number);
  // "now" is the agent on record after the second poll and "before" the other one, so the checks
  // below read the same for both kinds of datastore.
  auto& now = replaces ? *second : *first;
  auto& before = replaces ? *first : *second;
  if (replaces) {
    EXPECT_FALSE(logs->Contains("unable to store the agent address")) << logs->All();
  } else {
    // This datastore keeps the first address: the failure is logged, without its error text.
    EXPECT_TRUE(logs->Has(spdlog::level::err, failed)) << logs->All();
  }
  EXPECT_EQ(*db->Agent(build), now.LogAddress());

  // Output is prepared only on the agent on record; a stream read from the other agent would not
  // deliver this line.
  auto log = now.Job(build->Jobs[0]->ID);
  log->Stdout("from the agent on record\n");
  log->End();
  Follower browser(Port());
  auto head = browser.Open("/api/stream/octocat/hello/" + std::to_string(build->Number) + "/1",
                           AuthHeader(*owner));
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 200);
  auto e = browser.Next();
  ASSERT_TRUE(e) << e.error().Message();
  // The data holds a backslash followed by an n, not a line break: the stream escapes the newline
  // so that the event stays on one line.
  EXPECT_EQ(e->data, "from the agent on record\\n");
  EXPECT_EQ(before.LogRequests().size(), 0u);
}

class KillTest : public HandlerTest {};

// What an agent sees of a kill: nothing is sent to it. A build still waiting is taken out of
// the queue and never handed out; a build an agent took stays "killed" until the agent's next
// report, which is taken as it comes.
TEST_P(KillTest, AKillAsFarAsTheAgentsProtocolReaches) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat", /*admin=*/true);
  auto repo = AddRepo("octocat", "hello", *owner);
  auto taken = AddBuild(*repo, 2);
  auto agent = StartAgent(/*serve_logs=*/false);
  ASSERT_TRUE(agent);
  const std::string auth = AuthHeader(*owner);

  Publish(owner, repo, taken);
  auto got = agent->Poll();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200);
  ASSERT_EQ(agent
                ->PushBuild(
                    "octocat", "hello",
                    {{"number", taken->Number}, {"status", "running"}, {"started_at", 1425204000}})
                ->status,
            200);

  auto killed =
      Do("DELETE", "/api/repos/octocat/hello/builds/" + std::to_string(taken->Number), auth);
  EXPECT_EQ(killed.status, 200);
  auto stored = ReadBuild(*repo, taken->Number);
  EXPECT_EQ(stored->Status, types::StatusKilled);
  for (const auto& job : stored->Jobs) EXPECT_EQ(job->Status, types::StatusKilled);
  // The runner is asked to cancel every job; with agents it has none of them.
  EXPECT_EQ(runner->Cancelled().size(), 2u);

  // The agent goes on and reports; its reports are the build's states.
  auto job = agent->PushJob("octocat", "hello", std::to_string(taken->Number),
                            {{"number", 1}, {"status", "success"}, {"finished_at", 1425204100}});
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, 200);
  stored = ReadBuild(*repo, taken->Number);
  // The job's report replaced the job's killed status, but the build stays killed until a build
  // report arrives, because the two are stored separately.
  EXPECT_EQ(stored->Status, types::StatusKilled);
  EXPECT_EQ(stored->Jobs[0]->Status, types::StatusSuccess);
  auto done =
      agent->PushBuild("octocat", "hello", {{"number", taken->Number}, {"status", "success"}});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(ReadBuild(*repo, taken->Number)->Status, types::StatusSuccess);

  // A build killed while waiting never reaches an agent.
  auto waiting = AddBuild(*repo);
  Publish(owner, repo, waiting);
  EXPECT_EQ(Do("DELETE", "/api/repos/octocat/hello/builds/" + std::to_string(waiting->Number), auth)
                .status,
            200);
  EXPECT_TRUE(queue->Items().empty());
  auto poll = agent->StartPoll();
  ASSERT_TRUE(Eventually([&] { return Waiting() == 1; }));
  // Silence is the expected result. A queued work would be answered at once, so 200 ms without an
  // answer shows that the kill removed it from the queue.
  EXPECT_FALSE(poll->Wait(200ms).has_value());
  poll->Abandon();
  EXPECT_TRUE(Eventually([&] { return Waiting() == 0; }));
  EXPECT_EQ(ReadBuild(*repo, waiting->Number)->Status, types::StatusKilled);
}

// Every TEST_P of a suite runs once per listed engine, with EngineParamName supplying the suffix
// in the test's name. A fixture without such a line would have its tests defined but never run.
INSTANTIATE_TEST_SUITE_P(Engines, RestartTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sqltest::EngineParamName);
INSTANTIATE_TEST_SUITE_P(Engines, KillTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sqltest::EngineParamName);
INSTANTIATE_TEST_SUITE_P(Engines, GateTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sqltest::EngineParamName);
INSTANTIATE_TEST_SUITE_P(Engines, PushTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sqltest::EngineParamName);

INSTANTIATE_TEST_SUITE_P(Engines, PollTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sqltest::EngineParamName);

}  // namespace
}  // namespace kelpo::server::testing
