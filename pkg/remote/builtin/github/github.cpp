/*
 * Implements the account and repository operations of the GitHub remote by turning REST records
 * into the system's own types. New fills in addresses, credentials and flags once; after that each
 * operation builds a client from the caller's token, sends its requests and passes an error back
 * as it came. Perm is the exception in that it consults a shared cache first and may send nothing.
 * Activate and Deactivate are a pair tied together by the hook link, from which the deploy key's
 * title is derived.
 */
#include "remote/builtin/github/github.h"

#include <fmt/format.h>

#include "platform/httpclient/url.h"

namespace kelpo::remote::builtin::github {

// The cache is made here and not in New, so an object constructed directly can also serve Perm.
GitHub::GitHub()
    : cache(std::make_unique<platform::lru::Cache<std::string, std::shared_ptr<types::Perm>>>(
          DefaultCacheSize)) {}

std::shared_ptr<GitHub> New(const config::Config& config) {
  auto gh = std::make_shared<GitHub>();
  gh->URL = DefaultURL;
  gh->API = DefaultAPI;
  const std::string& base = config.Remote.Base;
  // A plain prefix test: anything starting with the public address keeps the public API.
  if (!base.empty() && !base.starts_with(DefaultURL)) {
    gh->URL = base;
    gh->API = base + "/api/v3/";
  }
  if (!gh->API.ends_with("/")) gh->API += "/";
  if (gh->URL.ends_with("/")) gh->URL.pop_back();
  gh->Client = config.Auth.Client;
  gh->Secret = config.Auth.Secret;
  gh->PrivateMode = config.Remote.Private;
  gh->SkipVerify = config.Remote.SkipVerify;
  return gh;
}

// Callers dereference the returned pointer inside the call expression; the temporary keeps the
// client alive until that call returns.
std::shared_ptr<APIClient> GitHub::client(const std::string& token) const {
  return NewClient(API, token, SkipVerify);
}

// --- account side ---------------------------------------------------------------------------

Result<std::shared_ptr<types::User>> GitHub::Login(const std::string& access_token,
                                                   const std::string& refresh_token) {
  // This lookup also proves the token works, since a rejected token fails here before a user is
  // built.
  auto account = GetUserEmail(*client(access_token));
  if (!account) return Fail(account.error());
  auto user = std::make_shared<types::User>();
  user->Login = account->Login;
  user->Email = account->Email;
  user->Token = access_token;
  user->Secret = refresh_token;
  return user;
}

Result<std::vector<std::string>> GitHub::Orgs(const types::User& user) {
  return GetOrgs(*client(user.Token));
}

Result<std::shared_ptr<types::Repo>> GitHub::Repo(const types::User& user, const std::string& owner,
                                                  const std::string& name) {
  auto rec = GetRepo(*client(user.Token), owner, name);
  if (!rec) return Fail(rec.error());
  auto repo = std::make_shared<types::Repo>();
  // Owner and name are kept as the caller spelled them, while FullName carries GitHub's own
  // spelling.
  repo->Owner = owner;
  repo->Name = name;
  repo->FullName = rec->FullName;
  repo->Link = rec->HTMLURL;
  repo->Clone = rec->CloneURL;
  // PrivateMode can turn a public repository private here, but never the reverse.
  repo->Private = rec->Private || PrivateMode;
  repo->Branch = rec->DefaultBranch.empty() ? "master" : rec->DefaultBranch;
  return repo;
}

Result<std::shared_ptr<types::Perm>> GitHub::Perm(const types::User& user, const std::string& owner,
                                                  const std::string& name) {
  // The login is part of the key because permissions differ by account:
  // "octocat/octocat/Hello-World" and "someone/octocat/Hello-World" are separate entries.
  std::string key = fmt::format("{}/{}/{}", user.Login, owner, name);
  if (auto hit = cache->Get(key)) return *hit;
  auto rec = GetRepo(*client(user.Token), owner, name);
  if (!rec) return Fail(rec.error());
  auto perm = std::make_shared<types::Perm>(rec->Permissions);
  // Reached on success alone, so a failed lookup is asked again next time. Cache and callers share
  // one record, so changing a returned Perm would change later hits too.
  cache->Add(key, perm);
  return perm;
}

Result<std::string> GitHub::Script(const types::User& user, const types::Repo& repo,
                                   const types::Build& build) {
  // A build without a commit is read with an empty ref, the same as a commit with an empty Sha.
  std::string sha = build.Commit ? build.Commit->Sha : "";
  return GetFile(*client(user.Token), repo.Owner, repo.Name, ".kelpo.yml", sha);
}

Result<std::shared_ptr<types::Netrc>> GitHub::Netrc(const types::User& user) {
  auto u = platform::httpclient::ParseURL(URL);
  if (!u) return Fail(u.error());
  auto netrc = std::make_shared<types::Netrc>();
  netrc->Machine = u->Host;
  // GitHub accepts a token as the user name over HTTPS, with this fixed word in the password
  // field.
  netrc->Login = user.Token;
  netrc->Password = "x-oauth-basic";
  return netrc;
}

// --- repository side ------------------------------------------------------------------------

kelpo::Status GitHub::Activate(const types::User& user, const types::Repo& repo,
                               const types::Keypair& keys, const std::string& link) {
  auto c = client(user.Token);
  // Derived before any request is sent, so a link that cannot be parsed leaves the repository
  // untouched.
  auto title = GetKeyTitle(link);
  if (!title) return Fail(title.error());
  if (repo.Private || PrivateMode) {
    // The key goes first: if it fails, no hook is installed that would announce builds of a
    // repository that cannot be cloned.
    if (auto key = CreateUpdateKey(*c, repo.Owner, repo.Name, *title, keys.Public); !key) {
      return Fail(key.error());
    }
  }
  if (auto hook = CreateUpdateHook(*c, repo.Owner, repo.Name, link); !hook) {
    return Fail(hook.error());
  }
  return {};
}

kelpo::Status GitHub::Deactivate(const types::User& user, const types::Repo& repo,
                                 const std::string& link) {
  auto c = client(user.Token);
  // The link must be the one given to Activate, otherwise the title names a different key.
  auto title = GetKeyTitle(link);
  if (!title) return Fail(title.error());
  if (repo.Private || PrivateMode) {
    if (auto st = DeleteKey(*c, repo.Owner, repo.Name, *title); !st) return st;
  }
  return DeleteHook(*c, repo.Owner, repo.Name, link);
}

kelpo::Status GitHub::Status(const types::User& user, const types::Repo& repo,
                             const types::Build& build) {
  if (!build.Commit) return Fail("build has no head commit to report a status on");
  auto c = client(user.Token);
  Json body = Json::object();
  body["state"] = getStatus(build.Status);
  body["target_url"] = fmt::format("{}/{}", repo.Self, build.Number);
  body["description"] = getDesc(build.Status);
  body["context"] = "Kelpo";
  // The path is relative, relying on API ending in "/". Segments escapes each part so that a name
  // cannot add path levels.
  auto res = c->Do(
      "POST", "repos/" + Segments({repo.Owner, repo.Name, "statuses", build.Commit->Sha}), &body);
  if (!res) return Fail(res.error());
  return {};
}

// GitHub has no separate running state, so pending and running share one. A status not listed here
// falls through to "error".
std::string getStatus(const std::string& status) {
  if (status == types::StatusPending || status == types::StatusRunning) return "pending";
  if (status == types::StatusSuccess) return "success";
  if (status == types::StatusFailure) return "failure";
  return "error";
}

// The cases mirror getStatus and must change with it, or state and text would disagree.
std::string getDesc(const std::string& status) {
  if (status == types::StatusPending || status == types::StatusRunning) {
    return "this build is pending";
  }
  if (status == types::StatusSuccess) return "the build was successful";
  if (status == types::StatusFailure) return "the build failed";
  return "oops, something went wrong";
}

}  // namespace kelpo::remote::builtin::github
