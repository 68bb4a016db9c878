// End-to-end harness: runs the real kelpo-server binary as a child process with a temporary
// configuration that points at a fake GitHub (as a GitHub Enterprise base address, OAuth
// endpoints included) and at a throwaway database (an SQLite file in a fresh folder, or a
// fresh PostgreSQL database), waits until it listens on a free loopback port, and offers
// helpers to talk to it.
//
//   fakes::github::FakeGitHub gh;
//   auto kelpo = e2e::Kelpo::Start(gh);               // ASSERT_TRUE(kelpo) << kelpo.error()...
//   auto res = (*kelpo)->Do("GET", "/api/user", (*kelpo)->Bearer("octocat"));
//   std::string token = *(*kelpo)->SignIn("gh-token");  // the whole OAuth web flow
//   auto store = (*kelpo)->OpenStore();               // the same database, from the test
//
// The child inherits the test's environment without any KELPO_* variable (so the process's
// own configuration never leaks in), with DOCKER_HOST as Options::docker_host says, plus
// Options::env. Destroying a Kelpo kills the process (SIGKILL: the server has no orderly
// shutdown) and removes its folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/testing/client.h"
#include "platform/sql/testing.h"
#include "store/store.h"
#include "test/fakes/github/fake_github.h"

namespace kelpo::e2e {

using Response = platform::http::testing::Response;
using platform::sql::testing::Engine;

// The path of the kelpo-server binary under test (KELPO_SERVER_BINARY, when set, names another).
std::string ServerBinary();

struct Options {
  Engine engine = Engine::SQLite;
  std::string agent_secret{};       // non-empty: builds wait for remote agents
  bool open = false;                // [remote] open: anybody may register
  bool is_private = false;          // [remote] private
  std::vector<std::string> orgs{};  // [remote] orgs
  bool debug = false;               // pass -debug
  // DOCKER_HOST for the embedded runner; empty: the test engine named by KELPO_TEST_DOCKER
  // when there is one, else the test's own DOCKER_HOST (or the engine's default).
  std::string docker_host{};
  // Extra environment for the child, "NAME=value" each (DOCKER_HOST, KELPO_* overrides, ...).
  std::vector<std::string> env{};
  // Extra TOML appended to the configuration (whole sections not written above only).
  std::string extra_toml{};
  // Folder the server starts in (its working directory); default: its own temporary folder.
  std::string workdir{};
  std::chrono::milliseconds start_timeout = std::chrono::seconds(30);
};

// The fixed secrets of the configuration the harness writes.
inline constexpr const char* kSessionSecret = "e2e-session-secret";
inline constexpr const char* kClientID = "e2e-client-id";
inline constexpr const char* kClientSecret = "e2e-client-secret";

class Kelpo {
 public:
  // Writes the configuration, starts the binary and waits until it accepts connections. Fails
  // with the server's output when it exits first or does not listen in time. Registers the
  // OAuth application (kClientID, kClientSecret) with gh. For PostgreSQL without a test server
  // the calling test is skipped (it fails under CI=true), and this returns an error.
  static Result<std::unique_ptr<Kelpo>> Start(fakes::github::FakeGitHub& gh, Options options = {});
  ~Kelpo();
  Kelpo(const Kelpo&) = delete;
  Kelpo& operator=(const Kelpo&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>": the base address the server derives for requests the harness
  // sends (their Host header).
  std::string URL() const;
  pid_t Pid() const { return pid_; }
  // The folder holding kelpo.toml, kelpo.key, the SQLite file and the output log.
  const std::string& Dir() const { return dir_; }
  std::string ConfigPath() const { return dir_ + "/kelpo.toml"; }
  // The datastore address the server opened.
  const std::string& DatabaseAddress() const { return address_; }

  // One request on a fresh connection. headers are extra lines, "Name: value\r\n" each.
  Result<Response> Do(const std::string& method, const std::string& target,
                      const std::string& headers = {}, const std::string& body = {}) const;
  // Any absolute "http://127.0.0.1:<port>/..." address (the server, the fake GitHub).
  static Result<Response> Fetch(const std::string& method, const std::string& url,
                                const std::string& headers = {}, const std::string& body = {});

  // A token signed with the server's session secret: kind "s" (session, issued now) by default.
  std::string Token(const std::string& login, const std::string& kind = "s",
                    const std::string& label = {}, int64_t issued = 0) const;
  // "Authorization: Bearer <Token(login)>\r\n".
  std::string Bearer(const std::string& login) const;
  // Signs in through the browser flow: GET /authorize, the fake's authorization page, and back
  // with the code and the state cookie; the fake exchanges the code for access_token (an
  // account added to gh). Returns the session token of the final "/#access_token=" redirect,
  // or an error naming the redirect that came instead.
  Result<std::string> SignIn(const std::string& access_token) const;

  // Opens the server's database from the test (with the server's secret key).
  Result<store::StorePtr> OpenStore() const;

  // Everything the process wrote to standard output and standard error so far.
  std::string Output() const;
  // Waits until the output contains text.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits for the process to end; its exit status, or nullopt on timeout (or death by signal).
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Running();
  // Kills the process now.
  void Kill();
  // Kills the process (SIGKILL, as a crash) and starts it again with the same configuration,
  // database, folder and port; the output log goes on.
  Status Restart();

 private:
  Kelpo() = default;
  // Starts the process and waits until it holds the listener: false when it ended or did not
  // listen in time. again: the output log is kept and goes on.
  Result<bool> launch(bool again);

  fakes::github::FakeGitHub* gh_ = nullptr;
  std::unique_ptr<platform::sql::testing::TempDatabase> db_;
  std::string dir_;
  std::string address_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string workdir_;
  std::vector<std::string> args_, env_;
  std::chrono::milliseconds start_timeout_{0};
};

// The outcome of a run that is expected to end by itself (start-up failures).
struct Outcome {
  int exit_code = -1;  // -1: killed or still running at the time limit
  std::string out;
  std::string err;
};

// Runs the binary with args in dir (a configuration file there is the caller's), the same
// environment rules as Kelpo plus env, and waits up to timeout for it to end.
Outcome RunToExit(const std::string& dir, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Writes name (relative to the folder) and returns its path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// A loopback port taken for as long as the object lives.
class BusyPort {
 public:
  BusyPort();
  ~BusyPort();
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port that was free a moment ago.
uint16_t FreePort();

// The value of header name in the first "Set-Cookie" line that sets it ("" when none).
std::string CookieValue(const Response& res, const std::string& name);

}  // namespace kelpo::e2e
