// The repository event stream and the live-log stream, followed by browsers over loopback.
#include "server/stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "runner/builtin/runner.h"
#include "server/handlers_fixture_test.h"
#include "test/docker_engine/fake_engine.h"

namespace kelpo::server::testing {
namespace {

using Json = nlohmann::json;
using fakes::agent::Frame;

// Announces a build change of the repository as the updater does when an agent reports.
void Announce(CountingBus& bus, const std::string& repo, const std::string& msg) {
  bus.Send(std::make_shared<const bus::Event>(bus::Event{"repo", repo, msg}));
}

class EventsTest : public HandlerTest {};

TEST_P(EventsTest, FollowersGetEachEventOfTheirRepositoryOnce) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat", /*admin=*/true);
  auto a = AddRepo("octocat", "a", *owner);
  AddRepo("octocat", "b", *owner);
  const std::string auth = AuthHeader(*owner);

  Follower first(Port()), second(Port()), other(Port());
  for (auto* f : {&first, &second}) {
    auto head = f->Open("/api/stream/octocat/a", auth);
    ASSERT_TRUE(head) << head.error().Message();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head->Header("X-Frame-Options"), "DENY");
  }
  ASSERT_TRUE(other.Open("/api/stream/octocat/b", auth));
  ASSERT_TRUE(Eventually([&] { return events->Subscribers() == 3; }));

  // B's change, then three of A's, then a last one of A: A's followers see A's four, once each.
  Announce(*events, "octocat/b", R"({"number":1,"repo":"b"})");
  Announce(*events, "octocat/a", "{\"number\":1,\n\"status\":\"running\"}");
  Announce(*events, "octocat/a", R"({"number":2})");
  Announce(*events, "octocat/a", R"({"number":3})");
  Announce(*events, "octocat/a", R"({"last":true})");
  // An event of another kind is no repository change.
  events->Send(std::make_shared<const bus::Event>(bus::Event{"user", "octocat/a", "x"}));
  Announce(*events, "octocat/b", R"({"last":true})");

  for (auto* f : {&first, &second}) {
    std::multiset<std::string> got;
    for (;;) {
      auto e = f->Next();
      ASSERT_TRUE(e) << e.error().Message();
      EXPECT_FALSE(e->has_id);
      EXPECT_EQ(e->name, "message");
      EXPECT_EQ(e->raw, "event: message\ndata: " + e->data + "\n\n");
      got.insert(e->data);
      if (e->data == R"({"last":true})") break;
    }
    EXPECT_EQ(got, (std::multiset<std::string>{"{\"number\":1,\\n\"status\":\"running\"}",
                                               R"({"number":2})", R"({"number":3})",
                                               R"({"last":true})"}));
  }
  // B's follower got B's two only.
  auto b1 = other.Next();
  auto b2 = other.Next();
  ASSERT_TRUE(b1 && b2);
  EXPECT_EQ(std::multiset<std::string>({b1->data, b2->data}),
            (std::multiset<std::string>{R"({"number":1,"repo":"b"})", R"({"last":true})"}));
}

TEST_P(EventsTest, AnAgentsReportReachesTheFollowers) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat", /*admin=*/true);
  auto repo = AddRepo("octocat", "a", *owner);
  auto build = AddBuild(*repo, 2);
  Follower browser(Port());
  ASSERT_TRUE(browser.Open("/api/stream/octocat/a", AuthHeader(*owner)));
  ASSERT_TRUE(Eventually([&] { return events->Subscribers() == 1; }));

  auto agent = StartAgent(/*serve_logs=*/false);
  ASSERT_TRUE(agent);
  auto res = agent->PushJob("octocat", "a", std::to_string(build->Number),
                            {{"number", 1}, {"status", "running"}, {"started_at", 1425204000}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto e = browser.Next();
  ASSERT_TRUE(e) << e.error().Message();
  Json msg = Json::parse(e->data);
  EXPECT_EQ(msg["number"], build->Number);
  EXPECT_EQ(msg["jobs"][0]["status"], "running");
  EXPECT_EQ(msg["jobs"][1]["status"], "pending");
}

TEST_P(EventsTest, ABrowserThatLeavesEndsItsSubscription) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat", /*admin=*/true);
  AddRepo("octocat", "a", *owner);
  Follower stays(Port());
  ASSERT_TRUE(stays.Open("/api/stream/octocat/a", AuthHeader(*owner)));
  {
    Follower leaves(Port());
    ASSERT_TRUE(leaves.Open("/api/stream/octocat/a", AuthHeader(*owner)));
    ASSERT_TRUE(Eventually([&] { return events->Subscribers() == 2; }));
    EXPECT_FALSE(logs->Contains("closed event stream"));
    leaves.Leave();
    ASSERT_TRUE(Eventually([&] { return events->Subscribers() == 1; }));
    EXPECT_TRUE(Eventually([&] { return logs->Has(spdlog::level::info, "closed event stream"); }));
  }
  // The one that stays goes on receiving.
  Announce(*events, "octocat/a", "{}");
  auto e = stays.Next();
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->data, "{}");
  EXPECT_FALSE(logs->Contains("nil event received"));
}

TEST_P(EventsTest, OpenStreamsHoldNoThread) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat", /*admin=*/true);
  AddRepo("octocat", "a", *owner);
  const std::string auth = AuthHeader(*owner);
  // More open streams than the server has threads; each one still gets the event.
  constexpr int kStreams = 12;
  std::vector<std::unique_ptr<Follower>> browsers;
  for (int i = 0; i < kStreams; ++i) {
    browsers.push_back(std::make_unique<Follower>(Port()));
    auto head = browsers.back()->Open("/api/stream/octocat/a", auth);
    ASSERT_TRUE(head) << i << ": " << head.error().Message();
    ASSERT_EQ(head->status, 200);
  }
  ASSERT_TRUE(Eventually([&] { return events->Subscribers() == kStreams; }));
  Announce(*events, "octocat/a", R"({"n":1})");
  for (auto& b : browsers) {
    auto e = b->Next();
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->data, R"({"n":1})");
  }
}

// Streams whose client may lag no more than 1 MiB behind.
class StalledEventsTest : public EventsTest {
 protected:
  StalledEventsTest() { server_options.max_stream_backlog = 1 << 20; }
};

// A follower whose browser reads nothing: the agent's reports are answered and the other
// follower gets every event in order while that one's backlog grows; past the limit it is
// dropped, what it had got came in order, and the reports go on being answered.
TEST_P(StalledEventsTest, AFollowerThatReadsNothingHoldsUpNeitherTheAgentNorTheOthers) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat", /*admin=*/true);
  auto repo = AddRepo("octocat", "a", *owner);
  auto build = AddBuild(*repo, 1);
  const std::string auth = AuthHeader(*owner);
  Follower stalled(Port()), reader(Port());
  ASSERT_TRUE(stalled.Open("/api/stream/octocat/a", auth));
  ASSERT_TRUE(reader.Open("/api/stream/octocat/a", auth));
  ASSERT_TRUE(Eventually([&] { return events->Subscribers() == 2; }));
  auto agent = StartAgent(/*serve_logs=*/false);
  ASSERT_TRUE(agent);

  auto report = [&](int64_t started) {
    auto res = agent->PushJob("octocat", "a", std::to_string(build->Number),
                              {{"number", 1}, {"status", "running"}, {"started_at", started}});
    ASSERT_TRUE(res) << res.error().Message();
    ASSERT_EQ(res->status, 200);
    auto e = reader.Next();
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(Json::parse(e->data)["jobs"][0]["started_at"], started);
  };
  // Large build events (as a build with a long matrix makes) until the stalled follower has
  // been dropped; 128 MiB at most.
  const std::string pad(64 << 10, 'x');
  int sent = 0;
  for (; sent < 2000 && events->Subscribers() == 2; ++sent) {
    Announce(*events, "octocat/a", Json{{"n", sent}, {"pad", pad}}.dump());
    auto e = reader.Next();
    ASSERT_TRUE(e) << sent << ": " << e.error().Message();
    ASSERT_EQ(Json::parse(e->data)["n"], sent);
    if (sent % 16 == 0) {
      report(1425204000 + sent);
      if (HasFatalFailure()) return;
    }
  }
  ASSERT_TRUE(Eventually([&] { return events->Subscribers() == 1; })) << sent << " events";
  EXPECT_TRUE(Eventually([&] { return logs->Has(spdlog::level::info, "closed event stream"); }));

  // What reached the stalled browser before the cut is the beginning of the sequence.
  int got = 0;
  while (auto e = stalled.Next()) {
    auto j = Json::parse(e->data, nullptr, /*allow_exceptions=*/false);
    if (j.is_object() && j.contains("n")) {
      EXPECT_EQ(j["n"], got++);
    }
  }
  EXPECT_GT(got, 0);
  EXPECT_LT(got, sent);
  report(1425300000);
}

TEST_P(EventsTest, PullPermissionIsRequired) {
  KELPO_REQUIRE_READY();
  auto owner = AddUser("octocat", /*admin=*/true);
  auto stranger = AddUser("stranger");
  AddRepo("octocat", "private", *owner, /*is_private=*/true);
  AddRepo("octocat", "public", *owner, /*is_private=*/false);
  // The stranger has no access at GitHub.
  gh.SetPermissions(stranger->Token, "octocat", "private",
                    Json{{"admin", false}, {"push", false}, {"pull", false}});

  const struct {
    std::string path;
    std::string headers;
    int want;
  } cases[] = {
      {"/api/stream/octocat/private", "", 401},
      {"/api/stream/octocat/private", AuthHeader(*stranger), 404},
      {"/api/stream/octocat/private/1/1", "", 401},
      {"/api/stream/octocat/private/1/1", AuthHeader(*stranger), 404},
      {"/api/stream/octocat/nope", "", 401},
      {"/api/stream/octocat/nope", AuthHeader(*stranger), 404},
  };
  for (const auto& c : cases) {
    auto res = Do("GET", c.path, c.headers);
    EXPECT_EQ(res.status, c.want) << c.path << " " << c.headers;
    EXPECT_EQ(res.body, "");
  }
  EXPECT_EQ(events->Subscribers(), 0u);

  // An anonymous browser may follow a public repository.
  Follower anonymous(Port());
  auto head = anonymous.Open("/api/stream/octocat/public");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  ASSERT_TRUE(Eventually([&] { return events->Subscribers() == 1; }));
}

// --- live logs from the embedded runner ---

class LiveLogTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    if (Ready()) cfg->Agents.Secret.clear();  // the embedded runner runs the builds
  }

  void Prepare() {
    owner = AddUser("octocat", /*admin=*/true);
    repo = AddRepo("octocat", "hello", *owner);
    build = AddBuild(*repo, 2, types::StatusRunning);
    auth = AuthHeader(*owner);
  }
  std::string JobPath(int job = 1) const {
    return "/api/stream/octocat/hello/" + std::to_string(build->Number) + "/" + std::to_string(job);
  }

  std::shared_ptr<types::User> owner;
  std::shared_ptr<types::Repo> repo;
  std::shared_ptr<types::Build> build;
  std::string auth;
};

TEST_P(LiveLogTest, FramesBecomeEventsWithByteOffsets) {
  KELPO_REQUIRE_READY();
  Prepare();
  auto out = runner->Prepare(build->Jobs[1]->ID);
  Follower browser(Port());
  auto head = browser.Open(JobPath(2), auth);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");

  // Frames of either stream, in frame order; one frame split over writes, two in one write.
  out->Write(Frame(1, "hello"));
  out->Write(Frame(2, "err"));
  const std::string split = Frame(1, "a\nb\r\n");
  out->Write(split.substr(0, 3));
  out->Write(split.substr(3));
  out->Write(Frame(1, "") + Frame(2, "x"));
  out->End();

  const std::vector<std::pair<std::string, std::string>> want = {
      {"0", "hello"}, {"5", "err"}, {"8", "a\\nb\\r\\n"}, {"13", ""}, {"13", "x"}};
  for (const auto& [id, data] : want) {
    auto e = browser.Next();
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_TRUE(e->has_id);
    EXPECT_EQ(e->id, id);
    EXPECT_EQ(e->name, "message");
    EXPECT_EQ(e->data, data);
    EXPECT_EQ(e->raw, "id: " + id + "\nevent: message\ndata: " + data + "\n\n");
  }
  // The container stopped: the answer ends, and the source was closed.
  EXPECT_TRUE(browser.WaitEnd());
  EXPECT_TRUE(Eventually([&] { return out->Closes() >= 1; }));
}

TEST_P(LiveLogTest, ABrowserThatLeavesClosesTheSource) {
  KELPO_REQUIRE_READY();
  Prepare();
  auto out = runner->Prepare(build->Jobs[0]->ID);
  Follower browser(Port());
  ASSERT_TRUE(browser.Open(JobPath(1), auth));
  out->Write(Frame(1, "line\n"));
  auto e = browser.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, "line\\n");
  EXPECT_EQ(out->Closes(), 0);

  browser.Leave();
  // The read in progress ends, and the handler returns: the server is free again.
  EXPECT_TRUE(Eventually([&] { return out->Closes() >= 1; }));
  auto res = Do("GET", "/api/repos/octocat/hello/logs/1/1", auth);
  EXPECT_EQ(res.status, 200);
}

TEST_P(LiveLogTest, AMalformedFrameEndsTheStream) {
  KELPO_REQUIRE_READY();
  Prepare();
  auto out = runner->Prepare(build->Jobs[0]->ID);
  Follower browser(Port());
  ASSERT_TRUE(browser.Open(JobPath(1), auth));
  out->Write(Frame(1, "ok"));
  out->Write(Frame(3, "bad"));
  out->Write(Frame(1, "never"));
  auto e = browser.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, "ok");
  EXPECT_TRUE(browser.WaitEnd());
  auto after = browser.Next();
  EXPECT_FALSE(after);
}

TEST_P(LiveLogTest, EachBrowserHasItsOwnSource) {
  KELPO_REQUIRE_READY();
  Prepare();
  auto one = runner->Prepare(build->Jobs[0]->ID);
  auto two = runner->Prepare(build->Jobs[0]->ID);
  Follower a(Port()), b(Port());
  ASSERT_TRUE(a.Open(JobPath(1), auth));
  ASSERT_TRUE(b.Open(JobPath(1), auth));
  one->Write(Frame(1, "1"));
  two->Write(Frame(1, "2"));
  auto ea = a.Next();
  auto eb = b.Next();
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(std::set<std::string>({ea->data, eb->data}), (std::set<std::string>{"1", "2"}));
  one->End();
  two->End();
  EXPECT_TRUE(a.WaitEnd());
  EXPECT_TRUE(b.WaitEnd());
}

// A job that prints without end: frames of 4 KiB for as long as they are read; counts what
// was read.
class EndlessOutput final : public docker::ReadCloser {
 public:
  EndlessOutput() : frame_(Frame(1, std::string(4088, 'o'))) {}
  Result<std::size_t> Read(std::span<char> out) override {
    if (closed_.load()) return 0;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = frame_[(read_ + i) % frame_.size()];
    read_ += out.size();
    return out.size();
  }
  void Close() override { closed_ = true; }
  std::size_t ReadSoFar() const { return read_.load(); }
  bool Closed() const { return closed_.load(); }

 private:
  const std::string frame_;
  std::atomic<std::size_t> read_{0};
  std::atomic<bool> closed_{false};
};

class EndlessRunner final : public runner::Runner {
 public:
  explicit EndlessRunner(std::shared_ptr<EndlessOutput> out) : out_(std::move(out)) {}
  Status Cancel(const types::Job&) override { return {}; }
  Result<std::unique_ptr<docker::ReadCloser>> Logs(const types::Job&) override {
    struct shared final : docker::ReadCloser {
      std::shared_ptr<EndlessOutput> out;
      Result<std::size_t> Read(std::span<char> buf) override { return out->Read(buf); }
      void Close() override { out->Close(); }
    };
    auto reader = std::make_unique<shared>();
    reader->out = out_;
    return std::unique_ptr<docker::ReadCloser>(std::move(reader));
  }
  Status Run(const queue::Work&) override { return Fail("not used"); }

 private:
  std::shared_ptr<EndlessOutput> out_;
};

// A browser's connection whose receive buffer has a fixed, small size (the kernel would
// otherwise grow it to tens of megabytes on loopback).
int smallBufferConnection(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int size = 64 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_P(LiveLogTest, AStalledBrowserHoldsTheOutputBackAtItsSource) {
  KELPO_REQUIRE_READY();
  Prepare();
  auto out = std::make_shared<EndlessOutput>();
  runner->Delegate(std::make_shared<EndlessRunner>(out));
  int fd = smallBufferConnection(Port());
  ASSERT_GE(fd, 0);
  const std::string req = "GET " + JobPath(1) + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));

  // The browser reads nothing: the job's output is read only until the socket buffers and a
  // little more are full, and the stream stays open.
  ASSERT_TRUE(Eventually([&] { return out->ReadSoFar() > 0; }));
  std::size_t held = 0;
  ASSERT_TRUE(Eventually([&] {
    const std::size_t now = out->ReadSoFar();
    std::this_thread::sleep_for(300ms);
    held = now;
    return out->ReadSoFar() == now;
  }));
  EXPECT_LT(held, 12u << 20);
  EXPECT_FALSE(out->Closed()) << "the stalled browser's stream was dropped";

  // Once it reads, the output flows again, well past what any buffer holds.
  std::size_t got = 0;
  char buf[64 * 1024];
  while (got < 32u << 20) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  EXPECT_GT(out->ReadSoFar(), held + (16u << 20));
  EXPECT_FALSE(out->Closed());
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return out->Closed(); }));
}

TEST_P(LiveLogTest, Refusals) {
  KELPO_REQUIRE_READY();
  Prepare();
  // Nothing prepared for job 2: the runner has no running container for it.
  const std::string n = std::to_string(build->Number);
  for (const std::string& path : std::vector<std::string>{
           "/api/stream/octocat/hello/" + n + "/2", "/api/stream/octocat/hello/x/1",
           "/api/stream/octocat/hello/" + n + "/x", "/api/stream/octocat/hello/99/1",
           "/api/stream/octocat/hello/" + n + "/3"}) {
    auto res = Do("GET", path, auth);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.Header("Content-Type"), "text/event-stream") << path;
    EXPECT_EQ(res.body, "") << path;
  }
}

// The real embedded runner in front of a scripted Docker Engine.
TEST_P(LiveLogTest, TheEmbeddedRunnersContainerOutput) {
  KELPO_REQUIRE_READY();
  Prepare();
  const int64_t running = build->Jobs[0]->ID;
  const std::string output = Frame(1, "step 1\n") + Frame(2, "warning\n") + Frame(1, "done\n");
  kelpo::testing::FakeEngine engine([&](const kelpo::testing::FakeRequest& r) {
    const std::string name = "kelpo-" + std::to_string(running);
    if (r.method == "GET" && r.target == "/v1.15/containers/" + name + "/json") {
      return kelpo::testing::FakeAnswer{
          200, Json{{"Id", "c0ffee"}, {"State", {{"Running", true}}}}.dump()};
    }
    if (r.method == "GET" && r.target.rfind("/v1.15/containers/c0ffee/logs?", 0) == 0) {
      return kelpo::testing::FakeAnswer{200, output, "application/vnd.docker.raw-stream"};
    }
    // Finished builds' containers are gone.
    return kelpo::testing::FakeAnswer{404, R"({"message":"No such container"})"};
  });
  auto real = std::make_shared<runner::builtin::Runner>(
      runner::builtin::NewUpdater(events, db, remote),
      runner::builtin::Runner::Options{.docker_host = engine.Host()});
  runner->Delegate(real);

  Follower browser(Port());
  auto head = browser.Open(JobPath(1), auth);
  ASSERT_TRUE(head) << head.error().Message();
  ASSERT_EQ(head->status, 200);
  for (const auto& [id, data] : std::vector<std::pair<std::string, std::string>>{
           {"0", "step 1\\n"}, {"7", "warning\\n"}, {"15", "done\\n"}}) {
    auto e = browser.Next();
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->id, id);
    EXPECT_EQ(e->data, data);
  }
  EXPECT_TRUE(browser.WaitEnd());

  // A finished job whose container is gone (a running one's would be waited for).
  build->Jobs[1]->Status = types::StatusSuccess;
  ASSERT_TRUE(db->SetJob(build->Jobs[1]));
  auto removed = Do("GET", JobPath(2), auth);
  EXPECT_EQ(removed.status, 404);
  EXPECT_EQ(removed.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(removed.body, "");
}

// --- live logs from remote agents ---

class AgentLogTest : public HandlerTest {
 protected:
  // The agent takes the build through a poll, so its address is on record.
  void Take(FakeAgent& agent) {
    owner = AddUser("octocat", /*admin=*/true);
    repo = AddRepo("octocat", "hello", *owner);
    build = AddBuild(*repo, 2, types::StatusRunning);
    auth = AuthHeader(*owner);
    Publish(owner, repo, build);
    auto got = agent.Poll();
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->status, 200);
  }
  std::string JobPath(int job = 1) const {
    return "/api/stream/octocat/hello/" + std::to_string(build->Number) + "/" + std::to_string(job);
  }
  // No request log line, no recorded error, no log line at all carries the secret.
  void ExpectSecretNeverLogged(const std::string& secret) {
    EXPECT_FALSE(logs->Contains(secret)) << logs->All();
  }

  std::shared_ptr<types::User> owner;
  std::shared_ptr<types::Repo> repo;
  std::shared_ptr<types::Build> build;
  std::string auth;
};

TEST_P(AgentLogTest, ReadFromTheAgentThatTookTheBuild) {
  KELPO_REQUIRE_READY();
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  ASSERT_NO_FATAL_FAILURE(Take(*agent));
  const int64_t job_id = build->Jobs[1]->ID;
  auto log = agent->Job(job_id);
  log->Stdout("cloning\n");  // written before the browser came

  Follower browser(Port());
  auto head = browser.Open(JobPath(2), auth);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(agent->LogRequests(),
            std::vector<std::string>{"/stream/" + std::to_string(job_id) + "?token=" + kSecret});

  ASSERT_TRUE(log->WaitOpen(1));
  log->Stderr("go: downloading\n");
  log->Stdout("ok");
  for (const auto& [id, data] : std::vector<std::pair<std::string, std::string>>{
           {"0", "cloning\\n"}, {"8", "go: downloading\\n"}, {"24", "ok"}}) {
    auto e = browser.Next();
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->id, id);
    EXPECT_EQ(e->data, data);
  }
  // The job ends on the agent: the stream ends.
  log->End();
  EXPECT_TRUE(browser.WaitEnd());
  ExpectSecretNeverLogged(kSecret);
}

TEST_P(AgentLogTest, ABrowserThatLeavesClosesTheAgentsAnswer) {
  KELPO_REQUIRE_READY();
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  ASSERT_NO_FATAL_FAILURE(Take(*agent));
  auto log = agent->Job(build->Jobs[0]->ID);

  // Two browsers, two requests to the agent; the streams are open before any output.
  Follower stays(Port()), leaves(Port());
  auto head = stays.Open(JobPath(1), auth);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 200);
  ASSERT_TRUE(leaves.Open(JobPath(1), auth));
  ASSERT_TRUE(log->WaitOpen(2));
  EXPECT_EQ(log->Served(), 2);
  log->Stdout("1");
  ASSERT_TRUE(stays.Next());
  ASSERT_TRUE(leaves.Next());

  leaves.Leave();
  EXPECT_TRUE(log->WaitOpen(1));
  log->Stdout("2");
  auto e = stays.Next();
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->id, "1");
  EXPECT_EQ(e->data, "2");
  stays.Leave();
  EXPECT_TRUE(log->WaitOpen(0));

  // A browser that leaves while the job is silent closes the agent's answer too.
  auto quiet = agent->Job(build->Jobs[1]->ID);
  Follower early(Port());
  ASSERT_TRUE(early.Open(JobPath(2), auth));
  ASSERT_TRUE(quiet->WaitOpen(1));
  early.Leave();
  EXPECT_TRUE(quiet->WaitOpen(0));
}

TEST_P(AgentLogTest, Failures) {
  KELPO_REQUIRE_READY();
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  ASSERT_NO_FATAL_FAILURE(Take(*agent));
  agent->AnswerStatus(build->Jobs[0]->ID, 401);
  agent->AnswerStatus(build->Jobs[1]->ID, 503);
  // A build no agent took, and one whose agent is not there (nothing listens on port 1).
  auto untaken = AddBuild(*repo);
  auto unreachable = AddBuild(*repo);
  ASSERT_TRUE(db->SetAgent(unreachable, "127.0.0.1:1"));

  const std::string n = std::to_string(build->Number);
  const struct {
    std::string path;
    int want;
  } cases[] = {
      {JobPath(1), 401},
      {JobPath(2), 503},
      {"/api/stream/octocat/hello/" + std::to_string(untaken->Number) + "/1", 500},
      {"/api/stream/octocat/hello/" + std::to_string(unreachable->Number) + "/1", 500},
      {"/api/stream/octocat/hello/" + n + "/3", 404},
      {"/api/stream/octocat/hello/x/1", 404},
  };
  for (const auto& c : cases) {
    auto res = Do("GET", c.path, auth);
    EXPECT_EQ(res.status, c.want) << c.path;
    EXPECT_EQ(res.Header("Content-Type"), "text/event-stream") << c.path;
    EXPECT_EQ(res.body, "") << c.path;
  }
  ExpectSecretNeverLogged(kSecret);
}

TEST_P(AgentLogTest, ASecretOfAnyCharactersReachesTheAgent) {
  KELPO_REQUIRE_READY();
  const std::string secret = "s3cr&t+=/ ?#%";
  cfg->Agents.Secret = secret;
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  ASSERT_NO_FATAL_FAILURE(Take(*agent));
  auto log = agent->Job(build->Jobs[0]->ID);
  log->Stdout("x");
  log->End();
  Follower browser(Port());
  auto head = browser.Open(JobPath(1), auth);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  auto e = browser.Next();
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->data, "x");
  ExpectSecretNeverLogged(secret);
}

INSTANTIATE_TEST_SUITE_P(Engines, AgentLogTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sqltest::EngineParamName);
INSTANTIATE_TEST_SUITE_P(Engines, EventsTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sqltest::EngineParamName);
INSTANTIATE_TEST_SUITE_P(Engines, StalledEventsTest,
                         ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sqltest::EngineParamName);
INSTANTIATE_TEST_SUITE_P(Engines, LiveLogTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sqltest::EngineParamName);

}  // namespace
}  // namespace kelpo::server::testing
