// The in-process server every handler test runs against: the production route table
// (main::RegisterRoutes) behind the router's own steps, over a fresh datastore (SQLite in a
// temporary folder, or a new database on the PostgreSQL server of KELPO_TEST_POSTGRES), the
// fake GitHub as the remote (Enterprise style), the real token service, work queue, bus and
// build-status updater, and a stand-in runner whose cancels are recorded and whose jobs' live
// output the test writes. Remote agents are the test agent. Log lines are captured. The server
// has few worker threads, so a waiting poll or an open stream that pinned a thread would
// starve the others.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bus/builtin/builtin.h"
#include "cmd/kelpo-server/routes.h"
#include "config/config.h"
#include "docker/io.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/log/log.h"
#include "platform/log/testing/capture.h"
#include "platform/sql/testing.h"
#include "queue/builtin/builtin.h"
#include "remote/builtin/github/github.h"
#include "runner/builtin/updater.h"
#include "runner/runner.h"
#include "server/session/session.h"
#include "store/store.h"
#include "test/fakes/agent/fake_agent.h"
#include "test/fakes/github/fake_github.h"
#include "types/json.h"
#include "types/types.h"

namespace kelpo::server::testing {

namespace http = kelpo::platform::http;
namespace sqltest = kelpo::platform::sql::testing;
using fakes::agent::FakeAgent;
using fakes::github::FakeGitHub;
using Json = nlohmann::ordered_json;
using Response = http::testing::Response;
using sqltest::Engine;
using namespace std::chrono_literals;

using LogCapture = platform::log::testing::Capture;

// The agents' shared secret of the test configuration.
inline constexpr const char* kSecret = "agent-secret";

inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits until pred holds (checked every few milliseconds).
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Header lines for a request: "Authorization: Bearer <token>" and "Content-Type: <type>", each
// nothing when empty.
inline std::string Bearer(const std::string& token) {
  return token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n";
}
inline std::string ContentType(const std::string& type) {
  return type.empty() ? std::string() : "Content-Type: " + type + "\r\n";
}

// An answer's body as JSON (discarded when it is not JSON).
inline Json ParseBody(const Response& res) {
  return Json::parse(res.body, nullptr, /*allow_exceptions=*/false);
}

// The GitHub remote, with what the fake GitHub cannot make it do: a hook parser replaced by
// the test, and clone credentials refused.
class ScriptedRemote : public remote::Remote {
 public:
  using HookFn = std::function<Result<std::shared_ptr<types::Hook>>(const http::Request&)>;

  explicit ScriptedRemote(std::shared_ptr<remote::Remote> inner) : inner_(std::move(inner)) {}
  void SetHook(HookFn fn) {
    std::lock_guard lock(mu_);
    hook_ = std::move(fn);
  }
  std::atomic<bool> fail_netrc{false};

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
    if (fail_netrc) return Fail("netrc refused");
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

// A job's live output as the test writes it: Read blocks until bytes come, the test ends the
// output, or the reader is closed (as a followed container log does).
class ScriptedOutput final : public docker::ReadCloser {
 public:
  void Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    buf_.append(bytes);
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  Result<std::size_t> Read(std::span<char> out) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ended_ || !buf_.empty(); });
    if (closed_) return 0;
    if (buf_.empty()) return 0;
    const std::size_t n = std::min(out.size(), buf_.size());
    std::copy_n(buf_.data(), n, out.data());
    buf_.erase(0, n);
    return n;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    closed_ = true;
    cv_.notify_all();
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  bool ended_ = false;
  bool closed_ = false;
  int closes_ = 0;
};

// The embedded runner as the handlers see it: it records the jobs it is asked to cancel (and
// cancels none), and each Logs call hands out the next output the test prepared for the job (or
// a real runner's answer, when one is set), and an error for a job without one.
class FakeRunner final : public runner::Runner {
 public:
  // The output the next Logs call for the job gets.
  std::shared_ptr<ScriptedOutput> Prepare(int64_t job_id) {
    auto out = std::make_shared<ScriptedOutput>();
    std::lock_guard lock(mu_);
    prepared_[job_id].push_back(out);
    return out;
  }
  void Delegate(std::shared_ptr<runner::Runner> real) {
    std::lock_guard lock(mu_);
    delegate_ = std::move(real);
  }
  std::vector<types::Job> Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  Status Cancel(const types::Job& job) override {
    std::lock_guard lock(mu_);
    cancelled_.push_back(job);
    return Fail("no such container");  // the handler ignores cancel errors
  }
  Result<std::unique_ptr<docker::ReadCloser>> Logs(const types::Job& job) override {
    std::shared_ptr<ScriptedOutput> out;
    {
      std::lock_guard lock(mu_);
      if (delegate_) {
        auto real = delegate_;
        return real->Logs(job);
      }
      auto& list = prepared_[job.ID];
      if (list.empty()) return Fail("No such container: kelpo-" + std::to_string(job.ID));
      out = list.front();
      list.erase(list.begin());
    }
    // The handler owns what it gets; the test keeps writing through its own reference.
    struct shared final : docker::ReadCloser {
      std::shared_ptr<ScriptedOutput> out;
      Result<std::size_t> Read(std::span<char> buf) override { return out->Read(buf); }
      void Close() override { out->Close(); }
    };
    auto reader = std::make_unique<shared>();
    reader->out = out;
    return std::unique_ptr<docker::ReadCloser>(std::move(reader));
  }
  Status Run(const queue::Work&) override { return Fail("not used"); }

 private:
  mutable std::mutex mu_;
  std::map<int64_t, std::vector<std::shared_ptr<ScriptedOutput>>> prepared_;
  std::shared_ptr<runner::Runner> delegate_;
  std::vector<types::Job> cancelled_;
};

// The real updater, refusing on demand.
class SwitchUpdater final : public runner::Updater {
 public:
  explicit SwitchUpdater(std::shared_ptr<runner::Updater> real) : real_(std::move(real)) {}
  std::atomic<bool> fail{false};

  Status SetBuild(const std::shared_ptr<types::User>& user,
                  const std::shared_ptr<types::Repo>& repo,
                  const std::shared_ptr<types::Build>& build) override {
    if (fail) return Fail("updater refused");
    return real_->SetBuild(user, repo, build);
  }
  Status SetJob(const std::shared_ptr<types::Repo>& repo,
                const std::shared_ptr<types::Build>& build,
                const std::shared_ptr<types::Job>& job) override {
    if (fail) return Fail("updater refused");
    return real_->SetJob(repo, build, job);
  }
  Status SetLogs(const std::shared_ptr<types::Repo>& repo,
                 const std::shared_ptr<types::Build>& build, const std::shared_ptr<types::Job>& job,
                 docker::Reader& log) override {
    if (fail) return Fail("updater refused");
    return real_->SetLogs(repo, build, job, log);
  }

 private:
  std::shared_ptr<runner::Updater> real_;
};

// The real bus, as the server has it, counting its subscribers.
class CountingBus final : public bus::Bus {
 public:
  CountingBus() : real_(bus::builtin::NewDispatched()) {}
  void Send(bus::EventPtr event) override { real_->Send(std::move(event)); }
  void Subscribe(const bus::ChannelPtr& ch) override {
    {
      std::lock_guard lock(mu_);
      subs_.insert(ch.get());
    }
    real_->Subscribe(ch);
  }
  void Unsubscribe(const bus::ChannelPtr& ch) override {
    real_->Unsubscribe(ch);
    std::lock_guard lock(mu_);
    subs_.erase(ch.get());
  }
  std::size_t Subscribers() const {
    std::lock_guard lock(mu_);
    return subs_.size();
  }

 private:
  std::shared_ptr<bus::Bus> real_;
  mutable std::mutex mu_;
  std::unordered_set<const void*> subs_;
};

// One server-sent event as read from the wire.
struct Event {
  bool has_id = false;
  std::string id;
  std::string name;
  std::string data;
  std::string raw;
};

// A browser following a stream.
class Follower {
 public:
  explicit Follower(uint16_t port) : client_(std::make_unique<http::testing::Client>(port)) {}

  // Sends the GET and reads the answer's head.
  Result<Response> Open(const std::string& target, const std::string& headers = {}) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    if (auto st = client_->Send(req); !st) return std::unexpected(st.error());
    return client_->ReadHeader();
  }

  // The next event; an error when none came in time or the stream ended (Ended() then).
  Result<Event> Next(std::chrono::milliseconds timeout = 10s) {
    for (;;) {
      if (auto end = buf_.find("\n\n"); end != std::string::npos) {
        Event e = parse(buf_.substr(0, end + 2));
        buf_.erase(0, end + 2);
        return e;
      }
      if (ended_) return Fail("the stream has ended");
      auto piece = client_->ReadSome(timeout);
      if (!piece) return std::unexpected(piece.error());
      if (piece->empty()) ended_ = true;
      buf_ += *piece;
    }
  }

  // True once the answer has ended (its last chunk came) within the timeout; events still
  // buffered are dropped.
  bool WaitEnd(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto piece = client_->ReadSome(left);
      if (!piece) return false;
      if (piece->empty()) ended_ = true;
    }
    return true;
  }

  // Leaves, as a browser tab that closes.
  void Leave() { client_->Close(); }

 private:
  static Event parse(const std::string& text) {
    Event e;
    e.raw = text;
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.rfind("id: ", 0) == 0) {
        e.has_id = true;
        e.id = line.substr(4);
      } else if (line.rfind("event: ", 0) == 0) {
        e.name = line.substr(7);
      } else if (line.rfind("data: ", 0) == 0) {
        e.data = line.substr(6);
      }
    }
    return e;
  }

  std::unique_ptr<http::testing::Client> client_;
  std::string buf_;
  bool ended_ = false;
};

class HandlerTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    logs = LogCapture::Install();

    temp_ = sqltest::TempDatabase::Create(GetParam());
    if (!temp_) {
      if (!IsSkipped()) FAIL() << "no test database";
      return;
    }

    cfg = std::make_shared<config::Config>();
    cfg->Remote.Base = gh.URL();
    cfg->Auth.Client = "client-id";
    cfg->Auth.Secret = "client-secret";
    cfg->Auth.Authorize = gh.AuthorizeURL();
    cfg->Auth.AccessToken = gh.TokenURL();
    cfg->Auth.Scope = {"repo", "repo:status", "user:email"};
    cfg->Session.Secret = "session-secret";
    cfg->Agents.Secret = kSecret;
    gh.SetOAuthApp("client-id", "client-secret");

    auto opened = store::New(temp_->Address(), store::Options{.Key = std::string(32, 'k')});
    ASSERT_TRUE(opened) << opened.error().Message();
    db = *opened;
    remote = std::make_shared<ScriptedRemote>(remote::builtin::github::New(*cfg));
    events = std::make_shared<CountingBus>();
    queue = queue::builtin::New();
    updater = std::make_shared<SwitchUpdater>(runner::builtin::NewUpdater(events, db, remote));
    runner = std::make_shared<FakeRunner>();
    sessions = session::New(cfg->Session.Secret);

    // The router's own steps as the server process has them, then its route table.
    router_ = std::make_unique<http::Router>(http::RouterOptions{.debug = false});
    router_->Use(http::Recovery(), http::Logger());
    main::RegisterRoutes(*router_, main::Services{.config = cfg,
                                                  .store = db,
                                                  .remote = remote,
                                                  .session = sessions,
                                                  .bus = events,
                                                  .queue = queue,
                                                  .updater = updater,
                                                  .runner = runner});

    server = std::make_unique<http::Server>(router_->AsHandler(), server_options);
    auto st = server->Listen("127.0.0.1:0");
    ASSERT_TRUE(st) << st.error().Message();
    server->Start();
  }

  void TearDown() override {
    if (server) server->Stop();
    server.reset();
    router_.reset();
    // The datastore closes its connections before its database is dropped (a real runner the
    // fake delegates to holds it too).
    updater.reset();
    runner.reset();
    db.reset();
    temp_.reset();
    platform::log::SetSink(nullptr);
  }

  bool Ready() const { return db != nullptr && server != nullptr; }

  uint16_t Port() const { return server->Port(); }
  std::string ServerAddress() const { return "127.0.0.1:" + std::to_string(Port()); }
  // The base address the handlers derive from the test client's requests ("Host: 127.0.0.1").
  std::string Base() const { return "http://127.0.0.1"; }

  // The same routes on the IPv6 loopback; nullptr when there is none.
  std::unique_ptr<http::Server> ServeIPv6() {
    auto v6 = std::make_unique<http::Server>(router_->AsHandler());
    if (!v6->Listen("[::1]:0")) return nullptr;
    v6->Start();
    return v6;
  }

  // How many takers wait in the queue now.
  std::size_t Waiting() const { return dynamic_cast<queue::builtin::Queue&>(*queue).Waiting(); }

  // A test agent on a loopback address of its own.
  std::unique_ptr<FakeAgent> StartAgent(bool serve_logs = true) {
    auto agent = FakeAgent::Start(
        {.server = ServerAddress(), .secret = cfg->Agents.Secret, .serve_logs = serve_logs});
    EXPECT_TRUE(agent) << (agent ? "" : agent.error().Message());
    return agent ? std::move(*agent) : nullptr;
  }

  // --- records ---

  // A stored user whose GitHub token is known to the fake GitHub.
  std::shared_ptr<types::User> AddUser(const std::string& login, bool admin = false) {
    auto user = std::make_shared<types::User>();
    user->Login = login;
    user->Token = "gh-token-" + login;
    user->Email = login + "@example.com";
    user->Admin = admin;
    auto st = db->AddUser(user);
    EXPECT_TRUE(st) << st.error().Message();
    Json account = FakeGitHub::Testdata("get-user.json");
    account["login"] = login;
    gh.AddAccount(user->Token, account, FakeGitHub::Testdata("get-user-emails.json"));
    return user;
  }

  std::shared_ptr<types::User> ReadUser(const std::string& login) {
    auto found = db->UserLogin(login);
    return found ? *found : nullptr;
  }

  // A repository registered in the store (owned by the user of user_id, 0 for none), with both
  // hook switches on, and known to the fake GitHub.
  std::shared_ptr<types::Repo> AddRepo(const std::string& owner, const std::string& name,
                                       int64_t user_id, bool is_private = false) {
    auto repo = std::make_shared<types::Repo>();
    repo->UserID = user_id;
    repo->Owner = owner;
    repo->Name = name;
    repo->FullName = owner + "/" + name;
    repo->Self = "http://ci.example.com/" + repo->FullName;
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
    auto st = db->AddRepo(repo);
    EXPECT_TRUE(st) << st.error().Message();
    Json on_github = FakeGitHub::Testdata("get-repo.json");
    on_github["name"] = name;
    on_github["full_name"] = repo->FullName;
    on_github["private"] = is_private;
    gh.AddRepo(owner, name, on_github);
    return repo;
  }
  std::shared_ptr<types::Repo> AddRepo(const std::string& owner, const std::string& name,
                                       const types::User& by, bool is_private = false) {
    return AddRepo(owner, name, by.ID, is_private);
  }

  std::shared_ptr<types::Repo> ReadRepo(const std::string& owner, const std::string& name) {
    auto r = db->RepoName(owner, name);
    return r ? *r : nullptr;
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
    build->Commit->Author->Login = "octocat";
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
  // A build that has not started, with jobs jobs, all of them in its status.
  std::shared_ptr<types::Build> AddBuild(const types::Repo& repo, int jobs = 1,
                                         const std::string& status = types::StatusPending) {
    return AddBuild(repo, status, std::vector<std::string>(static_cast<size_t>(jobs), status),
                    "master", 0, 0);
  }

  // The stored build of the repository with its jobs.
  std::shared_ptr<types::Build> ReadBuild(const types::Repo& repo, int64_t number) {
    auto r = std::make_shared<types::Repo>(repo);
    auto b = db->BuildNumber(r, number);
    EXPECT_TRUE(b) << "no build " << number << " of " << repo.FullName;
    if (!b) return nullptr;
    auto jobs = db->JobList(*b);
    EXPECT_TRUE(jobs) << jobs.error().Message();
    if (jobs) (*b)->Jobs = *jobs;
    return *b;
  }

  // Queues the build as the hook or restart handler does.
  queue::WorkPtr Publish(const std::shared_ptr<types::User>& owner,
                         const std::shared_ptr<types::Repo>& repo,
                         const std::shared_ptr<types::Build>& build) {
    auto work = std::make_shared<queue::Work>();
    work->User = owner;
    work->Repo = repo;
    work->Build = build;
    work->Keys = repo->Keys;
    work->Netrc = std::make_shared<types::Netrc>();
    work->Netrc->Machine = "github.com";
    work->Netrc->Login = owner->Token;
    work->Netrc->Password = "x-oauth-basic";
    work->Yaml = "build:\n  image: golang\n";
    EXPECT_TRUE(queue->Publish(work));
    return work;
  }

  // A session token of the user, and the header line carrying it.
  std::string SessionToken(const std::string& login) {
    types::Token t;
    t.Kind = types::TokenSess;
    t.Login = login;
    t.Issued = Now();
    auto text = sessions->GenerateToken(t);
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  }
  std::string SessionToken(const types::User& user) { return SessionToken(user.Login); }
  std::string AuthHeader(const std::string& login) { return Bearer(SessionToken(login)); }
  std::string AuthHeader(const types::User& user) { return AuthHeader(user.Login); }

  // --- requests ---

  // One request on a fresh connection; extra header lines are "Name: value\r\n" each.
  Response Do(const std::string& method, const std::string& target, const std::string& headers = {},
              const std::string& body = {}) {
    auto res = http::testing::Fetch(Port(), method, target, headers, body);
    EXPECT_TRUE(res) << method << " " << target << ": " << (res ? "" : res.error().Message());
    return res ? *res : Response{};
  }

  // A subscriber of the bus as the test's own observer.
  bus::ChannelPtr Observe() {
    auto ch = std::make_shared<bus::Channel>();
    events->Subscribe(ch);
    return ch;
  }

  // The test's database, for reaching it beside the store (an outage, a raw look).
  const sqltest::TempDatabase& Database() const { return *temp_; }

  // A fixture may change them in its constructor.
  http::ServerOptions server_options{.threads = 2, .max_threads = 8};
  std::shared_ptr<LogCapture> logs;
  FakeGitHub gh;
  std::shared_ptr<config::Config> cfg;
  store::StorePtr db;
  std::shared_ptr<ScriptedRemote> remote;
  std::shared_ptr<CountingBus> events;
  std::shared_ptr<queue::Queue> queue;
  std::shared_ptr<SwitchUpdater> updater;
  std::shared_ptr<FakeRunner> runner;
  std::shared_ptr<session::Session> sessions;
  std::unique_ptr<http::Server> server;

 private:
  std::unique_ptr<sqltest::TempDatabase> temp_;
  std::unique_ptr<http::Router> router_;
};

// The fixture with two accounts signed in: an administrator and an ordinary user.
class AdminAndUserTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    if (!db || HasFatalFailure()) return;
    admin = AddUser("admin", /*admin=*/true);
    user = AddUser("octocat");
    admin_token = SessionToken(*admin);
    user_token = SessionToken(*user);
  }

  std::shared_ptr<types::User> admin, user;
  std::string admin_token, user_token;
};

#define KELPO_REQUIRE_READY()                \
  do {                                       \
    if (IsSkipped() || HasFailure()) return; \
    ASSERT_TRUE(Ready());                    \
  } while (0)

}  // namespace kelpo::server::testing
