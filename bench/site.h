// What the server benchmarks start from: a fake GitHub in this process, the real server as a
// child (test/e2e/harness), octocat signed in, and Codertocat/Hello-World (then -2, -3, ...)
// activated, each with its hook address read back from the fake.
#pragma once

#include <cstddef>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/harness.h"

namespace kelpo::bench {

inline constexpr const char* kOwner = "Codertocat";
inline constexpr const char* kName = "Hello-World";
inline constexpr const char* kFullName = "Codertocat/Hello-World";
inline constexpr const char* kGitHubToken = "gh-bench-octocat";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::optional<e2e::Engine> ParseEngine(const std::string& name) {
  if (name == "sqlite" || name == "sqlite3") return e2e::Engine::SQLite;
  if (name == "postgres" || name == "postgresql") return e2e::Engine::Postgres;
  return std::nullopt;
}

// One activated repository.
struct SiteRepo {
  std::string name;
  std::string full_name;
  std::string hook_target;  // "/api/hook?access_token=..." as installed at the fake
  std::string push;         // the push payload, naming this repository
};

struct Site {
  fakes::github::FakeGitHub gh;
  std::unique_ptr<e2e::Kelpo> kelpo;
  std::string session;  // the administrator's session token
  std::string sha;      // the pushed commit
  std::vector<SiteRepo> repos;

  uint16_t Port() const { return kelpo->Port(); }
  pid_t Pid() const { return kelpo->Pid(); }
  std::string Bearer() const { return "Authorization: Bearer " + session + "\r\n"; }
};

// Starts the server with options and activates `repositories` public repositories whose
// configuration file at the pushed commit is yaml; false (with the reason on standard error)
// when any step fails.
inline bool SetUp(Site& site, const e2e::Options& options, const std::string& yaml,
                  int repositories = 1) {
  using Json = nlohmann::ordered_json;
  using fakes::github::FakeGitHub;
  auto& gh = site.gh;
  gh.AddAccount(kGitHubToken, FakeGitHub::Testdata("get-user.json"),
                FakeGitHub::Testdata("get-user-emails.json"));
  const std::string push = ReadFile(KELPO_SOURCE_DIR "/test/testdata/github/push.json");
  Json payload = Json::parse(push, nullptr, false);
  if (payload.is_discarded()) {
    std::cerr << "bench: push.json does not parse\n";
    return false;
  }
  site.sha = payload["head_commit"]["id"].get<std::string>();
  for (int i = 0; i < repositories; ++i) {
    SiteRepo r;
    r.name = i == 0 ? std::string(kName) : std::string(kName) + "-" + std::to_string(i + 1);
    r.full_name = std::string(kOwner) + "/" + r.name;
    Json record = FakeGitHub::Testdata("get-repo.json");
    record["full_name"] = r.full_name;
    record["name"] = r.name;
    record["owner"]["login"] = kOwner;
    record["private"] = false;
    gh.AddRepo(kOwner, r.name, record);
    gh.SetPermissions(kGitHubToken, kOwner, r.name,
                      Json{{"pull", true}, {"push", true}, {"admin", true}});
    gh.SetFile(kOwner, r.name, ".kelpo.yml", site.sha, yaml);
    if (i == 0) {
      r.push = push;
    } else {
      Json p = payload;
      p["repository"]["name"] = r.name;
      p["repository"]["full_name"] = r.full_name;
      r.push = p.dump();
    }
    site.repos.push_back(std::move(r));
  }

  auto started = e2e::Kelpo::Start(gh, options);
  if (!started) {
    std::cerr << "bench: " << started.error().Message() << "\n";
    return false;
  }
  site.kelpo = std::move(*started);
  auto token = site.kelpo->SignIn(kGitHubToken);
  if (!token) {
    std::cerr << "bench: sign-in failed: " << token.error().Message() << "\n";
    return false;
  }
  site.session = *token;
  for (auto& r : site.repos) {
    auto activated = site.kelpo->Do("POST", "/api/repos/" + r.full_name, site.Bearer());
    if (!activated || activated->status != 200) {
      std::cerr << "bench: activation of " << r.full_name << " answered "
                << (activated ? activated->status : 0) << "\n"
                << site.kelpo->Output();
      return false;
    }
    for (const auto& hook : gh.Hooks(kOwner, r.name)) {
      std::string url = hook.value("config", Json::object()).value("url", "");
      size_t at = url.find("/api/hook");
      if (at != std::string::npos) r.hook_target = url.substr(at);
    }
    if (r.hook_target.empty()) {
      std::cerr << "bench: no hook installed at the fake for " << r.full_name << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace kelpo::bench
