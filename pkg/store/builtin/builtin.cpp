/*
 * Opens the SQL datastore from an address and joins the table stores into one Store. NewDriver
 * parses the address, has Connect open the database and run the migrations, settles the key for
 * stored secrets, and only then builds the Datastore. That order matters, because the key is
 * tested against a value already in the database, which needs the tables to exist. Datastore
 * itself holds no logic: it forwards each call to the store of the table concerned, and these
 * stores share one database handle.
 */
#include "store/builtin/builtin.h"

#include "store/address.h"
#include "store/builtin/tables.h"

namespace kelpo::store::builtin {
namespace {

// The composite store: every operation is answered by one table store.
class Datastore final : public Store {
 public:
  // Only the repository and user stores receive the secrets, as theirs are the tables with
  // protected columns.
  Datastore(DBPtr db, SecretsPtr secrets)
      : builds_(db),
        jobs_(db),
        repos_(db, secrets),
        stars_(db),
        users_(db, secrets),
        tokens_(db),
        blobs_(db),
        agents_(db) {}

  Status AddBuild(const BuildPtr& b) override { return builds_.AddBuild(b); }
  Status AddRepo(const RepoPtr& r) override { return repos_.AddRepo(r); }
  Status AddStar(const UserPtr& u, const RepoPtr& r) override { return stars_.AddStar(u, r); }
  Status AddToken(const TokenPtr& t) override { return tokens_.AddToken(t); }
  Status AddUser(const UserPtr& u) override { return users_.AddUser(u); }
  Result<std::string> Agent(const BuildPtr& b) override { return agents_.Agent(b); }
  Result<BuildPtr> Build(int64_t id) override { return builds_.Build(id); }
  Result<BuildPtr> BuildLast(const RepoPtr& r, const std::string& branch) override {
    return builds_.BuildLast(r, branch);
  }
  Result<std::vector<BuildPtr>> BuildList(const RepoPtr& r, int64_t limit,
                                          int64_t offset) override {
    return builds_.BuildList(r, limit, offset);
  }
  Result<std::vector<BuildPtr>> BuildListUnfinished() override {
    return builds_.BuildListUnfinished();
  }
  Result<BuildPtr> BuildNumber(const RepoPtr& r, int64_t number) override {
    return builds_.BuildNumber(r, number);
  }
  Status DelBlob(const std::string& path) override { return blobs_.DelBlob(path); }
  Status DelRepo(const RepoPtr& r) override { return repos_.DelRepo(r); }
  Status DelStar(const UserPtr& u, const RepoPtr& r) override { return stars_.DelStar(u, r); }
  Status DelToken(const TokenPtr& t) override { return tokens_.DelToken(t); }
  Status DelUser(const UserPtr& u) override { return users_.DelUser(u); }
  Result<std::string> GetBlob(const std::string& path) override { return blobs_.GetBlob(path); }
  Result<std::unique_ptr<ReadCloser>> GetBlobReader(const std::string& path) override {
    return blobs_.GetBlobReader(path);
  }
  Result<JobPtr> Job(int64_t id) override { return jobs_.Job(id); }
  Result<std::vector<JobPtr>> JobList(const BuildPtr& b) override { return jobs_.JobList(b); }
  Result<JobPtr> JobNumber(const BuildPtr& b, int64_t number) override {
    return jobs_.JobNumber(b, number);
  }
  Status KillBuilds() override { return builds_.KillBuilds(); }
  Result<RepoPtr> Repo(int64_t id) override { return repos_.Repo(id); }
  Result<std::vector<RepoPtr>> RepoList(const UserPtr& u) override { return repos_.RepoList(u); }
  Result<RepoPtr> RepoName(const std::string& owner, const std::string& name) override {
    return repos_.RepoName(owner, name);
  }
  Result<RepoPtr> RepoNameSealed(const std::string& owner, const std::string& name) override {
    // The same lookup as RepoName above; only the KeysSealed argument differs.
    return repos_.RepoName(owner, name, Repostore::KeysSealed);
  }
  Status OpenKeys(const RepoPtr& repo) override { return repos_.OpenKeys(repo); }
  Status SetAgent(const BuildPtr& b, const std::string& addr) override {
    return agents_.SetAgent(b, addr);
  }
  Status SetBlob(const std::string& path, std::string_view data) override {
    return blobs_.SetBlob(path, data);
  }
  Status SetBlobReader(const std::string& path, Reader& reader) override {
    return blobs_.SetBlobReader(path, reader);
  }
  Status SetBuild(const BuildPtr& b) override { return builds_.SetBuild(b); }
  Status SetJob(const JobPtr& j) override { return jobs_.SetJob(j); }
  Status SetRepo(const RepoPtr& r) override { return repos_.SetRepo(r); }
  Status SetUser(const UserPtr& u) override { return users_.SetUser(u); }
  Result<bool> Starred(const UserPtr& u, const RepoPtr& r) override { return stars_.Starred(u, r); }
  Result<TokenPtr> Token(int64_t id) override { return tokens_.Token(id); }
  Result<TokenPtr> TokenLabel(const UserPtr& u, const std::string& label) override {
    return tokens_.TokenLabel(u, label);
  }
  Result<std::vector<TokenPtr>> TokenList(const UserPtr& u) override {
    return tokens_.TokenList(u);
  }
  Result<UserPtr> User(int64_t id) override { return users_.User(id); }
  Result<int64_t> UserCount() override { return users_.UserCount(); }
  Result<std::vector<RepoCommitPtr>> UserFeed(const UserPtr& u, int64_t limit,
                                              int64_t offset) override {
    return users_.UserFeed(u, limit, offset);
  }
  Result<std::vector<UserPtr>> UserList() override { return users_.UserList(); }
  Result<UserPtr> UserLogin(const std::string& login) override { return users_.UserLogin(login); }
  UserToken UserLoginToken(const std::string& login, const std::string& label) override {
    return users_.UserLoginToken(login, label);
  }
  UserTokenRepo UserLoginTokenRepo(const std::string& login,
                                   const std::optional<std::string>& label,
                                   const std::string& owner, const std::string& name) override {
    return users_.UserLoginTokenRepo(login, label, owner, name);
  }

  // Not an override, so it cannot be called through a Store; the free function AddJob below casts
  // to reach it.
  Status AddJob(const JobPtr& j) { return jobs_.AddJob(j); }

 private:
  Buildstore builds_;
  Jobstore jobs_;
  Repostore repos_;
  Starstore stars_;
  Userstore users_;
  Tokenstore tokens_;
  Blobstore blobs_;
  Agentstore agents_;
};

// One protected value from the database, if there is any: the proof a key must pass.
Result<std::optional<std::pair<std::string, std::string>>> sealedSample(sql::DB& db) {
  // The prefix marks a protected value, so the pattern matches anything that begins with it.
  std::string pattern = std::string(Secrets::kPrefix) + "%";
  auto users = query(db,
                     "SELECT user_token, user_secret FROM users WHERE user_token LIKE ? OR "
                     "user_secret LIKE ? LIMIT 1",
                     {pattern, pattern});
  if (!users) return Fail(users.error());
  if (users->Next()) {
    // Either column may be NULL, and the row may have matched on one of them alone.
    std::optional<std::string> token, secret;
    if (auto s = users->Scan(token, secret); !s) return Fail(s.error());
    // The token is used only if it is itself protected; otherwise the match came from the secret.
    // The column name is returned along with the value because Open needs both.
    if (token && Secrets::IsSealed(*token))
      return std::make_pair(std::string("users.user_token"), *token);
    if (secret) return std::make_pair(std::string("users.user_secret"), *secret);
  }
  // SQLite's LIKE does not look into BLOB values: compare the first bytes instead.
  auto repos = query(db,
                     "SELECT repo_keys_private FROM repos WHERE substr(repo_keys_private, 1, " +
                         std::to_string(Secrets::kPrefix.size()) + ") = ? LIMIT 1",
                     {Bytes{std::string(Secrets::kPrefix)}});
  if (!repos) return Fail(repos.error());
  if (repos->Next()) {
    Bytes key;
    if (auto s = repos->Scan(key); !s) return Fail(s.error());
    return std::make_pair(std::string("repos.repo_keys_private"), key.data);
  }
  // Nothing protected is stored yet, so setUpSecrets has nothing to test a key against and may
  // create a new one.
  return std::nullopt;
}

// The key that protects stored secrets: given, read from the key file, or created in it.
Result<SecretsPtr> setUpSecrets(sql::DB& db, const Options& options) {
  // The sample is fetched before the key, since whether a missing key file may be created depends
  // on it.
  auto sample = sealedSample(db);
  if (!sample) return Fail(sample.error());
  std::string key = options.Key;
  // Used only in the error message below, which names where the key came from and does not reveal
  // the key.
  std::string source = "the given secret key";
  // A key given directly wins, and the key file is then neither read nor created.
  if (key.empty()) {
    if (options.KeyFile.empty()) return Fail("datastore: no secret key file given");
    source = "the secret key in " + options.KeyFile;
    auto read = ReadKeyFile(options.KeyFile);
    // Only a file that does not exist leads to a new key. Any other read error, such as a denied
    // permission, is returned below, so that an existing key is not replaced.
    if (!read && read.error().Is(ErrorKind::NotFound)) {
      // A fresh key could not open the values already stored, so starting with one would leave
      // them unreadable beside new ones under another key.
      if (*sample) {
        return Fail("datastore: the secret key file " + options.KeyFile +
                    " does not exist, but the database holds secrets encrypted with a key");
      }
      read = CreateKeyFile(options.KeyFile);
    }
    if (!read) return Fail(read.error());
    key = *read;
  }
  auto secrets = Secrets::FromKey(key);
  if (!secrets) return Fail(secrets.error());
  // Trying one stored value catches a wrong key at startup, before anything is written with it.
  // Without a sample the key is accepted untested.
  if (*sample && !(*secrets)->Open((*sample)->first, (*sample)->second)) {
    return Fail("datastore: " + source + " does not decrypt the secrets stored in the database");
  }
  return *secrets;
}

}  // namespace

std::string rebind(std::string_view statement) { return migrate::rebind(statement); }

Result<std::shared_ptr<sql::DB>> Connect(const std::string& driver, const std::string& source) {
  // The dialect is chosen before Run so that the migrations already work with the right one. Any
  // driver name other than "postgres" selects SQLite.
  migrate::SetDialect(driver == "postgres" ? Dialect::Postgres : Dialect::SQLite);
  return migrate::Run(driver, source, {migrate::Setup}, migrate::GetVersion, migrate::SetVersion);
}

// Takes the secrets as they are; testing the key against the database is left to NewDriver.
StorePtr New(std::shared_ptr<sql::DB> db, std::shared_ptr<const Secrets> secrets) {
  return std::make_shared<Datastore>(std::move(db), std::move(secrets));
}

// The pointer form of the cast gives null for any other Store, which becomes an error here instead
// of an exception.
Status AddJob(Store& store, const JobPtr& job) {
  auto* ds = dynamic_cast<Datastore*>(&store);
  if (ds == nullptr) return Fail("datastore: not the SQL datastore");
  return ds->AddJob(job);
}

Result<StorePtr> NewDriver(const std::string& address, const Options& options) {
  auto url = ParseAddress(address);
  if (!url) return Fail(url.error());
  std::string driver = url->Scheme;
  if (driver == "sqlite3") url->Scheme.clear();
  auto db = Connect(driver, url->String());
  if (!db) return Fail(db.error());
  // Comes after Connect, since the query for a sample needs an open database with its tables in
  // place.
  auto secrets = setUpSecrets(**db, options);
  if (!secrets) return Fail(secrets.error());
  return New(*db, *secrets);
}

}  // namespace kelpo::store::builtin
