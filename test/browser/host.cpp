// The browser tests' host: runs a fake GitHub and the real kelpo-server (through the e2e
// harness) and lets a node test script both over a small loopback control API.
//
// On start it prints one JSON line on standard output (see infoJSON) and then serves the
// control API until standard input closes or SIGTERM/SIGINT arrives; it then kills the server
// and exits. Every control request takes and answers JSON; test/browser/README.md lists them.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/encoding/text.h"
#include "platform/http/context.h"
#include "platform/http/server.h"
#include "platform/sql/sql.h"
#include "test/e2e/harness.h"
#include "test/fakes/github/fake_github.h"

namespace {

using namespace kelpo;
using Json = nlohmann::ordered_json;
using fakes::github::FakeGitHub;
namespace http = platform::http;

// Thrown by Host's methods to refuse a request: main's handler answers with status as the HTTP
// code and message as the "error" member. It does not derive from std::exception, so it needs a
// catch clause of its own.
struct ControlError {
  int status;
  std::string message;
};

// A JSON member as text, a missing one as "".
std::string Str(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  // A value of another kind becomes its JSON text: 5 gives "5", true gives "true". A number given
  // as "engine" is thus refused by its text instead of being taken for a missing one.
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Missing, null and "" all count as missing and are answered with 400. A numeric 0 passes, since
// Str makes it "0".
std::string Need(const Json& body, const char* key) {
  std::string value = Str(body, key);
  if (value.empty()) throw ControlError{400, std::string("missing \"") + key + "\""};
  return value;
}

// A JSON member that may instead name a file of test/testdata/github/api/ (a string).
Json Record(const Json& body, const char* key, Json fallback) {
  // An object or array is taken as it stands, so a script can either name a recorded answer or
  // spell one out. The caller's fallback is built before the call, even when the member is there.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  if (it->is_string()) return FakeGitHub::Testdata(it->get<std::string>());
  return *it;
}

Json HeadersJSON(const platform::net::Headers& headers) {
  Json out = Json::object();
  // Lower-case names let a script look a header up without knowing how the server spelled it.
  // Where two entries differ only in case, the later one wins.
  for (const auto& [name, value] : headers.Entries())
    out[platform::encoding::ToLower(name)] = value;
  return out;
}

// Owns the fake GitHub and the one kelpo-server that talks to it. Handle and Stop take mu_, and
// the private methods and Info take no lock themselves. The mutex is not recursive, so nothing
// called from Handle may call Handle or Stop.
class Host {
 public:
  // Starts a fresh fake GitHub (unless keep_github) and a fresh server on a fresh database.
  void Restart(const Json& options, bool keep_github) {
    // The old server goes before the fake it was started with may be replaced. If a later step
    // throws, no old server comes back: requests that need one get 409 until a restart succeeds.
    kelpo_.reset();
    // Without a fake there is nothing to keep, so keep_github has no effect on a first start.
    if (!keep_github || !gh_) gh_ = std::make_unique<FakeGitHub>();
    e2e::Options o;
    const std::string engine = Str(options, "engine");
    if (engine == "postgres") {
      // A variable set to "" counts as unset. Asking for PostgreSQL without it is an error, never
      // a silent change to SQLite.
      const char* pg = std::getenv("KELPO_TEST_POSTGRES");
      if (!pg || !*pg) throw ControlError{503, "no PostgreSQL for tests (KELPO_TEST_POSTGRES)"};
      o.engine = e2e::Engine::Postgres;
    } else if (!engine.empty() && engine != "sqlite") {
      throw ControlError{400, "unknown engine " + engine};
    }
    o.agent_secret = Str(options, "agent_secret");
    // value() falls back only when the key is absent. A member of the wrong kind, such as "open":
    // "yes", throws a JSON exception, which main's handler answers with 500.
    o.open = options.value("open", false);
    o.is_private = options.value("private", false);
    o.debug = options.value("debug", false);
    o.docker_host = Str(options, "docker_host");
    o.extra_toml = Str(options, "extra_toml");
    o.workdir = Str(options, "workdir");
    // Anything but an array is passed over, while an element that is not a string throws.
    if (auto it = options.find("orgs"); it != options.end() && it->is_array()) {
      for (const auto& org : *it) o.orgs.push_back(org.get<std::string>());
    }
    if (auto it = options.find("env"); it != options.end() && it->is_array()) {
      for (const auto& entry : *it) o.env.push_back(entry.get<std::string>());
    }
    auto started = e2e::Kelpo::Start(*gh_, o);
    if (!started) throw ControlError{500, started.error().Message()};
    // kelpo_ must be set before RaiseJobIDs, which asks it for the database address.
    kelpo_ = std::move(*started);
    options_ = options;
    RaiseJobIDs(o.engine);
  }

  // Called with mu_ held, through Handle. A null "server" tells the script that there is none, and
  // port, pid, dir and database are then left out altogether.
  Json Info() const {
    Json info = {{"control", control_url},
                 {"github", gh_ ? gh_->URL() : ""},
                 {"github_api", gh_ ? gh_->API() : ""},
                 {"testdata", std::string(KELPO_SOURCE_DIR) + "/test/testdata"},
                 {"client_id", e2e::kClientID}};
    if (kelpo_) {
      info["server"] = kelpo_->URL();
      info["port"] = kelpo_->Port();
      info["pid"] = kelpo_->Pid();
      info["dir"] = kelpo_->Dir();
      info["database"] = kelpo_->DatabaseAddress();
    } else {
      info["server"] = nullptr;
    }
    return info;
  }

  Json Handle(const std::string& method, const std::string& path,
              const platform::net::Values& query, const Json& body) {
    // Held for the whole request, so a restart makes the other control requests wait until the new
    // server is up and its job numbers are raised.
    std::lock_guard lock(mu_);
    // This path and /restart come before GitHub() below, which throws without a fake. They are the
    // two that can be answered in that state, and /restart is the way out of it.
    if (path == "/info") return Info();
    if (method == "POST" && path == "/restart") {
      Restart(body, body.value("keep_github", false));
      return Info();
    }
    FakeGitHub& gh = GitHub();

    // --- the fake GitHub ---
    if (method == "POST" && path == "/github/accounts") {
      std::vector<Json> pages;
      // Each element of org_pages is handed on as one page, in the order given.
      if (auto it = body.find("org_pages"); it != body.end() && it->is_array()) {
        for (const auto& p : *it) pages.push_back(p);
      }
      gh.AddAccount(Need(body, "token"),
                    Record(body, "user", FakeGitHub::Testdata("get-user.json")),
                    Record(body, "emails", Json::array()), pages);
      // nlohmann reads a list of [string, value] pairs as an object, so the double braces give
      // {"ok": true}.
      return {{"ok", true}};
    }
    if (method == "POST" && path == "/github/repos") {
      const std::string owner = Need(body, "owner"), name = Need(body, "name");
      gh.AddRepo(owner, name, Record(body, "repo", FakeGitHub::Testdata("get-repo.json")));
      // The member maps a token to its permissions, so one request can set up a repository for
      // several accounts.
      if (auto it = body.find("permissions"); it != body.end() && it->is_object()) {
        for (const auto& [token, perms] : it->items()) gh.SetPermissions(token, owner, name, perms);
      }
      return {{"ok", true}};
    }
    if (method == "POST" && path == "/github/permissions") {
      gh.SetPermissions(Need(body, "token"), Need(body, "owner"), Need(body, "name"),
                        body.value("permissions", Json::object()));
      return {{"ok", true}};
    }
    if (method == "POST" && path == "/github/files") {
      gh.SetFile(Need(body, "owner"), Need(body, "name"), Need(body, "path"), Str(body, "ref"),
                 Str(body, "content"), body.value("encoding", std::string("base64")));
      return {{"ok", true}};
    }
    if (method == "POST" && path == "/github/directories") {
      gh.SetDirectory(Need(body, "owner"), Need(body, "name"), Need(body, "path"));
      return {{"ok", true}};
    }
    if (method == "POST" && path == "/github/codes") {
      gh.AddCode(Need(body, "code"), Need(body, "access_token"));
      return {{"ok", true}};
    }
    if (method == "POST" && path == "/github/require-token") {
      gh.RequireToken(body.value("on", true));
      return {{"ok", true}};
    }
    if (method == "POST" && path == "/github/failures") {
      fakes::github::Failure f;
      f.method = Need(body, "method");
      f.path = Need(body, "path");
      f.query = Str(body, "query");
      f.status = body.value("status", 500);
      f.message = body.value("message", std::string("Server Error"));
      f.times = body.value("times", -1);
      gh.AddFailure(f);
      return {{"ok", true}};
    }
    if (method == "DELETE" && path == "/github/failures") {
      gh.ClearFailures();
      return {{"ok", true}};
    }
    // The fake's records for one repository. Owner and name come from the query, because the body
    // of a POST to hooks is itself the value to store. The reads below do not look at the method.
    if (path == "/github/hooks" || path == "/github/keys" || path == "/github/statuses") {
      const std::string owner = query.Get("owner"), name = query.Get("name");
      if (owner.empty() || name.empty()) throw ControlError{400, "owner and name are needed"};
      if (method == "POST" && path == "/github/hooks") {
        gh.SetHooks(owner, name, body);
        return {{"ok", true}};
      }
      if (path == "/github/hooks") return gh.Hooks(owner, name);
      if (path == "/github/keys") return gh.Keys(owner, name);
      return gh.Statuses(owner, name);
    }
    if (method == "GET" && path == "/github/requests") {
      Json out = Json::array();
      // With one filter given, the other is passed on as "".
      auto list = query.Get("method").empty() && query.Get("path").empty()
                      ? gh.Requests()
                      : gh.Requests(query.Get("method"), query.Get("path"));
      for (const auto& r : list) {
        out.push_back({{"method", r.method},
                       {"path", r.path},
                       {"api_path", r.api_path},
                       {"raw_query", r.raw_query},
                       {"headers", HeadersJSON(r.headers)},
                       {"body", r.body}});
      }
      return out;
    }
    if (method == "DELETE" && path == "/github/requests") {
      gh.ClearRequests();
      return {{"ok", true}};
    }

    // --- the server ---
    if (method == "POST" && path == "/kelpo/token") {
      return {{"token", Server().Token(Need(body, "login"), body.value("kind", std::string("s")),
                                       Str(body, "label"), body.value("issued", int64_t{0}))}};
    }
    if (method == "POST" && path == "/kelpo/signin") {
      auto token = Server().SignIn(Need(body, "access_token"));
      // The server's own output goes into the message, so a failed sign-in can be understood from
      // the test's log alone.
      if (!token) throw ControlError{502, token.error().Message() + "\n" + Server().Output()};
      return {{"token", *token}};
    }
    if (method == "GET" && path == "/kelpo/output") {
      std::string out = Server().Output();
      // Lets a script fetch only what is new: with 120 bytes written, from=100 gives the last 20
      // and length 120, which is the next "from". A missing value parses as 0 and gives
      // everything.
      size_t from = static_cast<size_t>(std::strtoull(query.Get("from").c_str(), nullptr, 10));
      // The comparison keeps substr from throwing when "from" lies past the end; the output is
      // then "".
      return {{"output", from < out.size() ? out.substr(from) : ""}, {"length", out.size()}};
    }
    if (method == "GET" && path == "/kelpo/running") {
      return {{"running", Server().Running()}};
    }
    if (method == "POST" && path == "/kelpo/kill") {
      // The object stays in kelpo_, so the output of a killed server can still be read and
      // /kelpo/running still answers.
      Server().Kill();
      return {{"ok", true}};
    }
    // A known path with a method it does not take ends here too.
    throw ControlError{404, "no control operation " + method + " " + path};
  }

  void Stop() {
    std::lock_guard lock(mu_);
    // The server goes first, since it was started with a reference to the fake.
    kelpo_.reset();
    gh_.reset();
  }

  std::string control_url;

 private:
  // The reference holds only while the caller keeps mu_, because a restart may replace the object.
  // The same goes for Server().
  FakeGitHub& GitHub() {
    if (!gh_) throw ControlError{409, "no fake GitHub"};
    return *gh_;
  }
  e2e::Kelpo& Server() {
    if (!kelpo_) throw ControlError{409, "kelpo-server is not running (restart it)"};
    return *kelpo_;
  }

  // Containers are named after job identifiers on the one shared Docker Engine, and every
  // fresh database numbers its jobs from 1: each database of each host starts far apart.
  void RaiseJobIDs(e2e::Engine engine) {
    // Process 4321 at its second start gets 3,000,432,102,000. Starts of one process lie 1,000
    // apart and neighbouring process ids 100,000 apart, so a hundred starts of up to 1,000 jobs
    // fit before the next process's range.
    const int64_t base =
        3'000'000'000'000LL + static_cast<int64_t>(getpid()) * 100'000 + (++restarts_) * 1'000;
    // The server may still hold the database for a moment after it started listening.
    std::string error;
    // Every error is tried again, not just a locked database, for about five seconds of pauses.
    // The last error is the one reported.
    for (int attempt = 0; attempt < 50; ++attempt) {
      error = TrySetJobSequence(engine, base);
      if (error.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw ControlError{500, "the job sequence could not be raised: " + error};
  }

  // "" on success, else the error.
  std::string TrySetJobSequence(e2e::Engine engine, int64_t base) {
    namespace sql = platform::sql;
    const std::string& address = kelpo_->DatabaseAddress();
    const bool lite = engine == e2e::Engine::SQLite;
    auto db = sql::DB::Open(lite ? "sqlite3" : "postgres",
                            lite ? address.substr(std::string("sqlite3://").size()) : address);
    if (!db) return "opening the database: " + db.error().Message();
    if (lite) {
      // SQLite's table of AUTOINCREMENT counters has no row for a table before its first insert,
      // and no unique key on the name. Deleting and then inserting leaves exactly one row either
      // way, where an UPDATE could change nothing.
      if (auto st = (*db)->Exec("DELETE FROM sqlite_sequence WHERE name = 'jobs'"); !st) {
        return st.error().Message();
      }
      if (auto st = (*db)->Exec("INSERT INTO sqlite_sequence (name, seq) VALUES ('jobs', ?)",
                                {sql::Value(base)});
          !st) {
        return st.error().Message();
      }
      return {};
    }
    // setval with two arguments marks the value as used, so the next job gets base + 1, as it does
    // on SQLite.
    auto r = (*db)->Query("SELECT setval(pg_get_serial_sequence('jobs', 'job_id'), $1)",
                          {sql::Value(base)});
    return r ? std::string() : r.error().Message();
  }

  std::mutex mu_;
  // Counts server starts over the life of the process and is never reset, or a later database
  // would reuse an earlier one's numbers.
  int64_t restarts_ = 0;
  std::unique_ptr<FakeGitHub> gh_;
  // Declared after gh_ so that it is destroyed before it.
  std::unique_ptr<e2e::Kelpo> kelpo_;
  Json options_;
};

}  // namespace

int main() {
  // Every thread started from here on leaves these signals to the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  // Has to come before the first thread is started, since threads inherit the mask. A thread
  // without it could receive the signal and end the process before the server is killed.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a closed pipe or socket then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  Host host;
  http::ServerOptions opts;
  opts.threads = 2;
  http::Server control(
      [&host](http::Context& c) {
        const auto& req = c.Req();
        // An empty body counts as {}, so requests without one take the same path through Handle.
        Json body = Json::object();
        if (!req.Body().empty()) {
          // The false makes parse return a discarded value instead of throwing.
          body = Json::parse(req.Body(), nullptr, false);
          if (body.is_discarded()) {
            c.Data(400, "application/json", Json{{"error", "body is not JSON"}}.dump());
            return;
          }
        }
        try {
          Json out = host.Handle(req.Method(), req.Path(), req.Query(), body);
          // dump is inside the try because it throws on text that is not UTF-8, which recorded
          // bodies or server output may hold. It runs before Data, so the error answer is then the
          // first one.
          c.Data(200, "application/json", out.dump());
        } catch (const ControlError& e) {
          c.Data(e.status, "application/json", Json{{"error", e.message}}.dump());
        } catch (const std::exception& e) {
          c.Data(500, "application/json", Json{{"error", e.what()}}.dump());
        }
      },
      opts);
  // Port 0 lets the kernel choose, so several hosts can run side by side. The port is known only
  // after Listen.
  if (auto st = control.Listen("127.0.0.1:0"); !st) {
    std::cerr << "kelpo_browser_host: " << st.error().Message() << "\n";
    return 1;
  }
  control.Start();
  host.control_url = "http://127.0.0.1:" + std::to_string(control.Port());

  try {
    // Called directly instead of through /restart: a failure here must become the one line the
    // script waits for, followed by exit code 1.
    host.Restart(Json::object(), false);
  } catch (const ControlError& e) {
    std::cout << Json{{"error", e.message}}.dump() << std::endl;
    control.Stop();
    host.Stop();
    return 1;
  }
  // std::endl matters: standard output is usually a pipe here, and without a flush the line would
  // stay in the buffer while the script waits for it.
  std::cout << host.Handle("GET", "/info", {}, Json::object()).dump() << std::endl;

  // Standard input closing (the test process ended, however it ended) stops the host too.
  std::thread stdin_watch([] {
    char buf[256];
    // What arrives is thrown away; only the end of input or a read error ends the loop.
    while (read(0, buf, sizeof buf) > 0) {
    }
    // Sent to the process, so the sigwait in main can take it. raise() would aim it at this
    // thread, where it is blocked and would stay pending.
    kill(getpid(), SIGTERM);
  });
  // Detached because read may still be blocking when a signal ends main's wait, so a join could
  // hang.
  stdin_watch.detach();

  int sig = 0;
  sigwait(&stop_signals, &sig);
  // Control requests are ended before the objects they work on are destroyed.
  control.Stop();
  host.Stop();
  std::fflush(stdout);
  // Skips destructors and exit handlers while stdin_watch may still be in read. That is why Stop
  // and the flush are called explicitly above.
  _exit(0);
}
