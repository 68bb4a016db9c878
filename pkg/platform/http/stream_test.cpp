#include "platform/http/stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/sse.h"
#include "platform/http/testing/client.h"
#include "platform/log/log.h"
#include "platform/log/testing/capture.h"

namespace kelpo::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Fetch;

// Waits until pred holds or a few seconds pass.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

size_t countThreads() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(SSETest, Encoding) {
  struct Case {
    std::string id, name, data, wire;
  };
  const std::vector<Case> cases = {
      {"", "message", "{\"a\":1}", "event: message\ndata: {\"a\":1}\n\n"},
      {"0", "message", "hello", "id: 0\nevent: message\ndata: hello\n\n"},
      {"5", "", "x", "id: 5\ndata: x\n\n"},
      {"", "", "", "data: \n\n"},
      {"", "message", "line1\nline2\r\nend", "event: message\ndata: line1\\nline2\\r\\nend\n\n"},
      {"a\nb", "ev\rnt", "d", "id: a\\nb\nevent: ev\\rnt\ndata: d\n\n"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(EncodeEvent(tc.id, tc.name, tc.data), tc.wire);
  }
}

// A hub like the event bus: handlers park streams in it and return.
struct Hub {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Stream>> streams;
  std::atomic<int> closed{0};
  std::atomic<int> gone{0};

  void Add(std::shared_ptr<Stream> s) {
    {
      std::lock_guard lock(mu);
      streams.push_back(s);
    }
    cv.notify_all();
    std::weak_ptr<Stream> weak = s;
    s->OnClose([this, weak] {
      closed++;
      std::lock_guard lock(mu);
      std::erase_if(streams, [&](const auto& p) { return p == weak.lock() || !p; });
    });
    s->CloseNotify()->Subscribe([this] { gone++; });
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return streams.size();
  }
  std::vector<std::shared_ptr<Stream>> Snapshot() {
    std::lock_guard lock(mu);
    return streams;
  }
};

class StreamTest : public ::testing::Test {
 protected:
  explicit StreamTest(ServerOptions opts = {}) : router(RouterOptions{.debug = false}) {
    router.Use(Recovery(), Logger());
    router.GET("/events", [this](Context& c) {
      c.SetHeader("Content-Type", std::string(kContentEventStream));
      auto s = c.Defer();
      hub.Add(s);
    });
    router.GET("/poll", [this](Context& c) {
      // Answers later, from whoever completes the wait.
      auto s = c.Defer();
      std::lock_guard lock(poll_mu);
      polls.push_back(s);
    });
    router.GET("/block", [this](Context& c) {
      // A handler that parks its own thread until the client leaves.
      block_entered++;
      bool left = c.CloseNotify()->WaitFor(10s);
      block_saw_gone = left;
    });
    router.GET("/sync-sse", [](Context& c) {
      c.SetHeader("Content-Type", std::string(kContentEventStream));
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(WriteEvent(c, std::to_string(i), "message", "piece " + std::to_string(i)));
      }
    });
    router.GET("/big", [](Context& c) {
      std::string chunk(100 * 1024, 'x');
      for (int i = 0; i < 5; ++i) (void)c.Write(chunk);
    });
    router.GET("/ok", [](Context& c) { c.Text(200, "ok"); });
    // Ordinary answers of 4 MiB: whole, written in pieces, and whole from a deferred stream.
    router.GET("/whole", [](Context& c) { c.Data(200, "text/plain", std::string(4 << 20, 'w')); });
    router.GET("/pieces", [](Context& c) {
      std::string piece(100 * 1024, 'p');
      for (int i = 0; i < 41; ++i) (void)c.Write(piece);
    });
    router.GET("/deferred-whole", [](Context& c) {
      auto s = c.Defer();
      std::thread([s] { s->Data(200, "text/plain", std::string(4 << 20, 'd')); }).detach();
    });
    // Streams 64 KiB chunks, no further ahead of its client than 256 KiB, until it has gone.
    router.GET("/drained", [this](Context& c) {
      std::string chunk(64 * 1024, 'z');
      while (c.Write(chunk) && c.Flush() && c.Drain(256 * 1024)) produced += chunk.size();
      drained_done = true;
    });
    server = std::make_unique<Server>(router.AsHandler(), opts);
    EXPECT_TRUE(server->Listen("127.0.0.1:0"));
    server->Start();
  }
  ~StreamTest() override { server->Stop(); }
  uint16_t port() { return server->Port(); }

  Router router;
  Hub hub;
  std::mutex poll_mu;
  std::vector<std::shared_ptr<Stream>> polls;
  std::atomic<int> block_entered{0};
  std::atomic<bool> block_saw_gone{false};
  std::atomic<size_t> produced{0};
  std::atomic<bool> drained_done{false};
  std::unique_ptr<Server> server;
};

TEST_F(StreamTest, DeferredStreamWritesEventsThenClosesAndKeepsTheConnection) {
  Client c(port());
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return hub.Size() == 1; }));
  auto s = hub.Snapshot()[0];
  // The handler has returned: its worker is free while the stream stays open.
  ASSERT_TRUE(WriteEvent(*s, "", "message", "{\"n\":1}"));
  auto head = c.ReadHeader();
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  auto first = c.ReadSome();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "event: message\ndata: {\"n\":1}\n\n");
  ASSERT_TRUE(WriteEvent(*s, "7", "message", "a\nb"));
  auto second = c.ReadSome();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "id: 7\nevent: message\ndata: a\\nb\n\n");
  s->Close();
  EXPECT_TRUE(s->Closed());
  EXPECT_FALSE(s->Write("late"));
  auto end = c.ReadSome();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "");  // the last chunk
  EXPECT_EQ(hub.closed.load(), 1);
  EXPECT_EQ(hub.gone.load(), 0);
  // Same connection, next request.
  auto next = c.Do("GET", "/ok");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");
}

TEST_F(StreamTest, ClientLeavingMidStreamFreesEverything) {
  std::weak_ptr<Stream> weak;
  {
    Client c(port());
    ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return hub.Size() == 1; }));
    weak = hub.Snapshot()[0];
    ASSERT_TRUE(WriteEvent(*weak.lock(), "", "message", "one"));
    ASSERT_TRUE(c.ReadHeader());
    ASSERT_TRUE(c.ReadSome());
  }  // the client goes away
  EXPECT_TRUE(eventually([&] { return hub.closed.load() == 1 && hub.gone.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return hub.Size() == 0; }));
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_TRUE(eventually([&] { return server->Connections() == 0; }));
}

TEST_F(StreamTest, DeferredWholeAnswerFromAnotherThread) {
  Client c(port());
  // A second request pipelined behind the deferred one must wait for it.
  ASSERT_TRUE(c.Send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(poll_mu);
    return polls.size() == 1;
  }));
  std::this_thread::sleep_for(50ms);
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lock(poll_mu);
    s = polls[0];
  }
  std::thread completer([s] {
    s->SetHeader("X-Work", "1");
    s->JSON(200, nlohmann::json{{"build", 3}});
  });
  completer.join();
  auto r = c.Read();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("X-Work"), "1");
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
  EXPECT_EQ(r->body, "{\"build\":3}\n");
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");
}

TEST_F(StreamTest, DroppingAnOpenStreamEndsTheAnswer) {
  Client c(port());
  ASSERT_TRUE(c.Send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(poll_mu);
    return polls.size() == 1;
  }));
  {
    std::lock_guard lock(poll_mu);
    polls[0]->SetStatus(500);
    polls.clear();
  }
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
}

TEST_F(StreamTest, ClientGoneReachesABlockingHandler) {
  {
    Client c(port());
    ASSERT_TRUE(c.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return block_entered.load() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return block_saw_gone.load(); }));
}

TEST_F(StreamTest, HandlerStreamingOnItsOwnThread) {
  Client c(port());
  auto r = c.Do("GET", "/sync-sse");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->body,
            "id: 0\nevent: message\ndata: piece 0\n\n"
            "id: 1\nevent: message\ndata: piece 1\n\n"
            "id: 2\nevent: message\ndata: piece 2\n\n");
  auto big = c.Do("GET", "/big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), 500u * 1024);
}

TEST_F(StreamTest, StopClosesOpenStreamsAndJoinsEverything) {
  size_t before = countThreads();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(clients.back()->Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return hub.Size() == 20; }));
  server->Stop();
  EXPECT_EQ(hub.closed.load(), 20);
  EXPECT_EQ(hub.Size(), 0u);
  EXPECT_EQ(server->Connections(), 0u);
  for (auto& c : clients) EXPECT_TRUE(c->WaitClosed());
  EXPECT_LT(countThreads(), before);
}

TEST_F(StreamTest, ManyConcurrentKeepAliveClients) {
  constexpr int kClients = 64;
  constexpr int kRequests = 50;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&] {
      Client c(port());
      for (int i = 0; i < kRequests; ++i) {
        auto r = c.Do("GET", "/ok");
        if (r && r->status == 200 && r->body == "ok" && r->keep_alive) good++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
}

TEST_F(StreamTest, ProtocolEdges) {
  // Expect: 100-continue gets the interim answer before the body is sent.
  {
    Client c(port());
    ASSERT_TRUE(c.Send(
        "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    auto interim = c.ReadHeader(2s);
    ASSERT_TRUE(interim) << interim.error().Message();
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.Send("body"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);  // POST /ok has no route; GET has
  }
  // HTTP/1.0: closed after the answer unless keep-alive was asked for.
  {
    Client c(port());
    ASSERT_TRUE(c.Send("GET /ok HTTP/1.0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    Client c(port());
    ASSERT_TRUE(c.Send("GET /ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Connection"), "keep-alive");
    EXPECT_TRUE(c.Do("GET", "/ok"));
  }
  // "Connection: close" from the client.
  {
    Client c(port());
    ASSERT_TRUE(c.Send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->keep_alive);
    EXPECT_TRUE(c.WaitClosed());
  }
  // A client that sends its request and shuts its sending side still gets the answer.
  {
    Client c(port());
    ASSERT_TRUE(c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    c.ShutdownWrite();
    auto r = c.Read();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "ok");
    EXPECT_TRUE(c.WaitClosed());
  }
}

// A value stored by middleware that tells when it is destroyed.
struct Tracked {
  Tracked(std::mutex* m, std::condition_variable* c, bool* d) : mu(m), cv(c), destroyed(d) {}
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  std::mutex* mu;
  std::condition_variable* cv;
  bool* destroyed;
  ~Tracked() {
    std::lock_guard lock(*mu);
    *destroyed = true;
    cv->notify_all();
  }
};

// A deferred answer keeps only what its stream needs: the chain's values, the request's
// header fields, body and form values, and the answer's headers once sent, go when the
// chain returns, while the stream stays open and answers as before.
class ReleaseTest : public ::testing::Test {
 protected:
  ReleaseTest() : router(RouterOptions{.debug = false}) {
    sink = log::testing::Capture::Install();
    router.Use(Recovery(), Logger());
    auto group = router.Group("/r/:name", Named("load", [this](Context& c) {
                                c.Set("repo", std::make_shared<Tracked>(&mu, &cv, &destroyed));
                                c.Set("user", std::string(4096, 'u'));
                              }));
    // An event stream: its head goes out before the handler returns.
    group.GET("/events", [this](Context& c) {
      EXPECT_EQ(c.Req().Header("X-Extra"), "yes");
      EXPECT_EQ(c.Query("q"), "1");
      c.SetHeader("Content-Type", std::string(kContentEventStream));
      auto s = c.Defer();
      (void)s->Write("");
      park(c, s);
    });
    // A waiting poll: nothing has gone out when the handler returns.
    group.POST("/poll", [this](Context& c) {
      EXPECT_EQ(c.Req().PostFormValue("a"), "1");
      c.SetHeader("X-Early", "1");
      park(c, c.Defer());
    });
    server = std::make_unique<Server>(router.AsHandler());
    EXPECT_TRUE(server->Listen("127.0.0.1:0"));
    server->Start();
  }
  ~ReleaseTest() override {
    server->Stop();
    log::SetSink(nullptr);
  }

  void park(Context& c, std::shared_ptr<Stream> s) {
    std::lock_guard lock(mu);
    EXPECT_FALSE(destroyed);  // the chain still runs
    handle.emplace(c);
    stream = std::move(s);
    cv.notify_all();
  }
  // Waits for the stored values to be destroyed; by then the rest is released too.
  bool waitReleased() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return destroyed; });
  }
  std::shared_ptr<Stream> parked() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return stream != nullptr; });
    return stream;
  }
  void expectChainStateReleased() {
    std::lock_guard lock(mu);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->Get<std::shared_ptr<Tracked>>("repo"), nullptr);
    EXPECT_FALSE(handle->Has("user"));
    EXPECT_TRUE(handle->Params().empty());
    const Request& req = stream->Req();
    EXPECT_TRUE(req.Header().Empty());
    EXPECT_TRUE(req.Body().empty());
    EXPECT_TRUE(req.Query().Empty());
    EXPECT_TRUE(req.PostForm().Empty());
  }
  std::string logged() {
    return sink->Formatted();
  }

  Router router;
  std::unique_ptr<Server> server;
  std::shared_ptr<log::testing::Capture> sink;
  std::mutex mu;
  std::condition_variable cv;
  bool destroyed = false;
  std::optional<Context> handle;
  std::shared_ptr<Stream> stream;
};

TEST_F(ReleaseTest, AnOpenEventStreamKeepsNoneOfTheChainsState) {
  Client c(server->Port());
  ASSERT_TRUE(
      c.Send("GET /r/x/events?q=1 HTTP/1.1\r\nHost: x\r\nX-Real-IP: 10.1.2.3\r\n"
             "X-Extra: yes\r\n\r\n"));
  auto head = c.ReadHeader();
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  auto s = parked();
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitReleased());
  expectChainStateReleased();
  EXPECT_EQ(s->Req().Method(), "GET");
  EXPECT_EQ(s->Req().Path(), "/r/x/events");
  {
    std::lock_guard lock(mu);
    // The answer's headers went out with the head; their storage went with the chain.
    EXPECT_TRUE(handle->Header().Empty());
  }
  s->SetHeader("X-Late", "1");  // too late: ignored, and nothing is stored again
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(handle->Header().Empty());
  }

  // The stream is still open and working.
  EXPECT_FALSE(s->Closed());
  ASSERT_TRUE(WriteEvent(*s, "", "message", "after"));
  auto event = c.ReadSome();
  ASSERT_TRUE(event) << event.error().Message();
  EXPECT_EQ(*event, "event: message\ndata: after\n\n");
  s->Close();
  auto end = c.ReadSome();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "");

  // The request log, written when the stream ended, still names the client and the request.
  ASSERT_TRUE(eventually([&] { return logged().find("[HTTP]") != std::string::npos; }));
  std::string line = logged();
  EXPECT_NE(line.find("10.1.2.3"), std::string::npos) << line;
  EXPECT_NE(line.find("GET     /r/x/events"), std::string::npos) << line;
}

TEST_F(ReleaseTest, AWaitingAnswerStillSetsItsHeadAfterTheRelease) {
  Client c(server->Port());
  const std::string body = "a=1&b=" + std::string(2000, 'b');
  ASSERT_TRUE(
      c.Send("POST /r/x/poll HTTP/1.1\r\nHost: x\r\nContent-Type: "
             "application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body));
  auto s = parked();
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitReleased());
  expectChainStateReleased();
  EXPECT_FALSE(s->Closed());

  // Nothing went out yet: the answer's headers are kept for the head still to come.
  s->SetHeader("X-Work", "1");
  s->JSON(200, nlohmann::json{{"build", 3}});
  auto r = c.Read();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("X-Early"), "1");
  EXPECT_EQ(r->Header("X-Work"), "1");
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->body, "{\"build\":3}\n");
  EXPECT_TRUE(r->keep_alive);
}

struct LimitCase {
  std::string name;
  std::string request;
  int status;
};

ServerOptions smallLimits() {
  ServerOptions o;
  o.max_header_bytes = 4096;
  o.max_request_line = 1024;
  o.max_body_bytes = 1000;
  return o;
}

class LimitTest : public StreamTest {
 protected:
  LimitTest() : StreamTest(smallLimits()) {}
};

TEST_F(LimitTest, OversizedRequestsAreRefused) {
  const std::vector<LimitCase> cases = {
      {"long request line", "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"huge header",
       "GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'b') + "\r\n\r\n", 431},
      {"big body",
       "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'c'),
       413},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port());
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.Read();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_FALSE(r->keep_alive);
    EXPECT_TRUE(c.WaitClosed());
  }
  // A good request still works afterwards, and one just inside the limits too.
  auto ok = Fetch(port(), "GET", "/ok?" + std::string(900, 'a'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

ServerOptions smallBacklog() {
  ServerOptions o;
  o.max_stream_backlog = 1 << 20;
  return o;
}

class BacklogTest : public StreamTest {
 protected:
  BacklogTest() : StreamTest(smallBacklog()) {}
};

TEST_F(BacklogTest, AClientThatStopsReadingIsDroppedNotBuffered) {
  Client c(port());
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return hub.Size() == 1; }));
  auto s = hub.Snapshot()[0];
  std::string chunk(64 * 1024, 'x');
  size_t written = 0;
  // The client never reads: once the socket buffers are full the queue grows, and past the
  // limit the stream ends.
  for (int i = 0; i < 4096 && s->Write(chunk); ++i) {
    written += chunk.size();
    if (s->Closed()) break;
  }
  EXPECT_TRUE(eventually([&] { return s->Closed(); }));
  EXPECT_LT(written, 256u << 20);
  EXPECT_TRUE(eventually([&] { return hub.closed.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return server->Connections() == 0; }));
}

TEST_F(BacklogTest, WholeAnswersAreNeverCutForTheirSize) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"/whole", 4u << 20}, {"/pieces", 41u * 100 * 1024}, {"/deferred-whole", 4u << 20}};
  for (const auto& [path, size] : cases) {
    SCOPED_TRACE(path);
    Client c(port());
    ASSERT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The client reads nothing for a while: far more than the stream limit waits for it.
    std::this_thread::sleep_for(300ms);
    auto r = c.Read();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), size);
    if (path != "/pieces") {
      EXPECT_EQ(r->Header("Content-Length"), std::to_string(size));
    }
    // The connection goes on.
    auto next = c.Do("GET", "/ok");
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(next->body, "ok");
  }
}

TEST_F(BacklogTest, AHandlerThatDrainsKeepsPaceWithItsClientAndIsNeverDropped) {
  // A receive buffer of fixed size, so the kernel cannot take the whole stream in.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int small = 64 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = "GET /drained HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));

  // The client reads nothing: the handler stops once the socket and its 256 KiB are full.
  ASSERT_TRUE(eventually([&] { return produced.load() > 0; }));
  size_t before = 0;
  ASSERT_TRUE(eventually([&] {
    size_t now = produced.load();
    std::this_thread::sleep_for(200ms);
    before = now;
    return produced.load() == now;
  }));
  EXPECT_LT(before, 16u << 20);
  EXPECT_FALSE(drained_done.load()) << "the stream was dropped";

  // Reading lets it go on, well past what the server would keep for a stream: the client
  // reads 20 MiB beyond what was made before it began (the kernel may have held much of
  // that), which only a handler still producing can give.
  size_t got = 0;
  char buf[64 * 1024];
  while (got < before + (20u << 20)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the stream ended after " << got << " bytes";
    got += static_cast<size_t>(n);
  }
  EXPECT_GT(produced.load(), before + (16u << 20));
  EXPECT_FALSE(drained_done.load());
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return drained_done.load(); }));
}

}  // namespace
}  // namespace kelpo::platform::http
