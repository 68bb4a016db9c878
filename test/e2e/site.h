// What the end-to-end tests of builds driven from outside (remote agents) and of their readers
// (event and log streams, badges, the CCTray feed) share: a running kelpo-server with octocat
// signed in as its administrator and repositories of the owner Codertocat activated at the fake
// GitHub, GitHub's push payload for any of them, and a client that follows a server-sent event
// stream.
//
//   Site site;
//   ASSERT_TRUE(site.Begin({.agent_secret = "s"}));   // false after a failure or a skip
//   ASSERT_TRUE(site.Activate("Hello-World"));
//   site.gh.SetFile(kOwner, "Hello-World", ".kelpo.yml", sha, yaml);
//   Response build = site.Deliver("Hello-World", PushPayload("Hello-World"));
//   auto events = EventStream::Open(site.kelpo->Port(), site.StreamPath("Hello-World"));
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/http/testing/client.h"
#include "platform/sql/sql.h"
#include "test/e2e/harness.h"

namespace kelpo::e2e {

using Json = nlohmann::ordered_json;
using fakes::github::FakeGitHub;
using namespace std::chrono_literals;

// The owner push.json names; every repository of these tests belongs to it.
inline constexpr const char* kOwner = "Codertocat";
inline constexpr const char* kGitHubToken = "gh-octocat";

template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline Json ParseBody(const Response& res) { return Json::parse(res.body, nullptr, false); }

// GitHub's push payload (test/testdata/github/push.json) moved to the repository
// Codertocat/<name>, the branch and the head commit sha (push.json's own when empty).
inline Json PushPayload(const std::string& name, const std::string& branch = "master",
                        const std::string& sha = {}) {
  std::ifstream in(KELPO_SOURCE_DIR "/test/testdata/github/push.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  Json push = Json::parse(text.str(), nullptr, false);
  if (!push.is_object()) return push;
  push["ref"] = "refs/heads/" + branch;
  push["repository"]["name"] = name;
  push["repository"]["full_name"] = std::string(kOwner) + "/" + name;
  if (!sha.empty()) {
    push["after"] = sha;
    push["head_commit"]["id"] = sha;
    push["commits"][0]["id"] = sha;
  }
  return push;
}

inline std::string HeadSha(const Json& push) {
  return push["head_commit"]["id"].get<std::string>();
}

class Site {
 public:
  // Starts the server and signs octocat in through the OAuth flow. False when the test failed
  // or was skipped (PostgreSQL without a test server).
  bool Begin(Options options = {}) {
    auto started = Kelpo::Start(gh, options);
    if (::testing::Test::IsSkipped()) return false;
    if (!started) {
      ADD_FAILURE() << started.error().Message();
      return false;
    }
    kelpo = std::move(*started);
    engine_ = options.engine;
    gh.AddAccount(kGitHubToken, FakeGitHub::Testdata("get-user.json"),
                  FakeGitHub::Testdata("get-user-emails.json"));
    auto token = kelpo->SignIn(kGitHubToken);
    if (!token) {
      ADD_FAILURE() << token.error().Message() << "\n" << kelpo->Output();
      return false;
    }
    session = *token;
    return true;
  }

  // Activates Codertocat/<name> (private by default: only signed-in readers may follow it)
  // and keeps the hook address installed at the fake.
  bool Activate(const std::string& name, bool is_private = true) {
    Json record = FakeGitHub::Testdata("get-repo.json");
    record["name"] = name;
    record["full_name"] = std::string(kOwner) + "/" + name;
    record["owner"]["login"] = kOwner;
    record["private"] = is_private;
    record["default_branch"] = "master";
    gh.AddRepo(kOwner, name, record);
    gh.SetPermissions(kGitHubToken, kOwner, name,
                      Json{{"pull", true}, {"push", true}, {"admin", true}});
    Response activated = Call("POST", RepoPath(name));
    if (activated.status != 200) {
      ADD_FAILURE() << "activation of " << name << " answered " << activated.status << "\n"
                    << kelpo->Output();
      return false;
    }
    Json hooks = gh.Hooks(kOwner, name);
    if (hooks.size() != 1) {
      ADD_FAILURE() << "hooks of " << name << ": " << hooks.dump();
      return false;
    }
    hooks_[name] = hooks[0]["config"]["url"].get<std::string>();
    return true;
  }

  // A request as octocat (Authorization header).
  Response Call(const std::string& method, const std::string& target,
                const std::string& body = {}) const {
    std::string headers = "Authorization: Bearer " + session + "\r\n";
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return Checked(kelpo->Do(method, target, headers, body));
  }
  // A request without any token.
  Response Anonymous(const std::string& method, const std::string& target) const {
    return Checked(kelpo->Do(method, target));
  }

  // Delivers a push to the repository's installed hook address, as GitHub does.
  Response Deliver(const std::string& name, const Json& payload) const {
    auto it = hooks_.find(name);
    if (it == hooks_.end()) {
      ADD_FAILURE() << name << " was not activated";
      return {};
    }
    return Checked(Kelpo::Fetch("POST", it->second,
                                "X-GitHub-Event: push\r\n"
                                "X-GitHub-Delivery: 72d3162e-cc78-11e3-81ab-4c9367dc0958\r\n"
                                "User-Agent: GitHub-Hookshot/044aadd\r\n"
                                "Content-Type: application/json\r\n",
                                payload.dump()));
  }

  static std::string FullName(const std::string& name) { return std::string(kOwner) + "/" + name; }
  static std::string RepoPath(const std::string& name) { return "/api/repos/" + FullName(name); }
  // The repository's event stream, or a job's live log, with octocat's token in the query.
  std::string StreamPath(const std::string& name, const std::string& rest = {}) const {
    return "/api/stream/" + FullName(name) + rest + "?access_token=" + session;
  }
  // The server as the agents address it.
  std::string Server() const { return "127.0.0.1:" + std::to_string(kelpo->Port()); }

  // Starts the database's job identifiers above base: containers are named after them on the
  // one shared Docker Engine, and every fresh database numbers its jobs from 1.
  bool RaiseJobIDs(int64_t base) const {
    namespace sql = platform::sql;
    const std::string& address = kelpo->DatabaseAddress();
    const bool lite = engine_ == Engine::SQLite;
    auto db = sql::DB::Open(lite ? "sqlite3" : "postgres",
                            lite ? address.substr(std::string("sqlite3://").size()) : address);
    if (!db) {
      ADD_FAILURE() << db.error().Message();
      return false;
    }
    if (lite) {
      auto deleted = (*db)->Exec("DELETE FROM sqlite_sequence WHERE name = 'jobs'");
      auto inserted = (*db)->Exec("INSERT INTO sqlite_sequence (name, seq) VALUES ('jobs', ?)",
                                  {sql::Value(base)});
      if (!deleted || !inserted) {
        ADD_FAILURE() << "the job sequence could not be raised";
        return false;
      }
      return true;
    }
    auto r = (*db)->Query("SELECT setval(pg_get_serial_sequence('jobs', 'job_id'), $1)",
                          {sql::Value(base)});
    if (!r) ADD_FAILURE() << r.error().Message();
    return static_cast<bool>(r);
  }

  FakeGitHub gh;
  std::unique_ptr<Kelpo> kelpo;
  std::string session;

 private:
  static Response Checked(Result<Response> res) {
    if (!res) {
      ADD_FAILURE() << res.error().Message();
      return {};
    }
    return *res;
  }

  Engine engine_ = Engine::SQLite;
  std::map<std::string, std::string> hooks_;
};

// One server-sent event as read from the wire.
struct Event {
  std::string raw;  // the block as sent, without the empty line that ends it
  bool has_id = false;
  std::string id, name, data;  // data with the wire's \n and \r escapes as they are
  // data with the two-character escapes turned back into line feeds and carriage returns.
  std::string Text() const {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] == '\\' && i + 1 < data.size() && (data[i + 1] == 'n' || data[i + 1] == 'r')) {
        out.push_back(data[i + 1] == 'n' ? '\n' : '\r');
        ++i;
      } else {
        out.push_back(data[i]);
      }
    }
    return out;
  }
};

// A browser following an event stream on its own connection.
class EventStream {
 public:
  // Sends GET target and reads the answer's head.
  static std::unique_ptr<EventStream> Open(uint16_t port, const std::string& target) {
    auto s = std::unique_ptr<EventStream>(new EventStream(port));
    if (!s->client_.Connected()) {
      ADD_FAILURE() << "cannot connect to the server";
      return nullptr;
    }
    auto sent =
        s->client_.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAccept: text/event-stream\r\n\r\n");
    if (!sent) {
      ADD_FAILURE() << sent.error().Message();
      return nullptr;
    }
    auto head = s->client_.ReadHeader();
    if (!head) {
      ADD_FAILURE() << "no answer head: " << head.error().Message();
      return nullptr;
    }
    s->head_ = *head;
    return s;
  }

  const Response& Head() const { return head_; }
  int Status() const { return head_.status; }

  // The next event, waiting up to timeout; nullopt when none came or the stream ended.
  std::optional<Event> Next(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (events_.empty() && !ended_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto piece = client_.ReadSome(left);
      if (!piece) break;  // nothing within the time
      if (piece->empty()) {
        ended_ = true;
        break;
      }
      buf_ += *piece;
      parse();
    }
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

  // Reads until the answer ends (true) or timeout passes; the events read meanwhile are kept.
  bool WaitEnd(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto piece = client_.ReadSome(left);
      if (!piece) return false;
      if (piece->empty()) ended_ = true;
      buf_ += *piece;
      parse();
    }
    return true;
  }

  bool Ended() const { return ended_; }
  // Body bytes received that do not form a whole event yet (a failure answer's body).
  const std::string& Pending() const { return buf_; }
  // The browser goes away.
  void Close() { client_.Close(); }

 private:
  explicit EventStream(uint16_t port) : client_(port) {}

  void parse() {
    for (;;) {
      const auto end = buf_.find("\n\n");
      if (end == std::string::npos) return;
      Event e;
      e.raw = buf_.substr(0, end);
      buf_.erase(0, end + 2);
      size_t start = 0;
      while (start <= e.raw.size()) {
        size_t eol = e.raw.find('\n', start);
        if (eol == std::string::npos) eol = e.raw.size();
        const std::string line = e.raw.substr(start, eol - start);
        if (line.starts_with("id: ")) {
          e.has_id = true;
          e.id = line.substr(4);
        } else if (line.starts_with("event: ")) {
          e.name = line.substr(7);
        } else if (line.starts_with("data: ")) {
          e.data = line.substr(6);
        }
        start = eol + 1;
      }
      events_.push_back(std::move(e));
    }
  }

  platform::http::testing::Client client_;
  Response head_;
  std::string buf_;
  std::deque<Event> events_;
  bool ended_ = false;
};

}  // namespace kelpo::e2e
