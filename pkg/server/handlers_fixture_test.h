// A small in-process server for the handler tests: a fresh datastore (SQLite or PostgreSQL),
// the fake GitHub as the remote (Enterprise style), the real token service and work queue, and
// a router carrying the routes under test with the chains the server gives them. Log lines
// are captured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/log/log.h"
#include "platform/log/testing/capture.h"
#include "platform/sql/testing.h"
#include "queue/builtin/builtin.h"
#include "remote/builtin/github/github.h"
#include "server/context.h"
#include "server/hook.h"
#include "server/login.h"
#include "server/repos.h"
#include "server/session/session.h"
#include "store/store.h"
#include "test/fakes/github/fake_github.h"
#include "types/types.h"

namespace kelpo::server::testing {

namespace http = kelpo::platform::http;
namespace sqltest = kelpo::platform::sql::testing;
using fakes::github::FakeGitHub;
using Json = nlohmann::ordered_json;
using sqltest::Engine;

using LogCapture = platform::log::testing::Capture;

// The GitHub remote, with the hook parser replaceable by a test.
class ScriptedRemote : public remote::Remote {
 public:
  using HookFn = std::function<Result<std::shared_ptr<types::Hook>>(const http::Request&)>;

  explicit ScriptedRemote(std::shared_ptr<remote::Remote> inner) : inner_(std::move(inner)) {}
  void SetHook(HookFn fn) {
    std::lock_guard lock(mu_);
    hook_ = std::move(fn);
  }

  kelpo::Status Activate(const types::User& user, const types::Repo& repo,
                         const types::Keypair& keys, const std::string& link) override {
    return inner_->Activate(user, repo, keys, link);
  }
  kelpo::Status Deactivate(const types::User& user, const types::Repo& repo,
                           const std::string& link) override {
    return inner_->Deactivate(user, repo, link);
  }
  Result<std::shared_ptr<types::Hook>> Hook(const http::Request& request) override {
    HookFn fn;
    {
      std::lock_guard lock(mu_);
      fn = hook_;
    }
    return fn ? fn(request) : inner_->Hook(request);
  }
  Result<std::shared_ptr<types::User>> Login(const std::string& access_token,
                                             const std::string& refresh_token) override {
    return inner_->Login(access_token, refresh_token);
  }
  Result<std::shared_ptr<types::Netrc>> Netrc(const types::User& user) override {
    return inner_->Netrc(user);
  }
  Result<std::vector<std::string>> Orgs(const types::User& user) override {
    return inner_->Orgs(user);
  }
  Result<std::shared_ptr<types::Perm>> Perm(const types::User& user, const std::string& owner,
                                            const std::string& name) override {
    return inner_->Perm(user, owner, name);
  }
  Result<std::shared_ptr<types::Repo>> Repo(const types::User& user, const std::string& owner,
                                            const std::string& name) override {
    return inner_->Repo(user, owner, name);
  }
  Result<std::string> Script(const types::User& user, const types::Repo& repo,
                             const types::Build& build) override {
    return inner_->Script(user, repo, build);
  }
  kelpo::Status Status(const types::User& user, const types::Repo& repo,
                       const types::Build& build) override {
    return inner_->Status(user, repo, build);
  }

 private:
  std::shared_ptr<remote::Remote> inner_;
  std::mutex mu_;
  HookFn hook_;
};

class HandlerTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    logs = std::make_shared<LogCapture>();
    platform::log::SetSink(logs);

    db = sqltest::TempDatabase::Create(GetParam());
    if (!db) return;  // skipped (no PostgreSQL) or failed

    cfg = std::make_shared<config::Config>();
    cfg->Remote.Base = gh.URL();
    cfg->Auth.Client = "client-id";
    cfg->Auth.Secret = "client-secret";
    cfg->Auth.Authorize = gh.AuthorizeURL();
    cfg->Auth.AccessToken = gh.TokenURL();
    cfg->Auth.Scope = {"repo", "repo:status", "user:email"};
    cfg->Session.Secret = "session-secret";
    gh.SetOAuthApp("client-id", "client-secret");

    auto opened = store::New(db->Address(), store::Options{.Key = std::string(32, 'k')});
    ASSERT_TRUE(opened) << opened.error().Message();
    datastore = *opened;
    remote = std::make_shared<ScriptedRemote>(remote::builtin::github::New(*cfg));
    session = session::New(cfg->Session.Secret);
    queue = queue::builtin::New();

    router = std::make_unique<http::Router>(http::RouterOptions{.debug = false});
    router->Use(http::Recovery());
    auto api =
        router->Group("/api", SetHeaders(), SetDatastore(datastore), SetRemote(remote),
                      SetQueue(queue), SetSettings(cfg), SetSession(session), SetUser(session));
    api.POST("/repos/:owner/:name", MustUser(), PostRepo);
    api.GET("/repos/:owner/:name", SetRepo(), SetPerm(), CheckPull(), CheckPush(), GetRepo);
    // PutRepo also names the context helper that stores a repository; take the handler.
    void (*put_repo)(http::Context&) = PutRepo;
    api.PATCH("/repos/:owner/:name", SetRepo(), SetPerm(), CheckPull(), CheckPush(), put_repo);
    api.DELETE("/repos/:owner/:name", SetRepo(), SetPerm(), CheckPull(), CheckPush(), DeleteRepo);
    api.POST("/repos/:owner/:name/watch", SetRepo(), SetPerm(), CheckPull(), CheckPush(),
             Subscribe);
    api.DELETE("/repos/:owner/:name/unwatch", SetRepo(), SetPerm(), CheckPull(), CheckPush(),
               Unsubscribe);
    api.POST("/hook", PostHook);
    auto sign_in = router->Group("/authorize", SetHeaders(), SetDatastore(datastore),
                                 SetRemote(remote), SetSettings(cfg), SetSession(session));
    sign_in.GET("", GetLogin);
    sign_in.POST("", GetLogin);

    server = std::make_unique<http::Server>(router->AsHandler());
    auto st = server->Listen("127.0.0.1:0");
    ASSERT_TRUE(st) << st.error().Message();
    server->Start();
  }

  void TearDown() override {
    if (server) server->Stop();
    platform::log::SetSink(nullptr);
  }

  bool Ready() const { return db != nullptr && datastore != nullptr && server != nullptr; }

  // One request on a fresh connection; extra header lines are "Name: value\r\n" each.
  http::testing::Response Do(const std::string& method, const std::string& target,
                             const std::string& headers = {}, const std::string& body = {}) {
    auto res = http::testing::Fetch(server->Port(), method, target, headers, body);
    EXPECT_TRUE(res) << (res ? "" : res.error().Message());
    return res ? *res : http::testing::Response{};
  }

  // The base address the handlers derive from the test client's requests ("Host: 127.0.0.1").
  std::string Base() const { return "http://127.0.0.1"; }

  // A stored user whose GitHub token is known to the fake GitHub.
  std::shared_ptr<types::User> AddUser(const std::string& login, bool admin = false) {
    auto user = std::make_shared<types::User>();
    user->Login = login;
    user->Token = "gh-token-" + login;
    user->Email = login + "@example.com";
    user->Admin = admin;
    auto st = datastore->AddUser(user);
    EXPECT_TRUE(st) << st.error().Message();
    Json account = FakeGitHub::Testdata("get-user.json");
    account["login"] = login;
    gh.AddAccount(user->Token, account, FakeGitHub::Testdata("get-user-emails.json"));
    return user;
  }

  // "Authorization: Bearer <session token>\r\n" for login.
  std::string AuthHeader(const std::string& login) {
    types::Token t;
    t.Kind = types::TokenSess;
    t.Login = login;
    t.Issued = static_cast<int64_t>(std::time(nullptr));
    auto text = session->GenerateToken(t);
    EXPECT_TRUE(text);
    return "Authorization: Bearer " + (text ? *text : std::string()) + "\r\n";
  }

  // A repository registered directly in the store.
  std::shared_ptr<types::Repo> StoreRepo(const std::string& owner, const std::string& name,
                                         int64_t user_id, bool is_private = false) {
    auto repo = std::make_shared<types::Repo>();
    repo->UserID = user_id;
    repo->Owner = owner;
    repo->Name = name;
    repo->FullName = owner + "/" + name;
    repo->Link = "https://github.com/" + repo->FullName;
    repo->Clone = repo->Link + ".git";
    repo->Branch = "master";
    repo->Private = is_private;
    repo->Timeout = 60;
    repo->Hooks = std::make_shared<types::Hooks>();
    repo->Hooks->Push = true;
    repo->Hooks->PullRequest = true;
    repo->Keys = std::make_shared<types::Keypair>();
    repo->Keys->Public = "ssh-rsa AAAApublic\n";
    repo->Keys->Private =
        "-----BEGIN RSA PRIVATE KEY-----\nsecret\n-----END RSA PRIVATE KEY-----\n";
    auto st = datastore->AddRepo(repo);
    EXPECT_TRUE(st) << st.error().Message();
    return repo;
  }

  std::shared_ptr<types::Repo> ReadRepo(const std::string& owner, const std::string& name) {
    auto r = datastore->RepoName(owner, name);
    return r ? *r : nullptr;
  }

  std::shared_ptr<LogCapture> logs;
  std::unique_ptr<sqltest::TempDatabase> db;
  FakeGitHub gh;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<store::Store> datastore;
  std::shared_ptr<ScriptedRemote> remote;
  std::shared_ptr<session::Session> session;
  std::shared_ptr<queue::Queue> queue;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
};

#define KELPO_REQUIRE_READY()                \
  do {                                       \
    if (IsSkipped() || HasFailure()) return; \
    ASSERT_TRUE(Ready());                    \
  } while (0)

inline Json ParseBody(const http::testing::Response& res) {
  return Json::parse(res.body, nullptr, /*allow_exceptions=*/false);
}

}  // namespace kelpo::server::testing
