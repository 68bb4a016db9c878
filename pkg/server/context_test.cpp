// The request context and the access middleware, in-process behind a real router and server,
// on SQLite and PostgreSQL, with the fake GitHub behind the real GitHub remote. A probe handler
// at the end of each chain reports what the chain put in the context.
#include "server/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>

#include "config/config.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/log/log.h"
#include "platform/log/testing/capture.h"
#include "platform/sql/testing.h"
#include "remote/builtin/github/github.h"
#include "server/session/session.h"
#include "store/store.h"
#include "test/fakes/github/fake_github.h"
#include "types/json.h"

namespace kelpo::server {
namespace {

namespace sqltest = kelpo::platform::sql::testing;
using fakes::github::FakeGitHub;
using http::testing::Response;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// What the chain left in the context, as JSON.
void probe(http::Context& c) {
  Json out;
  auto user = ToUser(c);
  auto repo = ToRepo(c);
  auto perm = ToPerm(c);
  out["user"] = user ? Json(user->Login) : Json(nullptr);
  out["repo"] = repo ? Json(repo->FullName) : Json(nullptr);
  out["perm"] = perm ? types::ToJson(*perm) : Json(nullptr);
  out["updater"] = ToUpdater(c) != nullptr;
  AnswerJSON(c, 200, out);
}

class ContextTest : public ::testing::TestWithParam<sqltest::Engine> {
 protected:
  void SetUp() override {
    lines = platform::log::testing::Capture::Install();
    db = sqltest::TempDatabase::Create(GetParam());
    if (!db) return;
    conf = std::make_shared<config::Config>();
    conf->Remote.Base = gh.URL();
    conf->Session.Secret = "context-test-secret";
    auto opened = store::New(db->Address(), store::Options{.Key = std::string(32, 'k')});
    ASSERT_TRUE(opened) << opened.error().Message();
    datastore = *opened;
    remote = remote::builtin::github::New(*conf);
    sessions = session::New(conf->Session.Secret);
    gh.AddRepo("octocat", "Hello-World", FakeGitHub::Testdata("get-repo.json"));
  }

  // The router is built once the configuration of the test case is final.
  void Serve() {
    router = std::make_unique<http::Router>(http::RouterOptions{.debug = false});
    router->Use(http::Recovery(), http::Logger());
    auto api = router->Group("/api", SetHeaders(), SetDatastore(datastore), SetRemote(remote),
                             SetSettings(conf), SetSession(sessions), SetUser(sessions));
    api.OPTIONS("/*path", [](http::Context&) {});
    api.GET("/user", MustUser(), probe);
    api.GET("/users", MustAdmin(), probe);
    api.POST("/hook", probe);
    auto repo = api.Group("/repos/:owner/:name", SetRepo(), SetPerm(), CheckPull(), CheckPush());
    repo.GET("/builds", probe);
    repo.DELETE("", probe);
    api.GET("/badges/:owner/:name/status.svg", SetRepo(), probe);
    api.POST("/queue/pull", MustAgent(), SetSettings(conf), SetUpdater(nullptr), probe);
    api.GET("/stream/:owner/:name", SetRepo(), SetPerm(), CheckPull(), probe);
    // Wiring faults: no datastore, no token service in the chain.
    router->GET("/nostore", [](http::Context& c) { ToDatastore(c); });
    router->GET("/nosession", [](http::Context& c) { ToSession(c); });
    srv = std::make_unique<http::Server>(router->AsHandler());
    ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
    srv->Start();
  }

  void TearDown() override {
    if (srv) srv->Stop();
    platform::log::SetSink(nullptr);
  }

  bool Ready() { return db && datastore && !HasFailure(); }

  Response Do(const std::string& method, const std::string& target, const std::string& headers = {},
              const std::string& body = {}) {
    auto res = http::testing::Fetch(srv->Port(), method, target, headers, body);
    EXPECT_TRUE(res) << (res ? "" : res.error().Message());
    return res ? *res : Response{};
  }
  Json Body(const Response& res) { return Json::parse(res.body, nullptr, false); }

  std::shared_ptr<types::User> AddUser(const std::string& login, bool admin = false) {
    auto user = std::make_shared<types::User>();
    user->Login = login;
    user->Token = "gh-" + login;
    user->Admin = admin;
    EXPECT_TRUE(datastore->AddUser(user));
    Json account = FakeGitHub::Testdata("get-user.json");
    account["login"] = login;
    gh.AddAccount(user->Token, account);
    return user;
  }

  std::shared_ptr<types::Repo> AddRepo(const std::string& owner, const std::string& name,
                                       bool is_private) {
    auto repo = std::make_shared<types::Repo>();
    repo->Owner = owner;
    repo->Name = name;
    repo->FullName = owner + "/" + name;
    repo->Private = is_private;
    repo->Hooks = std::make_shared<types::Hooks>();
    repo->Keys = std::make_shared<types::Keypair>();
    EXPECT_TRUE(datastore->AddRepo(repo));
    return repo;
  }

  std::string Bearer(const std::string& kind, const std::string& login,
                     const std::string& label = {}, int64_t issued = 0) {
    types::Token t;
    t.Kind = kind;
    t.Login = login;
    t.Label = label;
    t.Issued = issued ? issued : static_cast<int64_t>(std::time(nullptr));
    auto text = sessions->GenerateToken(t);
    EXPECT_TRUE(text);
    return "Authorization: Bearer " + (text ? *text : std::string()) + "\r\n";
  }

  // A stored personal token and its text.
  std::string Personal(const std::shared_ptr<types::User>& user, const std::string& label,
                       int64_t issued, std::shared_ptr<types::Token>* stored = nullptr) {
    auto token = std::make_shared<types::Token>();
    token->UserID = user->ID;
    token->Kind = types::TokenUser;
    token->Label = label;
    token->Issued = issued;
    EXPECT_TRUE(datastore->AddToken(token));
    if (stored) *stored = token;
    return Bearer(types::TokenUser, user->Login, label, issued);
  }

  std::shared_ptr<platform::log::testing::Capture> lines;
  std::unique_ptr<sqltest::TempDatabase> db;
  FakeGitHub gh;
  std::shared_ptr<config::Config> conf;
  std::shared_ptr<store::Store> datastore;
  std::shared_ptr<remote::Remote> remote;
  std::shared_ptr<session::Session> sessions;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> srv;
};

#define REQUIRE_READY()      \
  do {                       \
    if (IsSkipped()) return; \
    ASSERT_TRUE(Ready());    \
  } while (0)

TEST_P(ContextTest, SessionTokensIdentifyTheCaller) {
  REQUIRE_READY();
  Serve();
  auto alice = AddUser("alice");
  AddUser("root", /*admin=*/true);

  Response res = Do("GET", "/api/user", Bearer(types::TokenSess, "alice"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Body(res)["user"], "alice");
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");

  EXPECT_EQ(Do("GET", "/api/user").status, 401);
  EXPECT_EQ(Do("GET", "/api/user", "Authorization: Bearer junk\r\n").status, 401);
  EXPECT_EQ(Do("GET", "/api/users").status, 401);
  EXPECT_EQ(Do("GET", "/api/users", Bearer(types::TokenSess, "alice")).status, 403);
  EXPECT_EQ(Do("GET", "/api/users", Bearer(types::TokenSess, "root")).status, 200);

  // A session whose user is gone is anonymous.
  ASSERT_TRUE(datastore->DelUser(alice));
  EXPECT_EQ(Do("GET", "/api/user", Bearer(types::TokenSess, "alice")).status, 401);
}

TEST_P(ContextTest, HookTokensAreAnonymous) {
  REQUIRE_READY();
  Serve();
  AddUser("alice");
  Response res = Do("POST", "/api/hook", Bearer(types::TokenHook, "", "octocat/Hello-World"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Body(res)["user"], nullptr);
  // Even a hook token that names a login of a stored user gains nothing from it beyond what
  // its kind allows: it is not a session, so it must match a stored personal token.
  EXPECT_EQ(Do("POST", "/api/hook", Bearer(types::TokenHook, "alice", "x")).status, 403);
}

TEST_P(ContextTest, PersonalTokensHoldOnlyWhileStored) {
  REQUIRE_READY();
  AddRepo("octocat", "Hello-World", /*is_private=*/false);
  Serve();
  auto alice = AddUser("alice");
  std::shared_ptr<types::Token> stored;
  const std::string token = Personal(alice, "ci", 1000, &stored);

  Response ok = Do("GET", "/api/user", token);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Body(ok)["user"], "alice");
  EXPECT_EQ(Do("GET", "/api/badges/octocat/Hello-World/status.svg", token).status, 200);

  // Deleted: refused everywhere, also where anonymous callers may go.
  ASSERT_TRUE(datastore->DelToken(stored));
  Response gone = Do("GET", "/api/user", token);
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(gone.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(Do("GET", "/api/badges/octocat/Hello-World/status.svg", token).status, 403);
  EXPECT_EQ(Do("OPTIONS", "/api/anything", token).status, 403);

  // Re-issued under the same label: only the new one holds.
  const std::string fresh = Personal(alice, "ci", 2000);
  EXPECT_EQ(Do("GET", "/api/user", fresh).status, 200);
  EXPECT_EQ(Do("GET", "/api/user", token).status, 403);

  // Its user deleted: refused.
  ASSERT_TRUE(datastore->DelUser(alice));
  EXPECT_EQ(Do("GET", "/api/user", fresh).status, 403);
  EXPECT_EQ(Do("GET", "/api/badges/octocat/Hello-World/status.svg", fresh).status, 403);
}

TEST_P(ContextTest, PullAndPushGates) {
  REQUIRE_READY();
  AddRepo("octocat", "Hello-World", /*is_private=*/true);
  AddRepo("octocat", "public", /*is_private=*/false);
  gh.AddRepo("octocat", "public", FakeGitHub::Testdata("get-repo.json"));
  Serve();
  auto reader = AddUser("reader");
  auto stranger = AddUser("stranger");
  auto writer = AddUser("writer");
  gh.SetPermissions(reader->Token, "octocat", "Hello-World",
                    {{"admin", false}, {"push", false}, {"pull", true}});
  gh.SetPermissions(reader->Token, "octocat", "public",
                    {{"admin", false}, {"push", false}, {"pull", true}});
  gh.SetPermissions(stranger->Token, "octocat", "Hello-World",
                    {{"admin", false}, {"push", false}, {"pull", false}});
  gh.SetPermissions(writer->Token, "octocat", "public",
                    {{"admin", false}, {"push", true}, {"pull", true}});

  struct Case {
    std::string who, method, target;
    int status;
  } cases[] = {
      {"", "GET", "/api/repos/octocat/Hello-World/builds", 401},
      {"stranger", "GET", "/api/repos/octocat/Hello-World/builds", 404},
      {"reader", "GET", "/api/repos/octocat/Hello-World/builds", 200},
      {"", "GET", "/api/repos/octocat/public/builds", 200},
      {"", "DELETE", "/api/repos/octocat/public", 401},
      {"reader", "DELETE", "/api/repos/octocat/public", 404},
      {"writer", "DELETE", "/api/repos/octocat/public", 200},
      {"", "GET", "/api/stream/octocat/Hello-World", 401},
      {"stranger", "GET", "/api/stream/octocat/Hello-World", 404},
      {"reader", "GET", "/api/stream/octocat/Hello-World", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.method + " " + c.target);
    Response res = Do(c.method, c.target, c.who.empty() ? "" : Bearer(types::TokenSess, c.who));
    EXPECT_EQ(res.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(res.body, "");
    }
  }

  Response seen =
      Do("GET", "/api/repos/octocat/Hello-World/builds", Bearer(types::TokenSess, "reader"));
  EXPECT_EQ(Body(seen)["repo"], "octocat/Hello-World");
  EXPECT_EQ(Body(seen)["perm"], Json::parse(R"({"pull":true,"push":false,"admin":false})"));
  Response anon = Do("GET", "/api/repos/octocat/public/builds");
  EXPECT_EQ(Body(anon)["perm"], Json::parse(R"({"pull":true,"push":false,"admin":false})"));
}

TEST_P(ContextTest, AdministratorsPassWithoutAskingGitHub) {
  REQUIRE_READY();
  AddRepo("octocat", "Hello-World", /*is_private=*/true);
  Serve();
  AddUser("root", /*admin=*/true);
  gh.ClearRequests();
  Response res = Do("DELETE", "/api/repos/octocat/Hello-World", Bearer(types::TokenSess, "root"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Body(res)["perm"], Json::parse(R"({"pull":true,"push":true,"admin":true})"));
  EXPECT_TRUE(gh.Requests().empty());
}

TEST_P(ContextTest, UnregisteredRepositoriesBeforeAnyPermissionWork) {
  REQUIRE_READY();
  Serve();
  AddUser("alice");
  gh.ClearRequests();
  EXPECT_EQ(
      Do("GET", "/api/repos/octocat/nothing/builds", Bearer(types::TokenSess, "alice")).status,
      404);
  EXPECT_EQ(Do("GET", "/api/repos/octocat/nothing/builds").status, 401);
  EXPECT_EQ(Do("GET", "/api/badges/octocat/nothing/status.svg").status, 401);
  EXPECT_TRUE(gh.Requests().empty());
  // The datastore's error goes to the request log, not to the client.
  EXPECT_THAT(lines->All(), HasSubstr("/api/repos/octocat/nothing/builds | error #1:"));
}

TEST_P(ContextTest, FailingPermissionLookupMeansNoPermission) {
  REQUIRE_READY();
  AddRepo("octocat", "Hello-World", /*is_private=*/false);
  Serve();
  auto alice = AddUser("alice");
  gh.AddFailure({.method = "GET", .path = "/repos/octocat/Hello-World", .status = 500});
  // Signed in, GitHub failing: no pull even on a public repository.
  EXPECT_EQ(
      Do("GET", "/api/repos/octocat/Hello-World/builds", Bearer(types::TokenSess, "alice")).status,
      404);
  EXPECT_EQ(Do("GET", "/api/repos/octocat/Hello-World/builds").status, 200);
}

TEST_P(ContextTest, AgentGate) {
  REQUIRE_READY();
  Serve();
  // No agent secret: 405, whatever the request carries.
  EXPECT_EQ(Do("POST", "/api/queue/pull").status, 405);
  EXPECT_EQ(Do("POST", "/api/queue/pull?token=anything").status, 405);

  srv->Stop();
  conf->Agents.Secret = "agent-secret";
  Serve();
  EXPECT_EQ(Do("POST", "/api/queue/pull").status, 401);
  EXPECT_EQ(Do("POST", "/api/queue/pull?token=wrong").status, 401);
  Response ok = Do("POST", "/api/queue/pull?token=agent-secret");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Do("POST", "/api/queue/pull", "Content-Type: application/x-www-form-urlencoded\r\n",
               "token=agent-secret")
                .status,
            200);
  // The body's value comes before the query's.
  EXPECT_EQ(Do("POST", "/api/queue/pull?token=agent-secret",
               "Content-Type: application/x-www-form-urlencoded\r\n", "token=wrong")
                .status,
            401);
}

TEST_P(ContextTest, PreflightAndWiringFaults) {
  REQUIRE_READY();
  Serve();
  Response res = Do("OPTIONS", "/api/anything");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.Header("Access-Control-Allow-Headers"), "Authorization");

  EXPECT_EQ(Do("GET", "/nostore").status, 500);
  EXPECT_EQ(Do("GET", "/nosession").status, 500);
  EXPECT_THAT(lines->All(), HasSubstr("Key \"datastore\" does not exist"));
}

INSTANTIATE_TEST_SUITE_P(Engines, ContextTest,
                         ::testing::Values(sqltest::Engine::SQLite, sqltest::Engine::Postgres),
                         sqltest::EngineParamName);

// --- without a server ---

class FixedRemote : public remote::Remote {
 public:
  kelpo::Status Activate(const types::User&, const types::Repo&, const types::Keypair&,
                         const std::string&) override {
    return {};
  }
  kelpo::Status Deactivate(const types::User&, const types::Repo&, const std::string&) override {
    return {};
  }
  Result<std::shared_ptr<types::Hook>> Hook(const http::Request&) override { return nullptr; }
  Result<std::shared_ptr<types::User>> Login(const std::string&, const std::string&) override {
    return Fail("no");
  }
  Result<std::shared_ptr<types::Netrc>> Netrc(const types::User&) override { return Fail("no"); }
  Result<std::vector<std::string>> Orgs(const types::User&) override { return Fail("no"); }
  Result<std::shared_ptr<types::Perm>> Perm(const types::User& user, const std::string& owner,
                                            const std::string& name) override {
    ++calls;
    if (fail) return Fail("github down");
    return perm;
  }
  Result<std::shared_ptr<types::Repo>> Repo(const types::User&, const std::string&,
                                            const std::string&) override {
    return Fail("no");
  }
  Result<std::string> Script(const types::User&, const types::Repo&, const types::Build&) override {
    return Fail("no");
  }
  kelpo::Status Status(const types::User&, const types::Repo&, const types::Build&) override {
    return {};
  }

  int calls = 0;
  bool fail = false;
  std::shared_ptr<types::Perm> perm =
      std::make_shared<types::Perm>(types::Perm{.Pull = true, .Push = true, .Admin = false});
};

TEST(Perms, TheRuleInOrder) {
  FixedRemote remote;
  types::Repo priv, pub;
  priv.Owner = pub.Owner = "o";
  priv.Name = pub.Name = "n";
  priv.Private = true;
  types::User user, admin;
  user.Login = "u";
  admin.Login = "a";
  admin.Admin = true;

  auto eq = [](const types::Perm& p, bool pull, bool push, bool adm) {
    return p.Pull == pull && p.Push == push && p.Admin == adm;
  };
  EXPECT_TRUE(eq(perms(remote, nullptr, priv), false, false, false));
  EXPECT_TRUE(eq(perms(remote, nullptr, pub), true, false, false));
  EXPECT_TRUE(eq(perms(remote, &admin, priv), true, true, true));
  EXPECT_EQ(remote.calls, 0);
  EXPECT_TRUE(eq(perms(remote, &user, priv), true, true, false));
  EXPECT_EQ(remote.calls, 1);
  remote.fail = true;
  EXPECT_TRUE(eq(perms(remote, &user, pub), false, false, false));
  // The remote's shared record is never changed through the answer.
  remote.fail = false;
  types::Perm copy = perms(remote, &user, pub);
  copy.Admin = true;
  EXPECT_FALSE(remote.perm->Admin);
  EXPECT_NE(perms(remote, &user, pub).Admin, copy.Admin);
}

TEST(PathNumbers, StrictAndLenient) {
  struct Case {
    std::string text;
    std::optional<int64_t> strict;
  } cases[] = {
      {"1", 1},
      {"42", 42},
      {"007", 7},
      {"-3", -3},
      {"+5", 5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseNumber(c.text), c.strict) << "'" << c.text << "'";
    EXPECT_EQ(ParseNumberOrZero(c.text), c.strict.value_or(0)) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace kelpo::server
