// Test support for the API handlers: a fresh datastore per test (SQLite in a temporary folder,
// or a new database on the PostgreSQL server named by KELPO_TEST_POSTGRES), a small route
// table with the real chain steps in front of the handlers, the real work queue and token
// service, and recording stand-ins for the repository host and the runner. Requests go
// over loopback to an in-process server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/sql/testing.h"
#include "queue/builtin/builtin.h"
#include "remote/remote.h"
#include "runner/runner.h"
#include "server/badges.h"
#include "server/builds.h"
#include "server/context.h"
#include "server/session/session.h"
#include "server/tokens.h"
#include "server/users.h"
#include "store/store.h"
#include "types/json.h"
#include "types/types.h"

namespace kelpo::server::handlertest {

namespace http = kelpo::platform::http;
using Response = http::testing::Response;

using Engine = platform::sql::testing::Engine;
using platform::sql::testing::EngineParamName;

inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The repository host as the build handlers use it: clone credentials and the configuration
// text, with failures on demand; permissions for the repository gates.
class FakeRemote final : public remote::Remote {
 public:
  std::string script = "build:\n  image: golang\n";
  bool fail_netrc = false;
  bool fail_script = false;
  types::Perm perm{true, true, false};

  int ScriptCalls() const {
    std::lock_guard lock(mu_);
    return script_calls_;
  }

  kelpo::Status Activate(const types::User&, const types::Repo&, const types::Keypair&,
                         const std::string&) override {
    return Fail("not used");
  }
  kelpo::Status Deactivate(const types::User&, const types::Repo&, const std::string&) override {
    return Fail("not used");
  }
  Result<std::shared_ptr<types::Hook>> Hook(const http::Request&) override {
    return Fail("not used");
  }
  Result<std::shared_ptr<types::User>> Login(const std::string&, const std::string&) override {
    return Fail("not used");
  }
  Result<std::shared_ptr<types::Netrc>> Netrc(const types::User& user) override {
    if (fail_netrc) return Fail("netrc refused");
    auto netrc = std::make_shared<types::Netrc>();
    netrc->Machine = "github.com";
    netrc->Login = user.Token;
    netrc->Password = "x-oauth-basic";
    return netrc;
  }
  Result<std::vector<std::string>> Orgs(const types::User&) override { return Fail("not used"); }
  Result<std::shared_ptr<types::Perm>> Perm(const types::User&, const std::string&,
                                            const std::string&) override {
    return std::make_shared<types::Perm>(perm);
  }
  Result<std::shared_ptr<types::Repo>> Repo(const types::User&, const std::string&,
                                            const std::string&) override {
    return Fail("not used");
  }
  Result<std::string> Script(const types::User&, const types::Repo&, const types::Build&) override {
    std::lock_guard lock(mu_);
    ++script_calls_;
    if (fail_script) return Fail("no such file");
    return script;
  }
  kelpo::Status Status(const types::User&, const types::Repo&, const types::Build&) override {
    return Fail("not used");
  }

 private:
  mutable std::mutex mu_;
  int script_calls_ = 0;
};

// A runner that only records the jobs it was asked to cancel.
class RecordingRunner final : public runner::Runner {
 public:
  std::vector<types::Job> Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  Status Cancel(const types::Job& job) override {
    std::lock_guard lock(mu_);
    cancelled_.push_back(job);
    return Fail("no container");  // the handler ignores cancel errors
  }
  Result<std::unique_ptr<docker::ReadCloser>> Logs(const types::Job&) override {
    return Fail("not used");
  }
  Status Run(const queue::Work&) override { return Fail("not used"); }

 private:
  mutable std::mutex mu_;
  std::vector<types::Job> cancelled_;
};

// The route table of the handlers under test, with the chain steps the server puts in front
// of them.
class HandlerTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    temp_ = platform::sql::testing::TempDatabase::Create(GetParam());
    if (!temp_) {
      if (!IsSkipped()) FAIL() << "no test database";
      return;
    }
    auto opened = store::New(temp_->Address(), store::Options{.Key = std::string(32, 'k')});
    ASSERT_TRUE(opened) << opened.error().Message();
    db = *opened;
    queue = queue::builtin::New();
    remote = std::make_shared<FakeRemote>();
    runner = std::make_shared<RecordingRunner>();
    sessions = session::New("handler-test-secret");
    settings = std::make_shared<config::Config>();

    router_ = std::make_unique<http::Router>(http::RouterOptions{.debug = false});
    router_->Use(http::Recovery());
    auto api = router_->Group("/api", SetHeaders(), SetQueue(queue), SetRemote(remote),
                              SetRunner(runner), SetSettings(settings), SetDatastore(db),
                              SetSession(sessions), SetUser(sessions));

    auto repos = api.Group("/repos/:owner/:name", SetRepo(), SetPerm(), CheckPull(), CheckPush());
    repos.GET("/builds", GetCommits);
    repos.GET("/builds/:number", GetCommit);
    repos.POST("/builds/:number", RunBuild);
    repos.DELETE("/builds/:number", KillBuild);
    repos.GET("/logs/:number/:task", GetLogs);

    auto user = api.Group("/user", MustUser());
    user.GET("", GetUserCurr);
    user.PATCH("", PutUserCurr);
    user.GET("/repos", GetUserRepos);
    user.GET("/tokens", GetUserTokens);
    user.POST("/tokens", PostToken);
    user.DELETE("/tokens/:label", DelToken);

    auto users = api.Group("/users", MustAdmin());
    users.GET("", GetUsers);
    users.GET("/:name", GetUser);
    users.POST("/:name", PostUser);
    users.PATCH("/:name", static_cast<void (*)(http::Context&)>(PutUser));
    users.DELETE("/:name", DeleteUser);

    auto badges = api.Group("/badges/:owner/:name", SetRepo());
    badges.GET("/status.svg", GetBadge);
    badges.GET("/cc.xml", GetCC);

    server_ = std::make_unique<http::Server>(router_->AsHandler());
    auto st = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(st) << st.error().Message();
    server_->Start();
  }

  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    router_.reset();
    db.reset();
    temp_.reset();
  }

  // --- records ---

  std::shared_ptr<types::User> AddUser(const std::string& login, bool admin = false) {
    auto user = std::make_shared<types::User>();
    user->Login = login;
    user->Token = "gh-token-" + login;
    user->Email = login + "@example.com";
    user->Admin = admin;
    auto st = db->AddUser(user);
    EXPECT_TRUE(st) << st.error().Message();
    return user;
  }

  std::shared_ptr<types::Repo> AddRepo(const std::string& owner, const std::string& name,
                                       const types::User& by, bool is_private = false) {
    auto repo = std::make_shared<types::Repo>();
    repo->UserID = by.ID;
    repo->Owner = owner;
    repo->Name = name;
    repo->FullName = owner + "/" + name;
    repo->Self = "http://ci.example.com/" + owner + "/" + name;
    repo->Link = "https://github.com/" + owner + "/" + name;
    repo->Clone = repo->Link + ".git";
    repo->Branch = "master";
    repo->Private = is_private;
    repo->Keys = std::make_shared<types::Keypair>();
    repo->Keys->Public = "ssh-rsa AAAA";
    repo->Keys->Private = "-----BEGIN RSA PRIVATE KEY-----";
    repo->Hooks = std::make_shared<types::Hooks>();
    auto st = db->AddRepo(repo);
    EXPECT_TRUE(st) << st.error().Message();
    return repo;
  }

  // A build of the repository on the branch, with jobs of the given states (each job's
  // environment names its position).
  std::shared_ptr<types::Build> AddBuild(const types::Repo& repo, const std::string& status,
                                         std::vector<std::string> job_states = {"success"},
                                         const std::string& branch = "master",
                                         int64_t started = 1425204000,
                                         int64_t finished = 1425204100) {
    auto build = std::make_shared<types::Build>();
    build->RepoID = repo.ID;
    build->Status = status;
    build->Started = started;
    build->Finished = finished;
    build->Commit = std::make_shared<types::Commit>();
    build->Commit->Sha = "deadbeef";
    build->Commit->Ref = "refs/heads/" + branch;
    build->Commit->Branch = branch;
    build->Commit->Message = "a change";
    build->Commit->Author = std::make_shared<types::Author>();
    for (size_t i = 0; i < job_states.size(); ++i) {
      auto job = std::make_shared<types::Job>();
      job->Number = static_cast<int64_t>(i + 1);
      job->Status = job_states[i];
      job->ExitCode = job_states[i] == "failure" ? 1 : 0;
      job->Started = started;
      job->Finished = finished;
      job->Environment = types::StringMap{{"GO_VERSION", "1." + std::to_string(i + 4)}};
      build->Jobs.push_back(job);
    }
    auto st = db->AddBuild(build);
    EXPECT_TRUE(st) << st.error().Message();
    return build;
  }

  std::string SessionToken(const types::User& user) {
    types::Token token;
    token.Kind = types::TokenSess;
    token.Login = user.Login;
    token.Issued = Now();
    auto text = sessions->GenerateToken(token);
    EXPECT_TRUE(text);
    return text ? *text : "";
  }

  // --- requests ---

  // One request; token (when given) goes in "Authorization: Bearer".
  Response Do(const std::string& method, const std::string& target, const std::string& token = "",
              const std::string& body = "", const std::string& content_type = "") {
    std::string headers;
    if (!token.empty()) headers += "Authorization: Bearer " + token + "\r\n";
    if (!content_type.empty()) headers += "Content-Type: " + content_type + "\r\n";
    auto got = http::testing::Fetch(server_->Port(), method, target, headers, body);
    EXPECT_TRUE(got) << method << " " << target << ": " << (got ? "" : got.error().Message());
    return got ? *got : Response{};
  }

  Response DoJSON(const std::string& method, const std::string& target, const std::string& token,
                  const std::string& body) {
    return Do(method, target, token, body, "application/json");
  }

  static nlohmann::json Body(const Response& r) {
    return nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  }

  // The test's database, for reaching it beside the store (an outage, a raw look).
  const platform::sql::testing::TempDatabase& Database() const { return *temp_; }

  store::StorePtr db;
  std::shared_ptr<queue::Queue> queue;
  std::shared_ptr<FakeRemote> remote;
  std::shared_ptr<RecordingRunner> runner;
  std::shared_ptr<session::Session> sessions;
  std::shared_ptr<config::Config> settings;

 private:
  std::unique_ptr<platform::sql::testing::TempDatabase> temp_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace kelpo::server::handlertest
