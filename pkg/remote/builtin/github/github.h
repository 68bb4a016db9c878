// The repository host on GitHub: the public service, or a GitHub Enterprise installation
// whose API lies under "/api/v3/" of the configured base address.
//
//   auto gh = github::New(config);          // once at start-up; shared by every request
//   auto user = gh->Login(access_token, refresh_token);
//
// Every operation makes its own API client with the given user's token; GitHub's errors are
// returned unchanged and never logged. Safe for concurrent use: only the permission cache
// changes after New, under its own lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/lru/lru.h"
#include "remote/builtin/github/client.h"
#include "remote/remote.h"

namespace kelpo::remote::builtin::github {

inline constexpr const char* DefaultURL = "https://github.com";
inline constexpr const char* DefaultAPI = "https://api.github.com/";
inline constexpr size_t DefaultCacheSize = 1028;

// The account and its address as read by GetUserEmail.
struct Account {
  std::string Login;
  std::string HTMLURL;
  std::string Email;
};

// GitHub's repository record, the fields the system reads.
struct RepoRecord {
  std::string FullName;
  std::string HTMLURL;
  std::string CloneURL;
  bool Private = false;
  std::string DefaultBranch;
  bool HasPermissions = false;
  types::Perm Permissions;
};

class GitHub : public remote::Remote {
 public:
  std::string URL;  // web base address, never ending in "/"
  std::string API;  // REST API base address, always ending in "/"
  std::string Client;
  std::string Secret;
  bool PrivateMode = false;
  bool SkipVerify = false;

  GitHub();

  kelpo::Status Activate(const types::User& user, const types::Repo& repo,
                         const types::Keypair& keys, const std::string& link) override;
  kelpo::Status Deactivate(const types::User& user, const types::Repo& repo,
                           const std::string& link) override;
  Result<std::shared_ptr<types::Hook>> Hook(const platform::http::Request& request) override;
  Result<std::shared_ptr<types::User>> Login(const std::string& access_token,
                                             const std::string& refresh_token) override;
  Result<std::shared_ptr<types::Netrc>> Netrc(const types::User& user) override;
  Result<std::vector<std::string>> Orgs(const types::User& user) override;
  Result<std::shared_ptr<types::Perm>> Perm(const types::User& user, const std::string& owner,
                                            const std::string& name) override;
  Result<std::shared_ptr<types::Repo>> Repo(const types::User& user, const std::string& owner,
                                            const std::string& name) override;
  Result<std::string> Script(const types::User& user, const types::Repo& repo,
                             const types::Build& build) override;
  kelpo::Status Status(const types::User& user, const types::Repo& repo,
                       const types::Build& build) override;

 private:
  std::shared_ptr<APIClient> client(const std::string& token) const;
  Result<std::shared_ptr<types::Hook>> push(const platform::http::Request& request);
  Result<std::shared_ptr<types::Hook>> pullRequest(const platform::http::Request& request);

  // Permission records by "login/owner/name".
  std::unique_ptr<platform::lru::Cache<std::string, std::shared_ptr<types::Perm>>> cache;
};

// Builds the GitHub remote from [remote] base, private, skip_verify and [auth] client, secret.
std::shared_ptr<GitHub> New(const config::Config& config);

// --- REST helpers (each one request or a short sequence, errors unchanged) ---

Result<Account> GetUserEmail(const APIClient& client);
Result<std::vector<std::string>> GetOrgs(const APIClient& client);
Result<RepoRecord> GetRepo(const APIClient& client, const std::string& owner,
                           const std::string& name);
Result<std::string> GetFile(const APIClient& client, const std::string& owner,
                            const std::string& name, const std::string& path,
                            const std::string& ref);

// Hooks: the first listed hook whose config "url" begins with address (null when none).
Result<Json> GetHook(const APIClient& client, const std::string& owner, const std::string& name,
                     const std::string& address);
Result<Json> CreateHook(const APIClient& client, const std::string& owner, const std::string& name,
                        const std::string& address);
Result<Json> CreateUpdateHook(const APIClient& client, const std::string& owner,
                              const std::string& name, const std::string& address);
kelpo::Status DeleteHook(const APIClient& client, const std::string& owner, const std::string& name,
                         const std::string& address);

// Deploy keys: the first listed key whose "title" equals title (null when none).
Result<Json> GetKey(const APIClient& client, const std::string& owner, const std::string& name,
                    const std::string& title);
Result<Json> CreateKey(const APIClient& client, const std::string& owner, const std::string& name,
                       const std::string& title, const std::string& key);
Result<Json> CreateUpdateKey(const APIClient& client, const std::string& owner,
                             const std::string& name, const std::string& title,
                             const std::string& key);
kelpo::Status DeleteKey(const APIClient& client, const std::string& owner, const std::string& name,
                        const std::string& title);

// "kelpo@<host[:port]>" of the hook address.
Result<std::string> GetKeyTitle(const std::string& address);

// Commit status state and description of a build status.
std::string getStatus(const std::string& status);
std::string getDesc(const std::string& status);

// The payload of a hook delivery: the form value "payload", else the whole body.
std::string GetPayload(const platform::http::Request& request);

}  // namespace kelpo::remote::builtin::github
