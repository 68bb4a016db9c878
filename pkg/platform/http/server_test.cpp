#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/http/context.h"
#include "platform/http/testing/client.h"

namespace kelpo::platform::http {
namespace {

using testing::Client;
using testing::Fetch;

size_t countThreads() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A thread that has just been joined can still be listed while the kernel reaps it, longer on
// a busy machine: the fewest threads listed over `looks` more looks 10 ms apart, stopping early
// once there are no more than `enough`.
size_t fewestThreads(int looks, size_t enough = 0) {
  size_t n = countThreads();
  for (int i = 0; i < looks && n > enough; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = std::min(n, countThreads());
  }
  return n;
}

size_t countFds() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Echoes what the handler sees of the request, as JSON.
void echo(Context& c) {
  const auto& r = c.Req();
  nlohmann::json j;
  j["method"] = r.Method();
  j["path"] = r.Path();
  j["query"] = r.RawQuery();
  j["a"] = r.FormValue("a");
  j["q"] = r.Query("q");
  j["post"] = r.PostFormValue("a");
  j["body"] = r.Body();
  j["header"] = r.Header("X-Test");
  j["host"] = r.Host();
  c.JSON(200, j);
}

struct Running {
  explicit Running(HandlerFunc h, ServerOptions o = {}) : server(std::move(h), o) {
    auto st = server.Listen("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error().Message();
    server.Start();
  }
  uint16_t port() const { return server.Port(); }
  Server server;
};

TEST(Server, PlainHandlerSeesRequestParts) {
  Running s(echo);
  auto r =
      Fetch(s.port(), "POST", "/hook/x?q=1&a=fromquery",
            "X-Test: yes\r\nContent-Type: application/x-www-form-urlencoded\r\n", "a=frombody&b=2");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["path"], "/hook/x");
  EXPECT_EQ(j["query"], "q=1&a=fromquery");
  EXPECT_EQ(j["a"], "frombody");  // a form body's value comes before the query's
  EXPECT_EQ(j["post"], "frombody");
  EXPECT_EQ(j["q"], "1");
  EXPECT_EQ(j["header"], "yes");
  EXPECT_EQ(j["host"], "127.0.0.1");
  EXPECT_EQ(j["body"], "a=frombody&b=2");
  EXPECT_TRUE(r->body.ends_with("}\n"));
}

// An answer's field set again goes out once, last and spelled as last set (a client's request
// keeps a re-set field in its place instead: net::Headers::Set).
TEST(Server, AFieldSetAgainGoesOutLast) {
  Running s([](Context& c) {
    c.SetHeader("X-A", "1");
    c.SetHeader("X-B", "2");
    c.SetHeader("x-a", "3");
    c.Text(200, "ok");
  });
  auto r = Fetch(s.port(), "GET", "/");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->headers.GetAll("X-A"), std::vector<std::string>{"3"});
  const auto& fields = r->headers.Entries();
  auto at = [&](std::string_view name) {
    return std::find_if(fields.begin(), fields.end(),
                        [&](const auto& f) { return f.first == name; });
  };
  ASSERT_NE(at("x-a"), fields.end());
  ASSERT_NE(at("X-B"), fields.end());
  EXPECT_LT(at("X-B"), at("x-a"));
}

TEST(Server, ChunkedRequestBodyAndKeepAlivePipelining) {
  Running s(echo);
  Client c(s.port());
  // Two requests in one write: a chunked body, then a plain GET.
  std::string two =
      "POST /one HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "GET /two?q=z HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_TRUE(c.Send(two));
  auto r1 = c.Read();
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(nlohmann::json::parse(r1->body)["body"], "abcde");
  EXPECT_EQ(nlohmann::json::parse(r1->body)["path"], "/one");
  auto r2 = c.Read();
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(nlohmann::json::parse(r2->body)["q"], "z");
  // The connection is still usable.
  auto r3 = c.Do("GET", "/three");
  ASSERT_TRUE(r3);
  EXPECT_EQ(nlohmann::json::parse(r3->body)["path"], "/three");
}

TEST(Server, StartStopManyTimesLeavesNoThreadOrSocket) {
  {
    // Warm-up: runtimes (a sanitizer's, the logger's) may start a thread of their own once.
    Running s(echo);
    ASSERT_TRUE(Fetch(s.port(), "GET", "/warm"));
  }
  // The fewest threads listed over 100 ms: the warm-up's own may still be leaving.
  const size_t threads = fewestThreads(10);
  size_t fds = countFds();
  for (int i = 0; i < 20; ++i) {
    Running s(echo);
    Client idle(s.port());  // an open keep-alive connection at stop time
    auto r = Fetch(s.port(), "GET", "/x");
    ASSERT_TRUE(r);
    ASSERT_TRUE(idle.Connected());
  }
  // A thread left running stays listed through the 2 s the count is given to fall.
  EXPECT_LE(fewestThreads(200, threads), threads);
  EXPECT_EQ(countFds(), fds);
}

TEST(Server, BlockingHandlersDoNotStarveOtherConnections) {
  // One resident thread: the first request blocks it until the second one, on another
  // connection of the same thread, has been answered.
  std::mutex mu;
  std::condition_variable cv;
  bool second_done = false;
  ServerOptions options;
  options.threads = 1;
  Running s(
      [&](Context& c) {
        if (c.Req().Path() == "/first") {
          std::unique_lock lock(mu);
          bool ok = cv.wait_for(lock, std::chrono::seconds(10), [&] { return second_done; });
          c.Text(200, ok ? "released" : "starved");
        } else {
          c.Text(200, "second");
          std::lock_guard lock(mu);
          second_done = true;
          cv.notify_all();
        }
      },
      options);
  Client first(s.port());
  ASSERT_TRUE(first.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto second = Fetch(s.port(), "GET", "/second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "second");
  auto r = first.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
  EXPECT_GE(s.server.WorkerThreads(), 2u);
}

TEST(Server, OneValidHostOrTheRequestIsRefused) {
  Running s(echo);
  struct Case {
    std::string hosts;  // header lines
    int status;
  };
  const std::vector<Case> cases = {
      {"Host: example.com\r\n", 200},
      {"Host: example.com:8080\r\n", 200},
      {"Host: 127.0.0.1:80\r\n", 200},
      {"Host: [::1]:8080\r\n", 200},
      {"Host: [fd00::5]\r\n", 200},
      {"Host: my_host.example-1.org\r\n", 200},
      {"Host:\r\n", 200},
      {"Host: a b\r\n", 400},
      {"Host: example.com\r\nHost: example.com\r\n", 400},
      {"Host: a.com\r\nHost: b.com\r\n", 400},
      {"Host: evil.com/path\r\n", 400},
      {"Host: user@example.com\r\n", 400},
      {"Host: example.com:80x\r\n", 400},
      {"Host: [::1\r\n", 400},
      {"Host: \"quoted\"\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.hosts);
    Client c(s.port());
    ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\n" + tc.hosts + "\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 400) {
      EXPECT_FALSE(r->keep_alive);
    } else {
      EXPECT_EQ(nlohmann::json::parse(r->body)["path"], "/x");
    }
  }
  // An absolute target's host is the request's host too.
  Client c(s.port());
  ASSERT_TRUE(c.Send("GET http://a%20b@x/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST(Server, ListenErrors) {
  Server a(echo);
  ASSERT_TRUE(a.Listen("127.0.0.1:0"));
  Server b(echo);
  auto st = b.Listen("127.0.0.1:" + std::to_string(a.Port()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(a.Port()) + ": bind: address already in use");
  auto bad = b.Listen("127.0.0.1:http-ish");
  ASSERT_FALSE(bad);
}

}  // namespace
}  // namespace kelpo::platform::http
