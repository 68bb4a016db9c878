// The real binary's HTTP side: the router's own answers, the canonical-path redirects, the API
// headers, /static/ and the page for unmatched paths; signing in through the OAuth flow of the
// fake GitHub on SQLite and PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/http/testing/client.h"
#include "test/e2e/harness.h"
#include "types/types.h"

namespace kelpo::e2e {
namespace {

using fakes::github::FakeGitHub;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

// Reads the page from the source tree at run time, in binary mode so that the comparison with a
// served body is byte for byte. A file that cannot be opened yields an empty string, so the tests
// that compare with a served page then fail.
std::string IndexPage() {
  std::ifstream in(KELPO_SOURCE_DIR "/cmd/kelpo-server/static/index.html", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own fake GitHub and its own server process. Members are destroyed in reverse
// order, so kelpo, declared after gh, is killed before the fake it points at goes away.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Kelpo::Start(gh);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, which is why the tests
    // use kelpo without checking it.
    ASSERT_TRUE(started) << started.error().Message();
    kelpo = std::move(*started);
  }
  // A request that fails in transport is recorded as a non-fatal failure and gives a default
  // Response, so a loop over cases goes on to its next row.
  Response Do(const std::string& method, const std::string& target, const std::string& headers = {},
              const std::string& body = {}) {
    auto res = kelpo->Do(method, target, headers, body);
    EXPECT_TRUE(res) << (res ? "" : res.error().Message());
    return res ? *res : Response{};
  }

  FakeGitHub gh;
  std::unique_ptr<Kelpo> kelpo;
};

// Unmatched paths split in two: below /api/ they answer 405, elsewhere 200 with the index page. A
// path that is not canonical is redirected, with 301 for GET but 307 for POST, because 307 obliges
// the client to repeat the method and body.
TEST_F(Routes, RouterAnswers) {
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/api/nothing", 405, ""},
      {"HEAD", "/api/user", 405, ""},
      {"POST", "/api/user", 405, ""},
      {"OPTIONS", "/authorize", 405, ""},
      {"GET", "/api/user/", 301, "/api/user"},
      {"POST", "/api/user/tokens/", 307, "/api/user/tokens"},
      {"GET", "/api//user", 301, "/api/user"},
      {"GET", "/static", 301, "/static/"},
      {"GET", "/nothing", 200, ""},
      {"GET", "/repos/octocat/hello/builds/1", 200, ""},
  };
  const std::string page = IndexPage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response res = Do(c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    // The router's own answers and the page lack the header that ApiAnswersCarryTheSecurityHeaders
    // expects from API routes.
    EXPECT_EQ(res.Header("X-Frame-Options"), "");
    if (!c.location.empty()) {
      EXPECT_EQ(res.Header("Location"), c.location);
    }
    // An answer to HEAD carries no body, so its text cannot be compared.
    if (c.status == 405 && c.method != "HEAD") {
      EXPECT_EQ(res.body, "405 method not allowed");
    }
    if (c.status == 200) {
      EXPECT_EQ(res.body, page);
      EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
    }
  }
}

// A token's label is one segment however it is spelt: escaped slashes and the dots between
// them reach the token routes (the user gate answers, 401) instead of a cleaned path elsewhere,
// and so does an empty label. Plain slashes are separators, and their dots are cleaned.
TEST_F(Routes, EscapedSlashesStayInTheirSegment) {
  // In the last row x/.. cancels out, the next two .. remove tokens and user, and users/hubot is
  // appended to /api. The third row reaches the route with an empty label under DELETE, while
  // RouterAnswers sees the same path redirected under POST.
  struct Case {
    std::string target;
    int status;
    std::string location;
  } cases[] = {
      {"/api/user/tokens/a%2F..%2Fb", 401, ""},
      {"/api/user/tokens/..%2F..%2Fusers%2Fhubot", 401, ""},
      {"/api/user/tokens/", 401, ""},
      {"/api/user/tokens/a/../b", 301, "/api/user/tokens/b"},
      {"/api/user/tokens/x/../../../users/hubot", 301, "/api/users/hubot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response res = Do("DELETE", c.target);
    EXPECT_EQ(res.status, c.status);
    // Compared in every row: a 401 must come without a Location, which shows that the path was not
    // redirected first.
    EXPECT_EQ(res.Header("Location"), c.location);
  }
}

// No request here carries a valid token, so the headers are checked on refusals as well as on the
// OPTIONS answer.
TEST_F(Routes, ApiAnswersCarryTheSecurityHeaders) {
  for (const auto& [method, target, status] :
       std::vector<std::tuple<std::string, std::string, int>>{
           {"GET", "/api/user", 401},
           {"POST", "/api/repos/octocat/hello", 401},
           {"GET", "/api/repos/octocat/hello/builds", 401},
           {"GET", "/api/users", 401},
           {"POST", "/api/queue/pull?token=anything", 405},
           {"GET", "/api/stream/octocat/hello", 401},
           {"OPTIONS", "/api/anything", 200}}) {
    SCOPED_TRACE(method + " " + target);
    Response res = Do(method, target);
    EXPECT_EQ(res.status, status);
    // The 405 of the queue route has an empty body, unlike the router's own 405, whose body is a
    // text.
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "*");
    // ElementsAre demands exactly these four values in this order; an additional or missing one
    // fails.
    EXPECT_THAT(res.headers.GetAll("Cache-Control"),
                ElementsAre("no-cache", "no-store", "max-age=0", "must-revalidate"));
  }
  Response preflight = Do("OPTIONS", "/api/anything");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  // Allow lists HEAD as well, which Access-Control-Allow-Methods above does not.
  EXPECT_EQ(preflight.Header("Allow"), "HEAD,GET,POST,PUT,PATCH,DELETE,OPTIONS");
}

TEST_F(Routes, StaticFilesAreTheBuiltInOnes) {
  Response res = Do("GET", "/static/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, IndexPage());
  EXPECT_EQ(res.Header("X-Frame-Options"), "");
  // The folder address is the canonical one for the index, so naming index.html redirects. A
  // missing file below /static/ is a 404 and does not fall back to the page for unmatched paths.
  EXPECT_EQ(Do("GET", "/static/index.html").status, 301);
  EXPECT_EQ(Do("GET", "/static/nothing.js").status, 404);
}

TEST_F(Routes, RequestLogLeavesOutTheQuery) {
  Response res = Do("GET", "/api/user?access_token=e2e-query-secret");
  EXPECT_EQ(res.status, 401);
  // Waiting for the log line comes first: the check below would pass trivially on output that does
  // not hold the request yet. The spaces after GET are part of the match.
  ASSERT_TRUE(kelpo->WaitForOutput("GET     /api/user"));
  EXPECT_THAT(kelpo->Output(), Not(HasSubstr("e2e-query-secret")));
}

TEST(Debug, StaticComesFromTheFolderBelowTheWorkingDirectory) {
  // Declared before the server so that it is destroyed after it: the process is killed before its
  // working directory is removed.
  TempDir work;
  work.Write("cmd/kelpo-server/static/app.js", "one();\n");
  work.Write("cmd/kelpo-server/static/index.html", "<p>on disk</p>\n");
  FakeGitHub gh;
  auto started = Kelpo::Start(gh, Options{.debug = true, .workdir = work.Path()});
  ASSERT_TRUE(started) << started.error().Message();
  auto& kelpo = *started;
  auto first = kelpo->Do("GET", "/static/app.js");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "one();\n");
  // Rewriting the file while the server runs shows that it is read again for a later request and
  // not kept from the first one.
  work.Write("cmd/kelpo-server/static/app.js", "two();\n");
  EXPECT_EQ(kelpo->Do("GET", "/static/app.js")->body, "two();\n");
  EXPECT_EQ(kelpo->Do("GET", "/static/")->body, "<p>on disk</p>\n");
  // The page for unmatched paths stays the built-in one.
  EXPECT_EQ(kelpo->Do("GET", "/builds")->body, IndexPage());
}

TEST(Debug, APathWithNulIsNotFoundAndNoHeaderLineIsInjected) {
  TempDir work;
  work.Write("cmd/kelpo-server/static/index.html", "<p>on disk</p>\n");
  FakeGitHub gh;
  auto started = Kelpo::Start(gh, Options{.debug = true, .workdir = work.Path()});
  ASSERT_TRUE(started) << started.error().Message();
  // The element type is std::string, not const char*, because the request line below is built with
  // + from a literal.
  for (const std::string target :
       {"/static/%00%0d%0aSet-Cookie:%20evil=1", "/static/%00", "/static/index.html%00.js",
        "/static/%0d%0aSet-Cookie:%20evil=1", "/%00", "/api/user%00"}) {
    SCOPED_TRACE(target);
    // The request is written by hand on a new connection for each target. Decoded, %0d%0a is a
    // line break, so a target copied decoded into a header would start a new header line; the
    // empty Set-Cookie and Location rule that out.
    platform::http::testing::Client c((*started)->Port());
    ASSERT_TRUE(c.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto res = c.Read();
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->Header("Set-Cookie"), "");
    EXPECT_EQ(res->Header("Location"), "");
  }
}

// The server derives its base address from the Host header, so a bad one must be refused before
// any redirect is built. Repeating the header is refused even when both values are equal, as in
// the last case.
TEST_F(Routes, AHostThatIsNotOneValidHostIsRefused) {
  for (const std::string hosts :
       {"Host: a b\r\n", "Host: 127.0.0.1\r\nHost: evil.example\r\n", "Host: evil.example/x\r\n",
        "Host: evil.example\r\nHost: evil.example\r\n"}) {
    SCOPED_TRACE(hosts);
    platform::http::testing::Client c(kelpo->Port());
    // Each hosts value already ends its own lines, so the last line break here is the empty line
    // that closes the header.
    ASSERT_TRUE(c.Send("GET /authorize HTTP/1.1\r\n" + hosts + "\r\n"));
    auto res = c.Read();
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->Header("Location"), "");
  }
  // The server's own address still starts the sign-in.
  platform::http::testing::Client c(kelpo->Port());
  ASSERT_TRUE(c.Send("GET /authorize HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kelpo->Port()) +
                     "\r\n\r\n"));
  auto res = c.Read();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_NE(res->status, 400);
  EXPECT_THAT(res->Header("Location"), HasSubstr("127.0.0.1"));
}

// Has no shared server, unlike Routes, because the engine parameter has to be passed to Start.
class SignIn : public ::testing::TestWithParam<Engine> {};

TEST_P(SignIn, FirstAccountBecomesTheAdministrator) {
  FakeGitHub gh;
  auto started = Kelpo::Start(gh, Options{.engine = GetParam()});
  // Must stand before the assertion: without a PostgreSQL test server, Start marks the test
  // skipped and also returns an error, which would otherwise count as a failure.
  if (IsSkipped()) return;
  ASSERT_TRUE(started) << started.error().Message();
  auto& kelpo = *started;
  // The account has to exist at the fake before SignIn, which has the fake exchange the code for
  // this access token.
  gh.AddAccount("gh-octocat", FakeGitHub::Testdata("get-user.json"),
                FakeGitHub::Testdata("get-user-emails.json"));

  auto token = kelpo->SignIn("gh-octocat");
  ASSERT_TRUE(token) << token.error().Message() << "\n" << kelpo->Output();
  auto me = kelpo->Do("GET", "/api/user", "Authorization: Bearer " + *token + "\r\n");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  Json user = Json::parse(me->body, nullptr, false);
  EXPECT_EQ(user["login"], "octocat");
  EXPECT_EQ(user["admin"], true);
  // The GitHub token must stay out of the log, although the server keeps it in its database, as
  // the check on the stored account shows.
  EXPECT_THAT(kelpo->Output(), Not(HasSubstr("gh-octocat")));

  // The same account as the server stored it, read from the test.
  auto store = kelpo->OpenStore();
  ASSERT_TRUE(store) << store.error().Message();
  auto stored = (*store)->UserLogin("octocat");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_TRUE((*stored)->Admin);
  // Token is the account's GitHub token, not the session token SignIn returned. It reads back in
  // plain form because OpenStore uses the server's secret key.
  EXPECT_EQ((*stored)->Token, "gh-octocat");

  // A token signed by the harness is as good as the one sign-in gave.
  auto again = kelpo->Do("GET", "/api/user", kelpo->Bearer("octocat"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// Runs the sign-in test once per engine, with the engine's name in the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, SignIn, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         platform::sql::testing::EngineParamName);

}  // namespace
}  // namespace kelpo::e2e
