// Connections that only wait: time limits for a request's header and for an idle keep-alive
// connection, the connection limit and running out of descriptors. Answers in progress (open
// streams, waiting polls) are never what goes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/context.h"
#include "platform/http/server.h"
#include "platform/http/sse.h"
#include "platform/http/stream.h"
#include "platform/http/testing/client.h"

namespace kelpo::platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Client;
using testing::Fetch;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = 5s) {
  const auto end = Clock::now() + within;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Answers "/ok" at once; "/events" opens an event stream and "/poll" waits without a byte
// sent, both kept here until the test answers them.
struct Site {
  explicit Site(ServerOptions options = {})
      : server(
            [this](Context& c) {
              const std::string& path = c.Req().Path();
              if (path == "/events" || path == "/poll") {
                if (path == "/events") c.SetHeader("Content-Type", "text/event-stream");
                auto s = c.Defer();
                if (path == "/events") (void)s->Write("");
                std::lock_guard lock(mu);
                (path == "/events" ? streams : polls).push_back(s);
                return;
              }
              c.Text(200, "ok");
            },
            options) {
    auto st = server.Listen("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error().Message();
    server.Start();
  }
  ~Site() { server.Stop(); }
  uint16_t Port() const { return server.Port(); }
  size_t Held() {
    std::lock_guard lock(mu);
    return streams.size() + polls.size();
  }

  std::mutex mu;
  std::vector<std::shared_ptr<Stream>> streams, polls;
  Server server;
};

// Opens an event stream (read up to its head) and a waiting poll on c and d.
void openStreamAndPoll(Site& site, Client& events, Client& poll) {
  ASSERT_TRUE(events.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = events.ReadHeader();
  ASSERT_TRUE(head) << head.error().Message();
  ASSERT_EQ(head->status, 200);
  ASSERT_TRUE(poll.Send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return site.Held() == 2; }));
}

// The stream and the poll still answer: an event, then the poll's whole answer.
void expectStreamAndPollAlive(Site& site, Client& events, Client& poll) {
  std::shared_ptr<Stream> stream, waiting;
  {
    std::lock_guard lock(site.mu);
    stream = site.streams.back();
    waiting = site.polls.back();
  }
  EXPECT_FALSE(stream->Closed());
  EXPECT_FALSE(waiting->Closed());
  ASSERT_TRUE(WriteEvent(*stream, "", "message", "still here"));
  auto piece = events.ReadSome();
  ASSERT_TRUE(piece) << piece.error().Message();
  EXPECT_EQ(*piece, "event: message\ndata: still here\n\n");
  waiting->Text(200, "work");
  auto answer = poll.Read();
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->body, "work");
}

TEST(WaitLimits, HeadersAndIdleConnectionsHaveTimeLimitsStreamsAndPollsDoNot) {
  ServerOptions options;
  options.header_timeout = 400ms;
  options.idle_timeout = 800ms;
  Site site(options);
  Client events(site.Port()), poll(site.Port());
  openStreamAndPoll(site, events, poll);

  // A header that trickles in, a byte every 50 ms, never ends: closed at its time limit,
  // counted from its first byte, not from the last.
  Client loris(site.Port());
  ASSERT_TRUE(loris.Send("GET /ok HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  const auto t0 = Clock::now();
  bool closed = false;
  while (!closed && Clock::now() - t0 < 5s) {
    (void)loris.Send("a");
    closed = loris.WaitClosed(50ms);
  }
  const auto loris_after = Clock::now() - t0;
  EXPECT_TRUE(closed) << "a header that never ends holds its connection";
  EXPECT_GE(loris_after, 300ms);
  EXPECT_LT(loris_after, 2s);

  // A new connection that sends nothing is under the header limit too.
  Client silent(site.Port());
  const auto t1 = Clock::now();
  EXPECT_TRUE(silent.WaitClosed(5s));
  EXPECT_GE(Clock::now() - t1, 300ms);

  // A keep-alive connection: open while it keeps asking, closed once idle past its limit.
  Client keep(site.Port());
  for (int i = 0; i < 6; ++i) {
    auto r = keep.Do("GET", "/ok");
    ASSERT_TRUE(r) << "request " << i << ": " << r.error().Message();
    EXPECT_EQ(r->body, "ok");
    std::this_thread::sleep_for(300ms);
  }
  const auto t2 = Clock::now();
  EXPECT_TRUE(keep.WaitClosed(5s));
  EXPECT_GE(Clock::now() - t2, 400ms);

  // Well past both limits, the stream and the poll are still open.
  expectStreamAndPollAlive(site, events, poll);
}

TEST(WaitLimits, AtTheConnectionLimitTheLongestWaitingMakesRoom) {
  ServerOptions options;
  options.max_connections = 8;
  Site site(options);
  Client events(site.Port()), poll(site.Port());
  openStreamAndPoll(site, events, poll);

  std::vector<std::unique_ptr<Client>> halves;
  // Each half request is seen by the server before the next one starts, and well apart, so
  // their order of waiting is the order here even on a loaded machine.
  for (int i = 0; i < 6; ++i) {
    halves.push_back(std::make_unique<Client>(site.Port()));
    ASSERT_TRUE(halves.back()->Send("GET /ok HTTP/1.1\r\nHo"));
    ASSERT_TRUE(eventually([&] { return site.server.Connections() == 3u + i; }));
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(eventually([&] { return site.server.Connections() == 8; }));
  // New clients (who stay) are served, each at the cost of the half request that waited
  // longest.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(site.Port()));
    auto r = clients.back()->Do("GET", "/ok");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(halves[i]->WaitClosed(2s)) << "half request " << i;
  EXPECT_FALSE(halves[5]->WaitClosed(100ms));
  EXPECT_LE(site.server.Connections(), 8u);
  expectStreamAndPollAlive(site, events, poll);
}

TEST(WaitLimits, OnlyAnsweredConnectionsLeftRefusesTheNewOne) {
  ServerOptions options;
  options.max_connections = 2;
  Site site(options);
  Client events(site.Port()), poll(site.Port());
  openStreamAndPoll(site, events, poll);
  Client third(site.Port());
  EXPECT_TRUE(third.WaitClosed(2s));
  expectStreamAndPollAlive(site, events, poll);
}

// A socket made before the descriptors ran out, connected and used later.
struct Spare {
  Spare() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Spare() {
    if (fd >= 0) ::close(fd);
  }
  // Sends a request and returns the status of the answer, 0 when none came in time.
  int Ask(uint16_t port, std::chrono::milliseconds timeout) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    // Kept alive: each answered client keeps its descriptor.
    const std::string req = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return 0;
    }
    std::string got;
    char buf[1024];
    const auto end = Clock::now() + timeout;
    while (got.size() < 12 && Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.size() >= 12 ? std::atoi(got.c_str() + 9) : 0;
  }
  int fd;
};

// The highest descriptor the process holds.
int highestFd() {
  int high = -1;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    high = std::max(high, std::atoi(e.path().filename().c_str()));
  }
  return high;
}

TEST(WaitLimits, OutOfDescriptorsTheLongestWaitingMakesRoom) {
  // No thread added on a busy machine: a new thread's own descriptor would take the room.
  ServerOptions options;
  options.threads = 2;
  options.max_threads = 2;
  Site site(options);
  Client events(site.Port()), poll(site.Port());
  openStreamAndPoll(site, events, poll);
  std::vector<std::unique_ptr<Client>> halves;
  for (int i = 0; i < 20; ++i) {
    halves.push_back(std::make_unique<Client>(site.Port()));
    ASSERT_TRUE(halves.back()->Send("GET /ok HTTP/1.1\r\nHo"));
    ASSERT_TRUE(eventually([&] { return site.server.Connections() == 3u + i; }));
  }
  std::vector<std::unique_ptr<Spare>> spares;
  for (int i = 0; i < 3; ++i) spares.push_back(std::make_unique<Spare>());

  // Not one descriptor left for the server to accept with: the limit just above the highest
  // one held, every gap below it filled.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highestFd()) + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) fillers.push_back(fd);
  std::vector<int> statuses;
  for (auto& spare : spares) statuses.push_back(spare->Ask(site.Port(), 3s));
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(statuses, std::vector<int>({200, 200, 200}));
  // The room came from the half requests that waited longest, one for each new client (fewer
  // when a descriptor of the process came free meanwhile), and none while no client waited.
  std::vector<bool> closed;
  for (auto& half : halves) closed.push_back(half->WaitClosed(50ms));
  const auto dropped = std::count(closed.begin(), closed.end(), true);
  EXPECT_LE(dropped, 3);
  EXPECT_TRUE(std::is_sorted(closed.begin(), closed.end(), std::greater<bool>()))
      << "a newer half request was dropped before an older one";
  expectStreamAndPollAlive(site, events, poll);
}

}  // namespace
}  // namespace kelpo::platform::http
