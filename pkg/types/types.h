// The plain records every component passes around. A nested record that may be absent is a
// shared_ptr (absent is written as JSON null); a map that may be absent is an optional (an
// absent map and an empty one are different things in stored JSON and on the wire).
// The JSON forms are declared in types/json.h.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelpo::types {

using StringMap = std::map<std::string, std::string>;

inline constexpr const char* StatusPending = "pending";
inline constexpr const char* StatusRunning = "running";
inline constexpr const char* StatusSuccess = "success";
inline constexpr const char* StatusFailure = "failure";
inline constexpr const char* StatusError = "error";
inline constexpr const char* StatusKilled = "killed";

inline constexpr const char* TokenSess = "s";  // browser session
inline constexpr const char* TokenUser = "u";  // personal API token
inline constexpr const char* TokenHook = "h";  // repository hook token

struct User {
  int64_t ID = 0;
  std::string Login;
  std::string Token;   // never in JSON
  std::string Secret;  // never in JSON
  std::string Email;
  std::string Avatar;
  bool Active = false;
  bool Admin = false;
};

struct Keypair {
  std::string Public;
  std::string Private;
  // The stored, encrypted form of Private while a read has left it unopened (Private is then
  // empty); the datastore opens it on request and writes it back unchanged. Never in JSON.
  std::string Sealed{};
};

struct Hooks {
  bool PullRequest = false;
  bool Push = false;
  bool Tags = false;
};

struct Perm {
  bool Pull = false;
  bool Push = false;
  bool Admin = false;
};

struct Repo {
  int64_t ID = 0;
  int64_t UserID = 0;  // never in JSON
  std::string Owner;
  std::string Name;
  std::string FullName;
  std::string Self;
  std::string Link;
  std::string Clone;
  std::string Branch;
  bool Private = false;
  bool Trusted = false;
  int64_t Timeout = 0;
  std::shared_ptr<types::Keypair> Keys;  // never in JSON
  std::shared_ptr<types::Hooks> Hooks;
  std::shared_ptr<types::Perm> Perms;  // filled per request, never stored
  std::optional<StringMap> Params;     // never in JSON
};

struct Author {
  std::string Login;
  std::string Email;
};

struct Commit {
  std::string Sha;
  std::string Ref;
  std::string Branch;
  std::string Message;
  std::string Timestamp;
  std::string Remote;
  std::shared_ptr<types::Author> Author;
};

struct PullRequest {
  int64_t Number = 0;
  std::string Title;
  std::shared_ptr<types::Commit> Base;
};

struct Job {
  int64_t ID = 0;
  int64_t BuildID = 0;  // never in JSON
  int64_t Number = 0;
  std::string Status;
  int64_t ExitCode = 0;
  int64_t Started = 0;
  int64_t Finished = 0;
  std::optional<StringMap> Environment;
};

struct Build {
  int64_t ID = 0;
  int64_t RepoID = 0;  // never in JSON
  int64_t Number = 0;
  std::string Status;
  int64_t Started = 0;
  int64_t Finished = 0;
  std::shared_ptr<types::Commit> Commit;
  std::shared_ptr<types::PullRequest> PullRequest;
  std::vector<std::shared_ptr<Job>> Jobs;
};

struct Token {
  int64_t ID = 0;      // never in JSON
  int64_t UserID = 0;  // never in JSON
  std::string Login;   // never in JSON; carried in signed tokens, never stored
  std::string Kind;
  std::string Label;
  int64_t Expiry = 0;
  int64_t Issued = 0;
};

struct Netrc {
  std::string Machine;
  std::string Login;
  std::string Password;  // JSON key "user"
};

// A parsed hook; never stored and never written as JSON.
struct Hook {
  std::shared_ptr<types::Repo> Repo;
  std::shared_ptr<types::Commit> Commit;
  std::shared_ptr<types::PullRequest> PullRequest;  // absent for a push
};

struct RepoCommit {
  int64_t ID = 0;
  std::string Owner;
  std::string Name;
  std::string FullName;
  int64_t Number = 0;
  std::string State;
  int64_t Started = 0;
  int64_t Finished = 0;
};

// --- The build configuration read from .kelpo.yml (YAML only, never JSON) ---

// Axis name to one value.
using Axis = StringMap;
// Axis name to its values, in the order the names stand in the file.
using Matrix = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Each entry written as name=value, joined by single blanks.
std::string AxisString(const Axis& axis);

struct Condition {
  std::string Owner;
  std::string Branch;  // a path-glob pattern
  StringMap Matrix;

  bool MatchBranch(const std::string& branch) const;
  bool MatchOwner(const std::string& owner) const;
  bool MatchMatrix(const StringMap& axis) const;
};

struct Step {
  std::string Image;
  bool Pull = false;
  bool Privileged = false;
  std::vector<std::string> Environment;
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Command;
  std::vector<std::string> Volumes;
  std::string WorkingDir;
  std::string NetworkMode;
  std::shared_ptr<types::Condition> Condition;
  std::map<std::string, YAML::Node> Config;  // every other key of the step's mapping
};

using StepMap = std::map<std::string, std::shared_ptr<Step>>;

struct Config {
  std::shared_ptr<Step> Setup;
  std::shared_ptr<Step> Clone;
  std::shared_ptr<Step> Build;
  std::optional<StepMap> Compose;
  std::optional<StepMap> Publish;
  std::optional<StepMap> Deploy;
  std::optional<StepMap> Notify;
  std::optional<types::Matrix> Matrix;
  std::optional<types::Axis> Axis;
};

}  // namespace kelpo::types
