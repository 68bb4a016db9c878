/*
 * Runs the HTTP client against a small server inside the test process, so the checks see the
 * requests as they arrive and control the bytes sent back. A typical test builds a Peer with a
 * handler, calls a client or a transport, then compares the result with what the Peer recorded.
 * The Peer has one accepting thread and one thread per connection, which share the open
 * descriptors and the recorded requests under one mutex. A handler that blocks on a future has to
 * be released before its Peer is destroyed, because the destructor joins those threads.
 */
#include "platform/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kelpo::platform::httpclient {
namespace {

using namespace std::chrono_literals;

// A raw HTTP/1.1 peer on loopback (TCP or a unix socket), so the client is checked against
// bytes on the wire. Connections are kept alive; each request goes to the handler, which writes
// the raw answer itself.
struct SeenRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Ready for use once constructed: the socket already listens by then, so a client that connects
// before accept runs just waits in the backlog. The destructor ends and joins the threads the Peer
// started.
class Peer {
 public:
  using Handler = std::function<void(const SeenRequest&, int fd)>;

  explicit Peer(Handler handler, std::string unix_path = "")
      : handler_(std::move(handler)), unix_path_(std::move(unix_path)) {
    if (unix_path_.empty()) {
      listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Port 0 lets the kernel pick a free port, which getsockname reads back below for URL().
      // Test runs side by side therefore don't compete for a fixed number.
      addr.sin_port = 0;
      int one = 1;
      setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      socklen_t len = sizeof addr;
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    } else {
      listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // The copy is bounded and zero-terminated. The path has to fit sun_path, since a longer one
      // would be cut and the socket bound under another name.
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", unix_path_.c_str());
      EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    EXPECT_EQ(listen(listen_fd_, 64), 0);
    // Started in the constructor body and not in the initializer list, because the loop uses mu_,
    // open_ and workers_, which are declared after acceptor_ and would not exist yet.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~Peer() {
    // The order matters. The flag and the shutdown end the accept loop, and joining the acceptor
    // first means that no connection or worker can be added while the rest is taken down.
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      // Shutdown wakes a worker blocked in recv but leaves the descriptor to it, since Serve
      // closes it through Close. The lock is dropped before the joins, because Close needs it to
      // finish.
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Connections() const { return connections_; }
  // Returns a copy, as workers may still be appending. A request is recorded before its handler
  // runs, so a caller that has its answer finds the request here.
  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Loops because send may take only part of the data. MSG_NOSIGNAL keeps a client that hung up
  // from killing the test process with SIGPIPE; the remaining bytes are then dropped without a
  // word, as some tests hang up on purpose.
  static void Write(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(size_t(n));
    }
  }
  // Content-Length marks the end of the body, so the connection can stay open for the next
  // request. Each line in extra_headers must bring its own "\r\n", because the blank line that
  // ends the head follows directly.
  static void Answer(int fd, int status, const std::string& reason, const std::string& body,
                     const std::string& extra_headers = "") {
    Write(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body);
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      // Counts connections, not requests; the reuse test depends on the difference.
      ++connections_;
      std::lock_guard lock(mu_);
      // Listed before its thread starts, so Close finds the descriptor even if the client hangs up
      // at once.
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Handles the requests of one connection in turn until the client closes it or the destructor
  // shuts it down. buf lives across rounds, since a recv may bring the start of the next request
  // along with the current one.
  void Serve(int fd) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      size_t end;
      // The whole buffer is searched after each recv, so a blank line split between two reads is
      // still found.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return Close(fd);
        buf.append(tmp, size_t(n));
      }
      SeenRequest req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      auto line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      // The target lies between the first and the last space. For "POST /path?q=1 HTTP/1.1" these
      // are at 4 and 14, which gives the 9 characters of "/path?q=1".
      auto sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      // A request without header fields has no line break left in head, so pos starts at the end
      // and the loop is skipped.
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        // The last field has no "\r\n" of its own, because head was cut in front of the blank
        // line. pos then lands beyond head.size() and ends the loop.
        if (next == std::string::npos) next = head.size();
        std::string field = head.substr(pos, next - pos);
        auto colon = field.find(':');
        std::string name = field.substr(0, colon);
        for (auto& c : name) c = char(std::tolower(c));
        std::string value = colon == std::string::npos ? "" : field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // A header sent twice keeps only its last value here.
        req.headers[name] = value;
        pos = next + 2;
      }
      // The body is measured by Content-Length alone; a request without it counts as having none.
      size_t length =
          req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
      while (buf.size() < length) {
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return Close(fd);
        buf.append(tmp, size_t(n));
      }
      req.body = buf.substr(0, length);
      // Removes just this body, so bytes of a following request stay for the next round.
      buf.erase(0, length);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      // Called without the lock, so a handler that blocks holds up neither Seen() nor the other
      // connections.
      handler_(req, fd);
    }
  }

  void Close(int fd) {
    std::lock_guard lock(mu_);
    // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that was already closed and perhaps given out again.
    std::erase(open_, fd);
    close(fd);
  }

  Handler handler_;
  std::string unix_path_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
};

// Sends the request back as "METHOD target body", so a test can read from the answer what arrived.
// The repeated Set-Cookie shows whether both values survive.
void Echo(const SeenRequest& r, int fd) {
  Peer::Answer(fd, 200, "OK", r.method + " " + r.target + " " + r.body,
               "X-Custom-Header: yes\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n");
}

TEST(Client, SendsMethodHeadersBodyAndReadsAnswer) {
  Peer peer(Echo);
  Request req;
  req.method = "POST";
  req.url = peer.URL("/path?q=1");
  req.headers.Set("Accept", "application/vnd.github.v3+json");
  req.body = "hello";
  auto res = DefaultClient().Do(req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Status(), "200 OK");
  EXPECT_EQ(res->body, "POST /path?q=1 hello");
  // Looked up in lower case though the peer sent "X-Custom-Header", so the lookup must ignore
  // case.
  EXPECT_EQ(res->headers.Get("x-custom-header"), "yes");
  EXPECT_EQ(res->headers.GetAll("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));

  auto seen = peer.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["accept"], "application/vnd.github.v3+json");
  EXPECT_EQ(seen[0].headers["user-agent"], "kelpo-server");
  // No content type is invented for a body, and no 100-continue round trip is asked for.
  EXPECT_EQ(seen[0].headers.count("content-type"), 0u);
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
}

TEST(Client, MethodsWithAndWithoutBody) {
  Peer peer(Echo);
  struct Case {
    std::string method, body, want;
  };
  // The wanted texts end in a space when there is no body, because Echo puts one before the empty
  // body.
  for (const Case& c : std::vector<Case>{{"GET", "", "GET /x "},
                                         {"DELETE", "", "DELETE /x "},
                                         {"PATCH", "{}", "PATCH /x {}"},
                                         {"PUT", "", "PUT /x "},
                                         {"POST", "", "POST /x "}}) {
    Request req{.method = c.method, .url = peer.URL("/x"), .body = c.body};
    auto res = DefaultClient().Do(req);
    ASSERT_TRUE(res) << c.method << ": " << res.error().Message();
    EXPECT_EQ(res->body, c.want) << c.method;
  }
  auto seen = peer.Seen();
  ASSERT_EQ(seen.size(), 5u);
  // Index 4 is the POST: the calls run one after another, so Seen() has them in the order of the
  // cases.
  EXPECT_EQ(seen[4].headers["content-length"], "0");  // an empty POST still says so
}

TEST(Client, StatusOtherThan2xxIsAnAnswerNotAnError) {
  Peer peer([](const SeenRequest&, int fd) {
    Peer::Answer(fd, 404, "Not Found", R"({"message":"Not Found"})");
  });
  auto res = DefaultClient().Get(peer.URL("/"));
  // The result holds a value in spite of the 404, so callers have to check the status themselves.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->Status(), "404 Not Found");
  EXPECT_EQ(res->body, R"({"message":"Not Found"})");
}

TEST(Client, ReusesConnectionsAcrossRequestsAndThreads) {
  Peer peer(Echo);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(DefaultClient().Get(peer.URL("/a")));
  // The five calls run one after another, so each can take over the connection the one before it
  // left idle.
  EXPECT_EQ(peer.Connections(), 1);

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        auto res = DefaultClient().Get(peer.URL("/b"));
        if (res && res->status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 20 calls each make 160 answers.
  EXPECT_EQ(ok, 160);
  // At most one new connection for each of the 8 threads, plus the one left from the first part.
  EXPECT_LE(peer.Connections(), 9);
}

TEST(Client, UnixSocket) {
  // The process id in the name keeps test runs at the same time from sharing a socket file.
  auto dir = std::filesystem::temp_directory_path() / ("hc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "peer.sock").string();
  {
    // The inner block ends the client and the peer before the directory with their socket is
    // removed.
    Peer peer(Echo, path);
    auto transport = std::make_shared<Transport>(TransportOptions{.unix_socket = path});
    Client client(transport);
    // The host name needs no lookup, since the socket path decides where the call goes. It only
    // ends up in the Host header, checked below.
    auto res = client.Get("http://docker/v1.15/version");
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body, "GET /v1.15/version ");
    EXPECT_EQ(peer.Seen().at(0).headers["host"], "docker");
  }
  std::filesystem::remove_all(dir);
}

TEST(Client, FollowsRedirects) {
  Peer peer([](const SeenRequest& r, int fd) {
    if (r.target == "/old") {
      // The Location has no host, so the client must resolve it against the first address; the
      // second request then reaches the other branch of this same handler.
      Peer::Answer(fd, 302, "Found", "", "Location: /new\r\nX-Old: 1\r\n");
    } else {
      Peer::Answer(fd, 200, "OK", "new");
    }
  });
  auto res = DefaultClient().Get(peer.URL("/old"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "new");
  EXPECT_FALSE(res->headers.Has("X-Old"));  // headers are the final answer's only
}

TEST(Client, BodyCapCutsWithoutError) {
  Peer peer(
      [](const SeenRequest&, int fd) { Peer::Answer(fd, 200, "OK", std::string(5000, 'x')); });
  Request req{.url = peer.URL("/"), .max_body = 1000};
  auto res = DefaultClient().Do(req);
  ASSERT_TRUE(res) << res.error().Message();
  // The 5000-byte body is cut to the first 1000 bytes, and the result is still a success.
  EXPECT_EQ(res->body.size(), 1000u);
  req.max_body = 5000;  // exactly the body's size
  res = DefaultClient().Do(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), 5000u);
}

TEST(Client, TransportErrorsNeverShowTheQuery) {
  // Nothing listens on this port once the socket is closed.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the kernel assigns a free port.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  auto res = DefaultClient().Get("http://user:pw@127.0.0.1:" + std::to_string(port) +
                                 "/stream/1?token=s3cret");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().find("s3cret"), std::string::npos) << res.error().Message();
  EXPECT_EQ(res.error().Message().find("pw"), std::string::npos) << res.error().Message();
  // The path stays in the message, so a failed call can still be told from others.
  EXPECT_NE(res.error().Message().find("/stream/1"), std::string::npos);
}

TEST(Client, LoopbackIgnoresProxyVariables) {
  Peer peer(Echo);
  // Honouring either variable would send the call to port 9 instead of the peer, and the expected
  // echo would not come back.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  auto res = DefaultClient().Get(peer.URL("/direct"));
  // Cleared before the assertion, because a failing ASSERT returns from the test at once and would
  // leave the variables set for the tests after it.
  unsetenv("http_proxy");
  unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "GET /direct ");
}

TEST(Client, RequestTimeLimit) {
  std::promise<void> release;
  // Shared because the handler is kept in a std::function, which needs a copyable callable, and a
  // plain future can't be copied.
  auto released = release.get_future().share();
  Peer peer([released](const SeenRequest&, int fd) { released.wait(); });
  Request req{.url = peer.URL("/slow"), .timeout = 200ms};
  auto res = DefaultClient().Do(req);
  // Has to come before the ASSERT. If the test returned earlier, the Peer's destructor would join
  // a worker still waiting for this promise.
  release.set_value();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::Timeout)) << res.error().Message();
}

// A peer that hangs holds at most max_active calls and max_waiting more that wait their turn
// within their own limit; a call beyond that fails at once. All are time-outs, and the turns are
// given back when the calls end.
TEST(Client, CallsInFlightAreBoundedAndTheWaitCountsAgainstTheLimit) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Peer peer([released](const SeenRequest& r, int fd) {
    if (r.target == "/slow") released.wait();
    Peer::Answer(fd, 200, "OK", "fine");
  });
  auto transport = std::make_shared<Transport>(
      TransportOptions{.timeout = 1500ms, .max_active = 2, .max_waiting = 1});
  Client client(transport);
  struct Outcome {
    std::optional<Error> error;
    std::chrono::steady_clock::duration took{};
  };
  // Sized before the threads start. Each one writes only its own element, and the elements are
  // read after the joins, so no lock is needed.
  std::vector<Outcome> outcomes(4);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    callers.emplace_back([&, i] {
      const auto t0 = std::chrono::steady_clock::now();
      auto res = client.Do(Request{.url = peer.URL("/slow")});
      outcomes[i].took = std::chrono::steady_clock::now() - t0;
      if (!res) outcomes[i].error = res.error();
    });
    // The calls start about 100ms apart: the first two take the active places, the third waits and
    // the fourth finds no room.
    std::this_thread::sleep_for(100ms);  // in this order
  }
  for (auto& t : callers) t.join();
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(outcomes[i].error);
    EXPECT_TRUE(outcomes[i].error->Is(ErrorKind::Timeout)) << outcomes[i].error->Message();
  }
  // Two in flight and one waiting run out of time; the fourth had no room even to wait.
  for (size_t i = 0; i < 3; ++i) {
    // The third starts at about 200ms and gets a place when the first gives up at 1500ms. With
    // only some 200ms of its own limit left, it ends near 1700ms, again about 1500ms after its
    // start. The bound allows 100ms of slack.
    EXPECT_GE(outcomes[i].took, 1400ms) << i;
    EXPECT_LT(outcomes[i].took, 3s) << i;
  }
  EXPECT_LT(outcomes[3].took, 500ms);
  // The one that waited may have had its turn in its last moments; the fourth never went out.
  EXPECT_LE(peer.Seen().size(), 3u);
  release.set_value();

  // The turns came back: the next calls go through.
  for (int i = 0; i < 3; ++i) {
    // If the timed-out calls had kept their two places, these would wait and time out instead of
    // being answered.
    auto res = client.Do(Request{.url = peer.URL("/fast")});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body, "fine");
  }
}

// A peer that sends the head and the first chunk, then waits for the test's go-ahead.
struct Trickle {
  // Members are destroyed in reverse order, so the promise and the future outlive the peer whose
  // handler waits on them. The destructor body runs before that and gives the go-ahead, which lets
  // the peer's threads be joined.
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  Peer peer{[this](const SeenRequest&, int fd) {
    Peer::Write(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Stream: 1\r\n\r\n");
    // A chunk is its length in hex, a line break, the data and another line break; a chunk of
    // length 0 ends the body.
    Peer::Write(fd, "5\r\nfirst\r\n");
    gone.wait();
    Peer::Write(fd, "6\r\nsecond\r\n0\r\n\r\n");
  }};
  ~Trickle() {
    try {
      // Throws if the test has already given the go-ahead. That is expected, and an exception must
      // not leave a destructor.
      go.set_value();
    } catch (...) {
    }
  }
};

TEST(Stream, DeliversChunksAsTheyArrive) {
  Trickle trickle;
  std::vector<std::string> chunks;
  int head_status = 0;
  auto res = DefaultTransport()->Stream(
      {.url = trickle.peer.URL("/logs")},
      [&](std::string_view chunk) {
        // Copied, because the view is only relied on during the callback.
        chunks.emplace_back(chunk);
        // The first chunk arrives while the peer still holds the rest back.
        if (chunks.size() == 1) trickle.go.set_value();
        return true;
      },
      [&](const Response& head) {
        head_status = head.status;
        EXPECT_EQ(head.headers.Get("x-stream"), "1");
        return true;
      });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(res->status, 200);
  // The bytes went to the callback, so the returned response carries only the head.
  EXPECT_TRUE(res->body.empty());
  // Only the first chunk is checked by itself; the rest is compared joined, as it may arrive in
  // pieces of another size.
  std::string all;
  for (auto& c : chunks) all += c;
  EXPECT_EQ(chunks.front(), "first");
  EXPECT_EQ(all, "firstsecond");
}

TEST(Stream, CallbackEndsReadEarlyWithoutError) {
  Trickle trickle;
  int calls = 0;
  auto res = DefaultTransport()->Stream({.url = trickle.peer.URL("/")}, [&](std::string_view) {
    ++calls;
    // Returning false ends the transfer after one call, while the peer still holds back the second
    // chunk. ~Trickle releases the peer afterwards.
    return false;
  });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(calls, 1);
}

TEST(Stream, CancelFromAnotherThreadUnblocksAtOnce) {
  Trickle trickle;
  auto cancel = CancelToken::New();
  // The request carries a token made from cancel, and the test counts on both sharing one state,
  // so Cancel() below reaches the running transfer.
  Request req{.url = trickle.peer.URL("/"), .cancel = cancel};
  std::atomic<bool> got_first{false};
  // Waits for the first chunk, so the cancel hits a transfer already under way that has nothing
  // more to read.
  std::thread canceller([&] {
    while (!got_first) std::this_thread::sleep_for(1ms);
    cancel.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = DefaultTransport()->Stream(req, [&](std::string_view) {
    got_first = true;
    return true;
  });
  auto waited = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::Canceled)) << res.error().Message();
  // libcurl's own idle wake-up comes after a second; a cancel must not wait for it.
  EXPECT_LT(waited, 900ms);
  // A cancelled token stays cancelled: a later request fails before sending.
  EXPECT_TRUE(cancel.Canceled());
  // Uses the same request and therefore the same cancelled token.
  auto again = DefaultClient().Do(req);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::Canceled));
}

TEST(Helpers, BasicAuthAndStatusText) {
  EXPECT_EQ(BasicAuth("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // The colon is encoded even when the password is empty. "a:" is 2 bytes and needs one "=", while
  // "ab:c" is 4 bytes and needs two.
  EXPECT_EQ(BasicAuth("a", ""), "Basic YTo=");
  EXPECT_EQ(BasicAuth("ab", "c"), "Basic YWI6Yw==");
  EXPECT_EQ(StatusText(201), "Created");
  // Without a reason from the peer, Status() falls back on the standard text for the code; a
  // reason that is set wins.
  Response r{.status = 201};
  EXPECT_EQ(r.Status(), "201 Created");
  r.reason = "Made";
  EXPECT_EQ(r.Status(), "201 Made");
}

}  // namespace
}  // namespace kelpo::platform::httpclient
