// The eight table stores of the composite datastore. Each holds the shared handle and nothing
// else (the user and repository stores also hold the secret key); none takes a lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/builtin/builtin.h"
#include "store/builtin/rows.h"

namespace kelpo::store::builtin {

using DBPtr = std::shared_ptr<sql::DB>;
using SecretsPtr = std::shared_ptr<const Secrets>;

class Buildstore {
 public:
  explicit Buildstore(DBPtr db) : db_(std::move(db)) {}
  Result<BuildPtr> Build(int64_t id);
  Result<BuildPtr> BuildNumber(const RepoPtr& repo, int64_t number);
  Result<BuildPtr> BuildLast(const RepoPtr& repo, const std::string& branch);
  Result<std::vector<BuildPtr>> BuildList(const RepoPtr& repo, int64_t limit, int64_t offset);
  Result<std::vector<BuildPtr>> BuildListUnfinished();
  Status AddBuild(const BuildPtr& build);
  Status SetBuild(const BuildPtr& build);
  Status KillBuilds();

 private:
  DBPtr db_;
};

class Jobstore {
 public:
  explicit Jobstore(DBPtr db) : db_(std::move(db)) {}
  Result<JobPtr> Job(int64_t id);
  Result<JobPtr> JobNumber(const BuildPtr& build, int64_t number);
  Result<std::vector<JobPtr>> JobList(const BuildPtr& build);
  Status SetJob(const JobPtr& job);
  Status AddJob(const JobPtr& job);

 private:
  DBPtr db_;
};

class Repostore {
 public:
  Repostore(DBPtr db, SecretsPtr secrets) : db_(std::move(db)), secrets_(std::move(secrets)) {}
  Result<RepoPtr> Repo(int64_t id);
  enum KeyRead { KeysOpened, KeysSealed };
  Result<RepoPtr> RepoName(const std::string& owner, const std::string& name,
                           KeyRead keys = KeysOpened);
  Status OpenKeys(const RepoPtr& repo);
  Result<std::vector<RepoPtr>> RepoList(const UserPtr& user);
  Status AddRepo(const RepoPtr& repo);
  Status SetRepo(const RepoPtr& repo);
  Status DelRepo(const RepoPtr& repo);

 private:
  DBPtr db_;
  SecretsPtr secrets_;
};

// The columns of a repos row in the order scanRepoRow reads them, and the reader of one such
// row (the private key opened, or left sealed for KeysSealed), for statements of other stores
// that read a repository along.
extern const char* const kRepoColumns;
Result<RepoPtr> scanRepoRow(sql::Rows& row, const Secrets& secrets, Repostore::KeyRead keys);

class Starstore {
 public:
  explicit Starstore(DBPtr db) : db_(std::move(db)) {}
  Result<bool> Starred(const UserPtr& user, const RepoPtr& repo);
  Status AddStar(const UserPtr& user, const RepoPtr& repo);
  Status DelStar(const UserPtr& user, const RepoPtr& repo);

 private:
  DBPtr db_;
};

class Userstore {
 public:
  Userstore(DBPtr db, SecretsPtr secrets) : db_(std::move(db)), secrets_(std::move(secrets)) {}
  Result<UserPtr> User(int64_t id);
  Result<UserPtr> UserLogin(const std::string& login);
  Store::UserToken UserLoginToken(const std::string& login, const std::string& label);
  Store::UserTokenRepo UserLoginTokenRepo(const std::string& login,
                                          const std::optional<std::string>& label,
                                          const std::string& owner, const std::string& name);
  Result<std::vector<UserPtr>> UserList();
  Result<std::vector<RepoCommitPtr>> UserFeed(const UserPtr& user, int64_t limit, int64_t offset);
  Result<int64_t> UserCount();
  Status AddUser(const UserPtr& user);
  Status SetUser(const UserPtr& user);
  Status DelUser(const UserPtr& user);

 private:
  struct RepoKey {
    const std::string& owner;
    const std::string& name;
  };
  // The user of the login, with the token of the label and the repository when named (one of
  // the two at least: the user alone is UserLogin).
  Store::UserTokenRepo userWith(const std::string& login, const std::string* label,
                                const RepoKey* repo);

  DBPtr db_;
  SecretsPtr secrets_;
};

class Tokenstore {
 public:
  explicit Tokenstore(DBPtr db) : db_(std::move(db)) {}
  Result<TokenPtr> Token(int64_t id);
  Result<TokenPtr> TokenLabel(const UserPtr& user, const std::string& label);
  Result<std::vector<TokenPtr>> TokenList(const UserPtr& user);
  Status AddToken(const TokenPtr& token);
  Status DelToken(const TokenPtr& token);

 private:
  DBPtr db_;
};

class Blobstore {
 public:
  explicit Blobstore(DBPtr db) : db_(std::move(db)) {}
  Result<std::string> GetBlob(const std::string& path);
  Result<std::unique_ptr<ReadCloser>> GetBlobReader(const std::string& path);
  Status SetBlob(const std::string& path, std::string_view data);
  Status SetBlobReader(const std::string& path, Reader& reader);
  Status DelBlob(const std::string& path);

 private:
  DBPtr db_;
};

class Agentstore {
 public:
  explicit Agentstore(DBPtr db) : db_(std::move(db)) {}
  Result<std::string> Agent(const BuildPtr& build);
  Status SetAgent(const BuildPtr& build, const std::string& addr);

 private:
  DBPtr db_;
};

}  // namespace kelpo::store::builtin
