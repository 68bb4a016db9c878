// The datastore: every piece of persistent state (users, repositories, builds, jobs, tokens,
// stars, job-log blobs and agent assignments) goes through store::Store. Its one
// implementation, store/builtin, is an SQL datastore on SQLite 3 or PostgreSQL, opened with
// store::New from a data-source address such as "sqlite3:///var/lib/kelpo/kelpo.sqlite" or
// "postgres://user@host:5432/kelpo?sslmode=disable".
//
// Conventions of every operation:
// - Records are shared: arguments and results are std::shared_ptr<types::X>. Records handed out
//   are always new and belong to the caller; every nested record of a record read back is
//   present (a push build read back has a pull request numbered 0), and a build read back
//   carries no job list. Operations that take a record only as a key read its ID. A null
//   record argument is refused with an error; nothing is written.
// - A single-record read that finds nothing fails with ErrorKind::NoRows.
// - Lists: a list read that finds nothing returns "no list", which is an EMPTY VECTOR (and no
//   error). The store never hands out an empty list that means anything else, so callers that
//   write a list as JSON write an empty vector as null (types::ToJsonOrNull).
// - Inserts that break a unique key fail with ErrorKind::UniqueViolation and insert nothing.
// - An update or delete that matches no row is no error.
// - Database errors are returned unchanged; the store neither logs nor retries.
// - Safe for concurrent use from any number of threads; the store takes no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/io/io.h"
#include "types/types.h"

namespace kelpo::store {

using UserPtr = std::shared_ptr<types::User>;
using RepoPtr = std::shared_ptr<types::Repo>;
using BuildPtr = std::shared_ptr<types::Build>;
using JobPtr = std::shared_ptr<types::Job>;
using TokenPtr = std::shared_ptr<types::Token>;
using RepoCommitPtr = std::shared_ptr<types::RepoCommit>;

// Byte streams of the blob operations: the platform's, so a container's log stream goes into
// the datastore as it is.
using Reader = platform::io::Reader;
using ReadCloser = platform::io::ReadCloser;

class Store {
 public:
  virtual ~Store() = default;

  // 0. Inserts the build and its jobs in one transaction, numbering the build after the
  // highest number of its repository. Sets build->ID, build->Number and every job's ID and
  // BuildID. Two concurrent calls for one repository never share a number; one of them may
  // fail (UniqueViolation, or "database is locked" under SQLite) and stores nothing.
  virtual Status AddBuild(const BuildPtr& build) = 0;
  // 1. Inserts the repository; sets repo->ID.
  virtual Status AddRepo(const RepoPtr& repo) = 0;
  // 2. The user watches the repository.
  virtual Status AddStar(const UserPtr& user, const RepoPtr& repo) = 0;
  // 3. Inserts the token (its Login is not stored); sets token->ID.
  virtual Status AddToken(const TokenPtr& token) = 0;
  // 4. Inserts the user; sets user->ID.
  virtual Status AddUser(const UserPtr& user) = 0;
  // 5. The address of the agent recorded last for the build; NoRows when none.
  virtual Result<std::string> Agent(const BuildPtr& build) = 0;
  // 6. Build by identifier.
  virtual Result<BuildPtr> Build(int64_t id) = 0;
  // 7. The repository's highest-numbered build whose commit branch is exactly `branch`.
  virtual Result<BuildPtr> BuildLast(const RepoPtr& repo, const std::string& branch) = 0;
  // 8. A page of the repository's builds, highest number first.
  virtual Result<std::vector<BuildPtr>> BuildList(const RepoPtr& repo, int64_t limit,
                                                  int64_t offset) = 0;
  // 9. The repository's build with that number.
  virtual Result<BuildPtr> BuildNumber(const RepoPtr& repo, int64_t number) = 0;
  // 10. Deletes the blob at the path; a missing blob is no error.
  virtual Status DelBlob(const std::string& path) = 0;
  // 11. Deletes the repository's row only (its builds, stars and logs stay).
  virtual Status DelRepo(const RepoPtr& repo) = 0;
  // 12. The user stops watching the repository.
  virtual Status DelStar(const UserPtr& user, const RepoPtr& repo) = 0;
  // 13. Deletes the token by ID.
  virtual Status DelToken(const TokenPtr& token) = 0;
  // 14. Deletes the user's row only (tokens, stars and repositories stay).
  virtual Status DelUser(const UserPtr& user) = 0;
  // 15. The bytes at the path: a missing blob gives no bytes and no error; only a failing
  // database is an error.
  virtual Result<std::string> GetBlob(const std::string& path) = 0;
  // 16. A stream over GetBlob's bytes (empty for a missing blob), or GetBlob's error.
  virtual Result<std::unique_ptr<ReadCloser>> GetBlobReader(const std::string& path) = 0;
  // 17. Job by identifier.
  virtual Result<JobPtr> Job(int64_t id) = 0;
  // 18. Every job of the build, by job number.
  virtual Result<std::vector<JobPtr>> JobList(const BuildPtr& build) = 0;
  // 19. The build's job with that number.
  virtual Result<JobPtr> JobNumber(const BuildPtr& build, int64_t number) = 0;
  // 20. Marks every pending or running build, then every such job, "killed".
  virtual Status KillBuilds() = 0;
  // 21. Repository by identifier.
  virtual Result<RepoPtr> Repo(int64_t id) = 0;
  // 22. The repositories the user watches.
  virtual Result<std::vector<RepoPtr>> RepoList(const UserPtr& user) = 0;
  // 23. Repository by owner and name (exact, case-sensitive).
  virtual Result<RepoPtr> RepoName(const std::string& owner, const std::string& name) = 0;
  // 23a. As RepoName, with an encrypted private key left unopened (in Keys->Sealed, Private
  // empty) for readers that never use it; SetRepo writes such a key back unchanged.
  virtual Result<RepoPtr> RepoNameSealed(const std::string& owner, const std::string& name) = 0;
  // 23b. Opens a private key that RepoNameSealed left unopened (nothing to do otherwise);
  // fails when it does not decrypt.
  virtual Status OpenKeys(const RepoPtr& repo) = 0;
  // 24. Records the agent address for the build; a later call for the same build (a restarted
  // build taken by another agent) replaces the address.
  virtual Status SetAgent(const BuildPtr& build, const std::string& addr) = 0;
  // 25. Stores the bytes at the path, replacing what was there.
  virtual Status SetBlob(const std::string& path, std::string_view data) = 0;
  // 26. Reads the stream to its end (a read error just ends it) and stores what it gave, as
  // SetBlob does. The stream is not closed.
  virtual Status SetBlobReader(const std::string& path, Reader& reader) = 0;
  // 27. Updates the build and every job in build->Jobs (each with its own BuildID) in one
  // transaction; inserts nothing.
  virtual Status SetBuild(const BuildPtr& build) = 0;
  // 28. Updates one job.
  virtual Status SetJob(const JobPtr& job) = 0;
  // 29. Updates every stored column of the repository.
  virtual Status SetRepo(const RepoPtr& repo) = 0;
  // 30. Updates every column of the user.
  virtual Status SetUser(const UserPtr& user) = 0;
  // 31. Whether the user watches the repository: true, or false with the error (NoRows when
  // there is no star).
  virtual Result<bool> Starred(const UserPtr& user, const RepoPtr& repo) = 0;
  // 32. Token by identifier.
  virtual Result<TokenPtr> Token(int64_t id) = 0;
  // 33. The user's token with that label.
  virtual Result<TokenPtr> TokenLabel(const UserPtr& user, const std::string& label) = 0;
  // 34. The user's tokens.
  virtual Result<std::vector<TokenPtr>> TokenList(const UserPtr& user) = 0;
  // 35. User by identifier.
  virtual Result<UserPtr> User(int64_t id) = 0;
  // 36. The number of users (an error means 0).
  virtual Result<int64_t> UserCount() = 0;
  // 37. A page of the builds of the repositories the user watches, highest number first.
  virtual Result<std::vector<RepoCommitPtr>> UserFeed(const UserPtr& user, int64_t limit,
                                                      int64_t offset) = 0;
  // 38. Every user.
  virtual Result<std::vector<UserPtr>> UserList() = 0;
  // 39. User by login (exact, case-sensitive).
  virtual Result<UserPtr> UserLogin(const std::string& login) = 0;
  // 40. Every build still "pending" or "running", of every repository, oldest first (no list
  // when there is none): what a process that ended left unfinished, read at start-up.
  virtual Result<std::vector<BuildPtr>> BuildListUnfinished() = 0;

  // 41. A login's user and the user's token with that label, what a personal token is checked
  // against: the user as UserLogin gives it and the token as TokenLabel then gives it (for no
  // user, the user's error). The datastore reads both in one statement; this reads them in turn.
  struct UserToken {
    Result<UserPtr> user;
    Result<TokenPtr> token;
  };
  virtual UserToken UserLoginToken(const std::string& login, const std::string& label) {
    UserToken found{UserLogin(login), nullptr};
    found.token = found.user ? TokenLabel(*found.user, label) : Fail(found.user.error());
    return found;
  }
  // 42. What a request on one repository's routes reads first: a login's user with, for a
  // label, that user's token (as UserLoginToken gives them; for no label the token is null),
  // and the repository of owner/name as RepoNameSealed gives it (for no user, the user's
  // error). The datastore reads them in one statement; this reads them in turn.
  struct UserTokenRepo {
    UserToken found;
    Result<RepoPtr> repo;
  };
  virtual UserTokenRepo UserLoginTokenRepo(const std::string& login,
                                           const std::optional<std::string>& label,
                                           const std::string& owner, const std::string& name) {
    UserTokenRepo out{label ? UserLoginToken(login, *label) : UserToken{UserLogin(login), nullptr},
                      nullptr};
    out.repo = out.found.user ? RepoNameSealed(owner, name) : Fail(out.found.user.error());
    return out;
  }
};

using StorePtr = std::shared_ptr<Store>;

// The longest texts, in characters, that the columns of the values a caller sends hold (a
// user's login and e-mail address, a token's label); longer ones are refused before they come
// here. The texts of a build, which come from GitHub, are cut to their 512 characters instead.
inline constexpr std::size_t MaxLoginChars = 255;
inline constexpr std::size_t MaxEmailChars = 255;
inline constexpr std::size_t MaxLabelChars = 255;
// The longest OAuth token or secret, in bytes, that a user record holds: its protected form
// (see Options) fills the 255 characters of its column.
inline constexpr std::size_t MaxSecretBytes = 149;

// How a datastore protects the secrets it keeps (users' OAuth token and secret, repositories'
// private keys): they are encrypted at rest under a 256-bit key that lives outside the
// database and is independent of the session secret.
struct Options {
  // Path of the key file: 64 hexadecimal digits. Created with mode 0600 holding a fresh random
  // key when it does not exist yet and the database holds no encrypted secret; when the
  // database does hold some, a missing file or a file with another key makes opening fail.
  std::string KeyFile = {};
  // The raw 32-byte key itself, used instead of KeyFile when set (tests, tools).
  std::string Key = {};
};

// The key file start-up uses: "kelpo.key" in the folder of the configuration file.
std::string DefaultKeyFile(const std::string& config_path);

// The blob path of a job's log: "/logs/<full name>/<build number>/<job number>", numbers in
// decimal. The build side stores each finished log there and the log readers read it back.
std::string LogPath(const std::string& full_name, int64_t build_number, int64_t job_number);

// Opens a datastore for an address; registered under the address's scheme.
using DriverFunc =
    std::function<Result<StorePtr>(const std::string& address, const Options& options)>;

// Registers a driver under a name (compared exactly). A null driver, or a name registered
// before, aborts the process: both can only happen while the process initialises.
void Register(const std::string& name, DriverFunc driver);

// Opens the datastore for the address: the URL's scheme, lower-cased, picks the driver
// ("datastore: unknown driver %q" when there is none), which receives the whole address and
// brings the schema up to date. Fails on an address that does not parse as a URL.
Result<StorePtr> New(const std::string& address, const Options& options);

}  // namespace kelpo::store
