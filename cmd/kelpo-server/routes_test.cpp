// The assembled HTTP side in-process: route table order and chains, the router's automatic
// answers, the canonical-path redirects, /static/ and the page for unmatched paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bindata.h"
#include "config/config.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "server/session/session.h"
#include "site.h"

namespace kelpo::main {
namespace {

namespace fs = std::filesystem;
using http::testing::Fetch;
using http::testing::Response;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Runs a whole Site behind a real listener, so each answer passes through the mux, the router and
// the middleware as it would for a browser. A test calls Start once and then Do for each request;
// the route table test sends none and reads the table from the site.
class SiteTest : public ::testing::Test {
 protected:
  // Builds the pieces in dependency order: configuration, session, site, then the server around
  // the site's handler. The other services stay null, so a request sent here must be answered
  // before a handler needs the store or the queue. The return type is void because the ASSERT_
  // macros require it.
  void Start(bool debug = false) {
    auto conf = std::make_shared<config::Config>();
    conf->Session.Secret = "routes-test-secret";
    services.config = conf;
    services.session = server::session::New(conf->Session.Secret);
    // debug chooses where /static/ is read from; the router's own debug option is a separate
    // switch and stays off in both cases.
    auto made = Site::New(services, debug, http::RouterOptions{.debug = false});
    ASSERT_TRUE(made) << made.error().Message();
    site = std::move(*made);
    srv = std::make_unique<http::Server>(site->Handler());
    // Port 0 lets the system pick a free port, so parallel runs don't collide; Do asks the server
    // which one it got.
    ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
    srv->Start();
  }
  // srv is still null when Start stopped at a failed Site::New. Stopping here ends serving before
  // the members are destroyed, which matters because the page handler keeps a pointer into site.
  void TearDown() override {
    if (srv) srv->Stop();
  }

  // A transport failure is recorded as a test failure and yields an empty Response, so the caller
  // can go on comparing. headers is raw text: each line in it must bring its own CRLF.
  Response Do(const std::string& method, const std::string& target,
              const std::string& headers = {}) {
    auto res = Fetch(srv->Port(), method, target, headers);
    EXPECT_TRUE(res) << (res ? "" : res.error().Message());
    return res ? *res : Response{};
  }

  Services services;
  std::unique_ptr<Site> site;
  std::unique_ptr<http::Server> srv;
};

TEST_F(SiteTest, RoutesAreRegisteredInTableOrderWithTheirChains) {
  Start();
  std::vector<std::string> got;
  for (const auto& r : site->Router().Routes()) {
    // One string per route puts order, method, path, handler name and chain length under a single
    // comparison. For GET /api/user the 13 is 2 router steps, 9 API steps and 2 of the route's
    // own; the repository routes at 16 have 5 of their own.
    got.push_back(r.method + " " + r.path + " " + r.handler + " " + std::to_string(r.steps));
  }
  // Steps: recovery and request log, the nine of the API chain, then the route's own.
  const std::vector<std::string> want = {
      "OPTIONS /api/*path main.optionsHandler 12",
      "GET /api/user server.GetUserCurr 13",
      "PATCH /api/user server.PutUserCurr 13",
      "GET /api/user/repos server.GetUserRepos 13",
      "GET /api/user/tokens server.GetUserTokens 13",
      "POST /api/user/tokens server.PostToken 13",
      "DELETE /api/user/tokens/:label server.DelToken 13",
      "GET /api/users server.GetUsers 13",
      "GET /api/users/:name server.GetUser 13",
      "POST /api/users/:name server.PostUser 13",
      "PATCH /api/users/:name server.PutUser 13",
      "DELETE /api/users/:name server.DeleteUser 13",
      "POST /api/repos/:owner/:name server.PostRepo 13",
      "GET /api/repos/:owner/:name server.GetRepo 16",
      "PATCH /api/repos/:owner/:name server.PutRepo 16",
      "DELETE /api/repos/:owner/:name server.DeleteRepo 16",
      "POST /api/repos/:owner/:name/watch server.Subscribe 16",
      "DELETE /api/repos/:owner/:name/unwatch server.Unsubscribe 16",
      "GET /api/repos/:owner/:name/builds server.GetCommits 16",
      "GET /api/repos/:owner/:name/builds/:number server.GetCommit 16",
      "POST /api/repos/:owner/:name/builds/:number server.RunBuild 16",
      "DELETE /api/repos/:owner/:name/builds/:number server.KillBuild 16",
      "GET /api/repos/:owner/:name/logs/:number/:task server.GetLogs 16",
      "GET /api/badges/:owner/:name/status.svg server.GetBadge 13",
      "GET /api/badges/:owner/:name/cc.xml server.GetCC 13",
      "POST /api/hook server.PostHook 12",
      // Agents: the agent chain's three steps, and the repository for the pushes.
      "POST /api/queue/pull server.PollBuild 15",
      "POST /api/queue/push/:owner/:name server.PushCommit 16",
      "POST /api/queue/push/:owner/:name/:commit server.PushBuild 16",
      "POST /api/queue/push/:owner/:name/:commit/:build/logs server.PushLogs 16",
      "GET /api/stream/:owner/:name server.GetRepoEvents 15",
      "GET /api/stream/:owner/:name/:build/:number server.GetStream 15",
      // Sign-in: recovery, request log, the five steps of its chain.
      "GET /authorize server.GetLogin 8",
      "POST /authorize server.GetLogin 8",
  };
  EXPECT_THAT(got, ElementsAreArray(want));
}

// One request and what must come back. With an empty location the Location header isn't looked at.
struct Case {
  std::string method, target, headers;
  int status;
  std::string location;  // for redirects
  bool api_headers;      // the API's security headers expected
};

TEST_F(SiteTest, RouterAnswers) {
  Start();
  const std::string page = *Asset("cmd/kelpo-server/static/index.html");
  const Case cases[] = {
      {"GET", "/api/nothing", "", 405, "", false},
      {"HEAD", "/api/user", "", 405, "", false},
      {"POST", "/api/user", "", 405, "", false},
      {"DELETE", "/api/hook", "", 405, "", false},
      {"OPTIONS", "/authorize", "", 405, "", false},
      {"GET", "/api/user/", "", 301, "/api/user", false},
      {"POST", "/api/user/tokens/", "", 307, "/api/user/tokens", false},
      {"GET", "/API/USER", "", 301, "/api/user", false},
      {"GET", "//api/user", "", 301, "/api/user", false},
      {"GET", "/api/./user", "", 301, "/api/user", false},
      {"GET", "/static", "", 301, "/static/", false},
      {"GET", "/static?x=1", "", 301, "/static/?x=1", false},
      {"GET", "/static/index.html", "", 301, "/static/", false},
      {"GET", "/api/user", "", 401, "", true},
      {"GET", "/api/users", "", 401, "", true},
      {"POST", "/api/repos/octocat/hello", "", 401, "", true},
      {"GET", "/api/user", "Authorization: Bearer not.a.token\r\n", 401, "", true},
      {"OPTIONS", "/api/anything/at/all", "", 200, "", true},
      // No agent secret configured: the agent gate refuses, with the API's headers.
      {"POST", "/api/queue/pull", "", 405, "", true},
      {"POST", "/api/queue/push/o/n?token=x", "", 405, "", true},
      {"GET", "/api/queue/pull", "", 405, "", false},
      {"GET", "/nothing", "", 200, "", false},
      {"GET", "/", "", 200, "", false},
      {"POST", "/some/page", "", 200, "", false},
      {"GET", "/static/missing.js", "", 404, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response res = Do(c.method, c.target, c.headers);
    EXPECT_EQ(res.status, c.status);
    if (!c.location.empty()) {
      EXPECT_EQ(res.Header("Location"), c.location);
    }
    EXPECT_EQ(res.Header("X-Frame-Options"), c.api_headers ? "DENY" : "");
    if (c.api_headers) {
      // The directives must arrive as four separate values in this order, not as one joined line.
      EXPECT_THAT(res.headers.GetAll("Cache-Control"),
                  ElementsAre("no-cache", "no-store", "max-age=0", "must-revalidate"));
      EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(res.Header("X-XSS-Protection"), "1; mode=block");
      EXPECT_EQ(res.Header("Expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
      EXPECT_THAT(res.Header("Last-Modified"), ::testing::EndsWith(" GMT"));
    }
    if (c.status == 405 && !c.api_headers) {
      EXPECT_EQ(res.Header("Content-Type").substr(0, 10), "text/plain");
      if (c.method != "HEAD") {
        EXPECT_EQ(res.body, "405 method not allowed");
      }
    }
    if (c.status == 401) {
      EXPECT_EQ(res.body, "");
    }
    // Of the cases with 200, OPTIONS is answered by optionsHandler; the others are unmatched
    // paths, which get the page for GET and POST alike.
    if (c.status == 200 && c.method != "OPTIONS") {
      EXPECT_EQ(res.body, page);
      EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
    }
  }
}

TEST_F(SiteTest, PreflightAnswer) {
  Start();
  Response res = Do("OPTIONS", "/api/repos/a/b/builds", "Origin: http://elsewhere\r\n");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(res.Header("Access-Control-Allow-Headers"), "Authorization");
  EXPECT_EQ(res.Header("Allow"), "HEAD,GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
}

TEST_F(SiteTest, StaticServesTheBuiltInFiles) {
  Start();
  Response res = Do("GET", "/static/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, *Asset("cmd/kelpo-server/static/index.html"));
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.Header("X-Frame-Options"), "");
  // The value is the start time of the process and can't be predicted here, so the test requires
  // one and sends it back below. Equal times count as unmodified, hence the 304.
  EXPECT_NE(res.Header("Last-Modified"), "");

  // Conditional requests against the time the built-in files report.
  Response again =
      Do("GET", "/static/", "If-Modified-Since: " + res.Header("Last-Modified") + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
}

// With -debug, /static/ reads the folder below the working directory on every request, while
// unmatched paths keep the built-in page.
TEST_F(SiteTest, DebugServesTheFolderBelowTheWorkingDirectory) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/kelpo-site-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path folder = dir / kStaticFolder;
  fs::create_directories(folder / "scripts");
  std::ofstream(folder / "index.html") << "<p>from disk</p>\n";
  std::ofstream(folder / "scripts/app.js") << "one();\n";
  const fs::path old = fs::current_path();
  // kStaticFolder is relative and resolved at each request, so the server reads the temporary
  // folder while this working directory is in force. The setting is process-wide, which is why the
  // old one is put back at the end.
  fs::current_path(dir);

  Start(/*debug=*/true);
  Response js = Do("GET", "/static/scripts/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "one();\n");
  EXPECT_EQ(js.Header("Content-Type"), "text/javascript; charset=utf-8");
  // The temporary stream closes at the end of the statement, so the new bytes are written before
  // the next request reads them.
  std::ofstream(folder / "scripts/app.js") << "two();\n";
  EXPECT_EQ(Do("GET", "/static/scripts/app.js").body, "two();\n");
  EXPECT_EQ(Do("GET", "/static/").body, "<p>from disk</p>\n");
  EXPECT_EQ(Do("GET", "/static/../../etc/passwd").status, 301);  // cleaned first
  EXPECT_EQ(Do("GET", "/static/nothing.js").status, 404);
  // What the build adds and the folder lacks still comes from the built-in copies.
  for (const std::string path :
       {"scripts/kelpo.min.js", "vendor/angular/angular.min.js", "styles/kelpo.css"}) {
    Response built_in = Do("GET", "/static/" + path);
    EXPECT_EQ(built_in.status, 200) << path;
    EXPECT_EQ(built_in.body, *Asset("cmd/kelpo-server/static/" + path)) << path;
  }
  std::ofstream(folder / "scripts/kelpo.min.js") << "mine();\n";
  EXPECT_EQ(Do("GET", "/static/scripts/kelpo.min.js").body, "mine();\n");

  // This page was read from the assets when the site was made, so the index.html on disk has no
  // effect on it.
  EXPECT_EQ(Do("GET", "/some/page").body, *Asset("cmd/kelpo-server/static/index.html"));

  fs::current_path(old);
  fs::remove_all(dir);
}

TEST(IndexPage, IsTheBuiltInPageAsItIs) {
  auto page = indexPage();
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(*page, *Asset("cmd/kelpo-server/static/index.html"));
}

}  // namespace
}  // namespace kelpo::main
