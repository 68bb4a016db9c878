// The repository host as the rest of the system sees it. Its one implementation talks to
// GitHub (remote/builtin/github). Every operation that talks to the host acts with the stored
// OAuth access token of the user record it is given (Login with the token it is given), and
// returns the host's errors unchanged. Records returned are new and belong to the caller,
// except the permission record of Perm, which is shared and must not be changed.
// Implementations are safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "types/types.h"

namespace kelpo::platform::http {
class Request;
}  // namespace kelpo::platform::http

namespace kelpo::remote {

class Remote {
 public:
  virtual ~Remote() = default;

  // Makes the host call the system back at link (the hook address, token included) and, for a
  // private repository or in private mode, installs keys.Public as the repository's deploy key.
  virtual kelpo::Status Activate(const types::User& user, const types::Repo& repo,
                                 const types::Keypair& keys, const std::string& link) = 0;

  // Removes the hook whose address begins with link and, for a private repository or in
  // private mode, the system's deploy key.
  virtual kelpo::Status Deactivate(const types::User& user, const types::Repo& repo,
                                   const std::string& link) = 0;

  // Parses a hook delivery (headers, form values, body). Deliveries that are not to be built
  // give a null hook and no error; an undecodable payload gives the decoder's error.
  virtual Result<std::shared_ptr<types::Hook>> Hook(const platform::http::Request& request) = 0;

  // Reads the account of access_token: a new user with Login, Email, Token = access_token and
  // Secret = refresh_token set.
  virtual Result<std::shared_ptr<types::User>> Login(const std::string& access_token,
                                                     const std::string& refresh_token) = 0;

  // Clone credentials for builds of the user's repositories. Makes no request.
  virtual Result<std::shared_ptr<types::Netrc>> Netrc(const types::User& user) = 0;

  // The logins of the user's organisations, in the host's order, across all pages.
  virtual Result<std::vector<std::string>> Orgs(const types::User& user) = 0;

  // The user's permissions on owner/name. Cached per login, owner and name for the life of the
  // process; the record is shared between callers and must not be changed.
  virtual Result<std::shared_ptr<types::Perm>> Perm(const types::User& user,
                                                    const std::string& owner,
                                                    const std::string& name) = 0;

  // A new repository record for owner/name (Owner, Name, FullName, Link, Clone, Private,
  // Branch set).
  virtual Result<std::shared_ptr<types::Repo>> Repo(const types::User& user,
                                                    const std::string& owner,
                                                    const std::string& name) = 0;

  // The content of .kelpo.yml at the build's head commit (the default branch when its sha is
  // empty).
  virtual Result<std::string> Script(const types::User& user, const types::Repo& repo,
                                     const types::Build& build) = 0;

  // Reports the build's state as a commit status on its head commit.
  virtual kelpo::Status Status(const types::User& user, const types::Repo& repo,
                               const types::Build& build) = 0;
};

}  // namespace kelpo::remote
