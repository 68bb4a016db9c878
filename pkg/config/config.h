// The server's configuration: one record filled at start-up from a TOML file, then overlaid by
// KELPO_* environment variables, and read-only afterwards.
//
// TOML keys are matched to the field names below: key `datasource` to `Datasource`,
// `skip_verify` to `SkipVerify`, `url` to `URL`. Environment variables are KELPO_, the section
// and the field, upper-cased with the words run together: KELPO_AUTH_ACCESSTOKEN.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace kelpo::config {

using List = std::vector<std::string>;

struct Remote {
  std::string Kind;  // unused: the repository host is always GitHub
  std::string Base;  // GitHub site address; empty means the public site
  List Orgs;         // organisations whose members may sign in; empty: anybody
  bool Open = false;
  bool Private = false;
  bool SkipVerify = false;
};

struct Auth {
  std::string Client;
  std::string Secret;
  std::string Authorize;
  std::string AccessToken;
  std::string RequestToken;
  List Scope;
};

struct Server {
  std::string Base;  // unused: the server's address comes from each request
  std::string Addr;  // listen address, host:port
  std::string Cert;  // unused
  std::string Key;   // unused
  std::string Scheme;
  std::string Hostname;
};

struct Session {
  std::string Secret;   // signing key of tokens; defaults to Auth.Secret
  int64_t Expires = 0;  // unused: sessions last 72 hours
};

struct Agents {
  std::string Secret;  // non-empty: builds run on remote agents
};

struct Database {
  std::string Driver;  // "sqlite3" or "postgres"
  std::string Datasource;
};

struct Docker {
  std::string Cert;
  std::string Key;
  std::string Addr;
  bool Swarm = false;
};

// Accepted for compatibility of configuration files; never read.
struct Github {
  std::string Client;
  std::string Secret;
  List Orgs;
  bool Open = false;
};

struct GithubEnterprise {
  std::string URL;
  std::string Client;
  std::string Secret;
  bool Private = false;
  bool SkipVerify = false;
  bool Open = false;
  List Orgs;
};

struct Bitbucket {
  std::string Client;
  std::string Secret;
  bool Open = false;
  List Orgs;
};

struct Gitlab {
  std::string URL;
  std::string Client;
  std::string Secret;
  bool SkipVerify = false;
  bool Open = false;
  List Orgs;
};

struct Config {
  config::Remote Remote;
  config::Auth Auth;
  config::Server Server;
  config::Session Session;
  config::Agents Agents;
  config::Database Database;
  config::Docker Docker;
  List Environment;  // KEY=value entries handed to every queued build
  List Plugins;      // plugin list handed to every queued build
  config::Github Github;
  config::GithubEnterprise GithubEnterprise;
  config::Bitbucket Bitbucket;
  config::Gitlab Gitlab;
};

// Looks up an environment variable; nullopt when unset.
using LookupEnv = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// Reads the file at path (which must exist, even when the environment supplies every value)
// and builds the record from its bytes.
Result<std::shared_ptr<Config>> Load(const std::string& path, const LookupEnv& env = ProcessEnv);

// Builds the record from TOML text and the environment. Fails on malformed TOML, a key that
// names no field, a value of the wrong type, an environment value that does not parse, or
// when neither a session secret nor an auth secret is set.
Result<std::shared_ptr<Config>> LoadBytes(std::string_view data, const LookupEnv& env = ProcessEnv);

}  // namespace kelpo::config
