/*
 * Tests the router and the mux from the client's side: each test registers routes, runs a real
 * Server on a free loopback port and compares what Fetch brings back with the expected answer.
 * RouterTest builds one route tree for the table, step-count and recovery tests; the others set up
 * a small router or mux of their own. Handlers run on server threads while assertions run on the
 * test's, so results cross over through answers, an atomic counter or the log capture. The server
 * must stop before the handlers it calls go away.
 */
#include "platform/http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/log/log.h"
#include "platform/log/testing/capture.h"

namespace kelpo::platform::http {
namespace {

using testing::Fetch;
using ::testing::HasSubstr;

// Captures log lines for one test.
class LogCapture {
 public:
  // Only lines logged while this object lives are caught, so create it before the action whose
  // output is checked.
  LogCapture() {
    sink_ = log::testing::Capture::Install();
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::string Text() {
    return sink_->Formatted();
  }

 private:
  std::shared_ptr<log::testing::Capture> sink_;
};

Handler text(std::string body) {
  return [body](Context& c) { c.Text(200, body); };
}

// A router shaped like the server's: global steps, an /api group with a step of its own,
// a catch-all OPTIONS route, parameters, and a page for unmatched paths.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : router(RouterOptions{.debug = false}) {
    // Recovery comes first so that it encloses the later steps. The counting step is global, so it
    // also runs for automatic answers such as 405.
    router.Use(Recovery(), Logger(), Named("count", [this](Context&) { global_steps++; }));
    auto api = router.Group("/api", Named("api", [](Context& c) { c.SetHeader("X-Api", "1"); }));
    // This catch-all decides what unmatched paths under /api/ get. GET /api/nothing fits no GET
    // route, but OPTIONS has the path, so the answer is 405 and not the page; /api without its
    // slash lies outside the pattern and gets the page.
    api.OPTIONS("/*path", [](Context& c) { c.SetStatus(200); });
    api.GET("/user", text("user"));
    api.PATCH("/user", text("patched"));
    api.GET("/user/repos", text("repos"));
    api.POST("/user/tokens", text("token"));
    api.GET("/users/:name", [](Context& c) { c.Text(200, "user " + c.Param("name")); });
    auto repo = api.Group("/repos/:owner/:name",
                          Named("repo", [](Context& c) { c.SetHeader("X-Repo", "1"); }));
    // owner and name come from the group's prefix, number from the route itself. For
    // /api/repos/o/n/builds/7 the body is "o/n/7" and then FullPath, the registered pattern and
    // not the requested path.
    repo.GET("/builds/:number", [](Context& c) {
      c.Text(200, c.Param("owner") + "/" + c.Param("name") + "/" + c.Param("number") + " " +
                      c.FullPath());
    });
    // Overlaps /builds/:number, which is registered earlier, so fixed text has to win over an
    // older parameter route.
    repo.GET("/builds/latest", text("fixed beats parameter"));
    api.GET("/panic", Named("thrower", [](Context&) -> void { throw std::runtime_error("boom"); }));
    api.GET("/wiring", [](Context& c) { c.MustGet<int>("datastore"); });
    // The answer is already written when the exception comes, so the client still sees 201 with
    // "partial" and not a 500.
    api.GET("/panic-late", [](Context& c) {
      c.Text(201, "partial");
      throw std::runtime_error("late");
    });
    // The abort in the first handler ends the chain, which leaves a 401 with an empty body.
    api.GET(
        "/stop", [](Context& c) { c.AbortWithStatus(401); },
        [](Context& c) { c.Text(200, "must not run"); });
    api.GET("/files/*rest", [](Context& c) { c.Text(200, "rest=" + c.Param("rest")); });
    router.GET("/authorize", text("authorize"));
    router.POST("/authorize", text("authorize post"));
    router.NoRoute([](Context& c) { c.HTML(200, "<html>index</html>"); });
    server = std::make_unique<Server>(router.AsHandler());
    // Port 0 lets the system pick a free port, which the tests read back through Port(). EXPECT
    // stands here because ASSERT returns from its function, which a constructor does not allow.
    EXPECT_TRUE(server->Listen("127.0.0.1:0"));
    server->Start();
  }
  // Joins the server's threads before any member is destroyed, as a global step captures this and
  // writes to global_steps.
  ~RouterTest() override { server->Stop(); }

  Router router;
  // Atomic because server threads add to it while the test thread reads it.
  std::atomic<int> global_steps{0};
  std::unique_ptr<Server> server;
};

// One request and its expected answer, shared by the router and mux tables. A row without
// content_type leaves the header unchecked, but an empty location demands that there is none.
struct Case {
  std::string method;
  std::string target;
  int status;
  std::string location;  // expected Location, "" for none
  std::string body;      // expected body, "*" for any
  std::string content_type = "*";
};

TEST_F(RouterTest, Table) {
  const std::vector<Case> cases = {
      {"GET", "/api/user", 200, "", "user", "text/plain; charset=utf-8"},
      {"PATCH", "/api/user", 200, "", "patched"},
      {"GET", "/api/user/repos", 200, "", "repos"},
      {"GET", "/api/users/alice", 200, "", "user alice"},
      {"GET", "/api/repos/o/n/builds/7", 200, "", "o/n/7 /api/repos/:owner/:name/builds/:number"},
      {"GET", "/api/repos/o/n/builds/latest", 200, "", "fixed beats parameter"},
      {"GET", "/api/files/a/b.txt", 200, "", "rest=/a/b.txt"},
      {"GET", "/authorize", 200, "", "authorize"},
      {"POST", "/authorize", 200, "", "authorize post"},
      // An escaped slash stays inside its segment; a plain one divides.
      {"GET", "/api/users/a%2Fb", 200, "", "user a/b"},
      {"GET", "/api/users/a%2fb%20c", 200, "", "user a/b c"},
      {"GET", "/api/users/a/b", 405, "", "405 method not allowed", "text/plain"},
      {"GET", "/api/repos/o/n%2Fm/builds/7", 200, "",
       "o/n/m/7 /api/repos/:owner/:name/builds/:number"},
      {"GET", "/api/files/a%2Fb/c.txt", 200, "", "rest=/a/b/c.txt"},
      {"GET", "/api/users/%2F", 200, "", "user /"},
      // A parameter that ends the path may be empty once nothing else claims the path; one
      // inside it may not.
      {"GET", "/api/users/", 200, "", "user "},
      {"GET", "/api/repos/o//builds/7", 405, "", "405 method not allowed", "text/plain"},
      // Trailing slash: 301 for GET, 307 for other methods, the query kept.
      {"GET", "/api/user/", 301, "/api/user", "*"},
      {"GET", "/api/user/?a=1&b=2", 301, "/api/user?a=1&b=2", "*"},
      {"POST", "/api/user/tokens/", 307, "/api/user/tokens", ""},
      {"GET", "/authorize/", 301, "/authorize", "*"},
      // Letter case ignored, to the route's spelling; parameters keep theirs.
      {"GET", "/API/User", 301, "/api/user", "*"},
      {"GET", "/api/USERS/Bob", 301, "/api/users/Bob", "*"},
      {"PATCH", "/Api/user", 307, "/api/user", ""},
      // Another method has the path (OPTIONS /api/*path covers all of /api/).
      {"GET", "/api/nothing", 405, "", "405 method not allowed", "text/plain"},
      {"HEAD", "/api/user", 405, "", "", "text/plain"},
      {"POST", "/api/user", 405, "", "405 method not allowed", "text/plain"},
      {"DELETE", "/authorize", 405, "", "405 method not allowed", "text/plain"},
      {"OPTIONS", "/authorize", 405, "", "405 method not allowed", "text/plain"},
      {"OPTIONS", "/api/anything", 200, "", ""},
      {"OPTIONS", "/api/", 200, "", ""},
      // Nothing claims the path: the page.
      {"GET", "/nothing", 200, "", "<html>index</html>", "text/html; charset=utf-8"},
      {"GET", "/", 200, "", "<html>index</html>"},
      {"GET", "/api", 200, "", "<html>index</html>"},
      {"POST", "/nothing/", 200, "", "<html>index</html>"},
      // A path holding NUL names nothing, not even the page.
      {"GET", "/nothing%00", 404, "", "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/api/user%00", 404, "", "404 page not found\n", "*"},
      {"GET", "/api/users/a%00b", 404, "", "404 page not found\n", "*"},
      {"GET", "/api/users/a%2F%00", 404, "", "404 page not found\n", "*"},
      {"GET", "/api/files/x%00%0d%0aSet-Cookie:%20a=1", 404, "", "404 page not found\n", "*"},
      // Chain control and recovery.
      {"GET", "/api/stop", 401, "", ""},
      {"GET", "/api/panic", 500, "", ""},
      {"GET", "/api/wiring", 500, "", ""},
      {"GET", "/api/panic-late", 201, "", "partial"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto r = Fetch(server->Port(), tc.method, tc.target);
    // A failed fetch ends the whole table, as there is no answer to look at; a failed EXPECT below
    // lets the other rows run.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->Header("Location"), tc.location);
    if (tc.body != "*") {
      EXPECT_EQ(r->body, tc.body);
    }
    if (tc.content_type != "*") {
      EXPECT_EQ(r->Header("Content-Type"), tc.content_type);
    }
  }
}

// Sends CR, LF and NUL percent-encoded, so that handlers receive them decoded, and covers two ways
// into a header: a value set directly and the Location of a redirect.
TEST(HeaderGuard, NoHeaderValueBreaksItsLine) {
  Router router(RouterOptions{.debug = false});
  // Values from the request, as a careless handler would pass them on.
  router.GET("/echo", [](Context& c) {
    c.SetHeader("X-Echo", c.Query("v"));
    c.SetHeader("X-Bad\r\nInjected", "1");
    c.Text(200, "ok");
  });
  router.GET("/go/*rest", [](Context& c) { c.Redirect(302, c.Param("rest")); });
  Server server(router.AsHandler());
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  server.Start();

  auto echo = Fetch(server.Port(), "GET", "/echo?v=a%0d%0aSet-Cookie:%20evil=1%00b");
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(echo->status, 200);
  // Each unwanted byte becomes one space: CR and LF give the two after "a", and NUL gives the one
  // before "b".
  EXPECT_EQ(echo->Header("X-Echo"), "a  Set-Cookie: evil=1 b");
  EXPECT_EQ(echo->Header("Set-Cookie"), "");
  EXPECT_EQ(echo->Header("Injected"), "");
  EXPECT_EQ(echo->body, "ok");

  auto go = Fetch(server.Port(), "GET", "/go/x%0d%0aSet-Cookie:%20evil=1");
  ASSERT_TRUE(go) << go.error().Message();
  EXPECT_EQ(go->status, 302);
  EXPECT_EQ(go->Header("Set-Cookie"), "");
  EXPECT_EQ(go->Header("Location").find_first_of("\r\n"), std::string::npos);
  server.Stop();
}

// The counter records which chains ran: 0 after the redirect, 1 after the 405, 2 after the routed
// request. Each expected value builds on the one before, so the requests cannot be reordered
// alone.
TEST_F(RouterTest, RedirectsRunNoChainAndAutomaticAnswersOnlyTheGlobalSteps) {
  auto redirect = Fetch(server->Port(), "GET", "/api/user/");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(global_steps.load(), 0);
  EXPECT_EQ(redirect->Header("X-Api"), "");

  auto not_allowed = Fetch(server->Port(), "GET", "/api/nothing");
  ASSERT_TRUE(not_allowed);
  EXPECT_EQ(not_allowed->status, 405);
  EXPECT_EQ(global_steps.load(), 1);
  EXPECT_EQ(not_allowed->Header("X-Api"), "");  // the group's steps do not run

  auto routed = Fetch(server->Port(), "GET", "/api/repos/o/n/builds/1");
  ASSERT_TRUE(routed);
  EXPECT_EQ(global_steps.load(), 2);
  EXPECT_EQ(routed->Header("X-Api"), "1");
  EXPECT_EQ(routed->Header("X-Repo"), "1");
}

TEST_F(RouterTest, RecoveryLogsTheFailureAndTheServerGoesOn) {
  LogCapture logs;
  auto r = Fetch(server->Port(), "GET", "/api/panic");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("panic recovered: boom"));
  EXPECT_THAT(text, HasSubstr("step thrower"));
  EXPECT_THAT(text, HasSubstr("GET /api/panic"));
  // A failed chain gets the recovery's message instead of a request log line.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("[HTTP]")));

  // Nothing in the chain sets "datastore", so MustGet throws and Recovery has a second kind of
  // failure to log.
  auto wiring = Fetch(server->Port(), "GET", "/api/wiring");
  ASSERT_TRUE(wiring);
  EXPECT_EQ(wiring->status, 500);
  EXPECT_THAT(logs.Text(), HasSubstr("context value \"datastore\" does not exist"));

  auto after = Fetch(server->Port(), "GET", "/api/user");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// The client column is taken from X-Real-IP in the first request and from the first entry of
// X-Forwarded-For in the second, although both connect over loopback. The query must stay out of
// the line.
TEST(RouterLog, LineCarriesStatusClientMethodPathAndRecordedErrors) {
  Router router(RouterOptions{.debug = false});
  router.Use(Recovery(), Logger());
  router.GET("/fail", [](Context& c) { c.AbortWithError(404, Error("repo lookup failed")); });
  router.GET("/ok", [](Context& c) { c.Text(200, "fine"); });
  Server server(router.AsHandler());
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  server.Start();
  LogCapture logs;
  auto r = Fetch(server.Port(), "GET", "/fail?access_token=secret", "X-Real-IP: 10.1.2.3\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "");  // the error is for the log only
  auto r2 = Fetch(server.Port(), "GET", "/ok", "X-Forwarded-For: 10.9.9.9, 10.0.0.1\r\n");
  ASSERT_TRUE(r2);
  // Stop joins the server's threads, so both requests have finished logging before the text is
  // read.
  server.Stop();
  std::string text = logs.Text();
  EXPECT_THAT(text, ::testing::ContainsRegex(
                        "[0-9]{4}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}:[0-9]{2} \\| 404 \\|"));
  EXPECT_THAT(text, HasSubstr("10.1.2.3 | GET     /fail | error #1: repo lookup failed"));
  EXPECT_THAT(text, HasSubstr("10.9.9.9 | GET     /ok"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("secret")));
}

TEST(RouterDebug, ListsRoutesAndRedirects) {
  // Installed before the router is built, so that nothing it logs from construction onwards is
  // missed. The default options leave debug on.
  LogCapture logs;
  Router router;
  router.GET("/api/user", Named("server.GetUserCurr", [](Context& c) { c.Text(200, "x"); }));
  ASSERT_EQ(router.Routes().size(), 1u);
  EXPECT_EQ(router.Routes()[0].handler, "server.GetUserCurr");
  Server server(router.AsHandler());
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  server.Start();
  ASSERT_TRUE(Fetch(server.Port(), "GET", "/api/user/"));
  server.Stop();
  std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("debug mode"));
  // One step means the handler alone, since no Use was called on this router.
  EXPECT_THAT(text,
              ::testing::ContainsRegex("GET +/api/user +--> server.GetUserCurr \\(1 steps\\)"));
  EXPECT_THAT(text, HasSubstr("redirecting request 301: /api/user/ --> /api/user"));
}

// Registration refuses a repeated method and pattern, a catch-all that is not last and a parameter
// without a name. Routes added after these refusals must still be served.
TEST(RouterRegistration, RejectsDuplicatesAndBadPatterns) {
  Router router(RouterOptions{.debug = false});
  router.GET("/a/:x", [](Context&) {});
  EXPECT_THROW(router.GET("/a/:x", [](Context&) {}), std::invalid_argument);
  EXPECT_THROW(router.GET("/b/*rest/more", [](Context&) {}), std::invalid_argument);
  EXPECT_THROW(router.GET("/c/:", [](Context&) {}), std::invalid_argument);
  // Group steps are fixed when a route is registered: a later Use does not reach it.
  auto g = router.Group("/g");
  g.GET("/early", [](Context& c) { c.Text(200, c.Has("late") ? "late" : "none"); });
  g.Use([](Context& c) { c.Set<bool>("late", true); });
  g.GET("/later", [](Context& c) { c.Text(200, c.Has("late") ? "late" : "none"); });
  // No Stop is needed at the end: server is declared after router, so its destructor stops it
  // while the router still exists.
  Server server(router.AsHandler());
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  server.Start();
  EXPECT_EQ(Fetch(server.Port(), "GET", "/g/early")->body, "none");
  EXPECT_EQ(Fetch(server.Port(), "GET", "/g/later")->body, "late");
}

// A pattern ending in a slash takes its whole subtree, with "/static/" winning over "/", and a
// path that is not in clean form is redirected. The mux sends 301 for POST too, where the router
// sends 307.
TEST(MuxTest, CanonicalPathsAndSubtrees) {
  Mux mux;
  mux.Handle("/static/", [](Context& c) { c.Text(200, "static " + c.Req().Path()); });
  mux.Handle("/", [](Context& c) { c.Text(200, "root " + c.Req().Path()); });
  Server server(mux.AsHandler());
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  server.Start();
  // Escapes survive in Location but not in Path(): //a/./b%2f%20c is sent on to /a/b%2f%20c, while
  // /a/..%2F..%2Fb reaches the handler as /a/../../b.
  const std::vector<Case> cases = {
      {"GET", "/static/app.js", 200, "", "static /static/app.js"},
      {"GET", "/static", 301, "/static/", "*"},
      {"GET", "/static?v=1", 301, "/static/?v=1", "*"},
      {"GET", "//api//user", 301, "/api/user", "*"},
      {"GET", "/a/./b/../c", 301, "/a/c", "*"},
      {"POST", "/api/../x?q=1", 301, "/x?q=1", "*"},
      {"GET", "/a/b/", 200, "", "root /a/b/"},
      {"GET", "/api/user", 200, "", "root /api/user"},
      // An escaped slash is no separator: "..%2F" is no way up, and the path is cleaned and
      // sent on as written.
      {"GET", "/a/..%2F..%2Fb", 200, "", "root /a/../../b"},
      {"GET", "/a/b%2F..", 200, "", "root /a/b/.."},
      {"GET", "/a/../b%2Fc", 301, "/b%2Fc", "*"},
      {"GET", "//a/./b%2f%20c?x=1", 301, "/a/b%2f%20c?x=1", "*"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto r = Fetch(server.Port(), tc.method, tc.target);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->Header("Location"), tc.location);
    if (tc.body != "*") {
      EXPECT_EQ(r->body, tc.body);
    }
  }
}

}  // namespace
}  // namespace kelpo::platform::http
