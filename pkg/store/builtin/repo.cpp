// The repos and stars tables.
#include "store/builtin/tables.h"

namespace kelpo::store::builtin {
namespace {
// Passed to both Seal and Open, which authenticate it together with the value. Keys already stored
// open only under this exact text, so changing it would make them unreadable.
constexpr const char* kPrivateKeyColumn = "repos.repo_keys_private";
}  // namespace

// scanRepoRow takes these 18 columns by position, so the order here and there must change
// together. The names carry no table alias, which works in RepoList's join because the columns of
// stars start with star_.
const char* const kRepoColumns =
    "repo_id, repo_user_id, repo_owner, repo_name, repo_full_name, repo_self, repo_link, "
    "repo_clone, repo_branch, repo_private, repo_trusted, repo_timeout, repo_keys_public, "
    "repo_keys_private, repo_hooks_pull_request, repo_hooks_push, repo_hooks_tags, repo_params";

// Builds one record from the current row. With KeysSealed an encrypted private key is left in
// Sealed and Private stays empty until OpenKeys; otherwise it is decrypted here, and a key that
// does not decrypt fails the whole row.
Result<RepoPtr> scanRepoRow(sql::Rows& row, const Secrets& secrets, Repostore::KeyRead key_read) {
  auto r = std::make_shared<types::Repo>();
  auto keys = std::make_shared<types::Keypair>();
  auto hooks = std::make_shared<types::Hooks>();
  Bytes pub, priv, params;
  auto s = row.Take(r->ID, r->UserID, r->Owner, r->Name, r->FullName, r->Self, r->Link, r->Clone,
                    r->Branch, r->Private, r->Trusted, r->Timeout, pub, priv, hooks->PullRequest,
                    hooks->Push, hooks->Tags, params);
  if (!s) return Fail(s.error());
  keys->Public = std::move(pub.data);
  // A private key stored without encryption takes the other branch even under KeysSealed; Open
  // returns such a value as it is.
  if (key_read == Repostore::KeysSealed && Secrets::IsSealed(priv.data)) {
    keys->Sealed = std::move(priv.data);
  } else {
    auto plain = secrets.Open(kPrivateKeyColumn, priv.data);
    if (!plain) return Fail(plain.error());
    keys->Private = std::move(*plain);
  }
  r->Keys = keys;
  r->Hooks = hooks;
  r->Params = decodeMap(params.data);
  return r;
}

namespace {

// 17 columns: repo_id is left out because the engine assigns it. The order is that of repoValues.
constexpr const char* kRepoInsert =
    "INSERT INTO repos (repo_user_id, repo_owner, repo_name, repo_full_name, repo_self, "
    "repo_link, repo_clone, repo_branch, repo_private, repo_trusted, repo_timeout, "
    "repo_keys_public, repo_keys_private, repo_hooks_pull_request, repo_hooks_push, "
    "repo_hooks_tags, repo_params) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// The same 17 values in the same order, then the identifier as the 18th placeholder, which SetRepo
// appends.
constexpr const char* kRepoUpdate =
    "UPDATE repos SET repo_user_id = ?, repo_owner = ?, repo_name = ?, repo_full_name = ?, "
    "repo_self = ?, repo_link = ?, repo_clone = ?, repo_branch = ?, repo_private = ?, "
    "repo_trusted = ?, repo_timeout = ?, repo_keys_public = ?, repo_keys_private = ?, "
    "repo_hooks_pull_request = ?, repo_hooks_push = ?, repo_hooks_tags = ?, repo_params = ? "
    "WHERE repo_id = ?";

// The argument starts with the table name and may go on with a join or a condition.
std::string selectRepos(const char* rest) {
  return std::string("SELECT ") + kRepoColumns + " FROM " + rest;
}

// Columns 2 to 18; the private key in its protected form.
Result<std::vector<Value>> repoValues(const types::Repo& r, const Secrets& secrets) {
  // A record without keys or hooks is written with default-constructed ones, not refused.
  static const types::Keypair no_keys;
  static const types::Hooks no_hooks;
  const types::Keypair& keys = r.Keys ? *r.Keys : no_keys;
  const types::Hooks& hooks = r.Hooks ? *r.Hooks : no_hooks;
  // A key read but never opened goes back as it was stored.
  auto sealed = keys.Private.empty() && !keys.Sealed.empty()
                    ? Result<std::string>(keys.Sealed)
                    : secrets.Seal(kPrivateKeyColumn, keys.Private);
  // An empty private key is no failure, as Seal gives back an empty value for it. When both
  // Private and Sealed are filled, Private wins and is encrypted anew.
  if (!sealed) return Fail(sealed.error());
  return std::vector<Value>{r.UserID,
                            r.Owner,
                            r.Name,
                            r.FullName,
                            r.Self,
                            r.Link,
                            r.Clone,
                            r.Branch,
                            r.Private,
                            r.Trusted,
                            r.Timeout,
                            Bytes{keys.Public},
                            Bytes{*sealed},
                            hooks.PullRequest,
                            hooks.Push,
                            hooks.Tags,
                            Bytes{encodeMap(r.Params)}};
}

// The returned function holds a reference to the secrets, so it must not outlive them; the callers
// here use it up within one statement.
auto scanRepoWith(const Secrets& secrets, Repostore::KeyRead keys = Repostore::KeysOpened) {
  return [&secrets, keys](sql::Rows& row) { return scanRepoRow(row, secrets, keys); };
}

Result<Star> scanStar(sql::Rows& row) {
  Star s;
  if (auto st = row.Take(s.ID, s.UserID, s.RepoID); !st) return Fail(st.error());
  return s;
}

}  // namespace

// --- repositories ---

Result<RepoPtr> Repostore::Repo(int64_t id) {
  // An unknown identifier comes back as the NoRows error from scanOne, not as a null record.
  return scanOne(query(*db_, selectRepos("repos WHERE repo_id = ?"), {id}),
                 scanRepoWith(*secrets_));
}

Result<RepoPtr> Repostore::RepoName(const std::string& owner, const std::string& name,
                                    KeyRead keys) {
  return scanOne(
      query(*db_, selectRepos("repos WHERE repo_owner = ? AND repo_name = ?"), {owner, name}),
      scanRepoWith(*secrets_, keys));
}

// Second half of a read with KeysSealed: decrypts the key in place on the record. Records without
// keys, or with keys already open, are left alone, so calling it twice does no harm.
Status Repostore::OpenKeys(const RepoPtr& repo) {
  if (!repo) return Fail(noRecord());
  // A reference to the record's own pointer, so the assignment further down replaces the keys in
  // the record.
  auto& keys = repo->Keys;
  if (!keys || keys->Sealed.empty()) return {};
  auto plain = secrets_->Open(kPrivateKeyColumn, keys->Sealed);
  if (!plain) return Fail(plain.error());
  // A copy: the record may be shared with a reader that still holds the sealed one.
  auto opened = std::make_shared<types::Keypair>(*keys);
  opened->Private = std::move(*plain);
  // If Sealed stayed filled, emptying Private later would make repoValues write the old key back.
  opened->Sealed.clear();
  keys = std::move(opened);
  return {};
}

Result<std::vector<RepoPtr>> Repostore::RepoList(const UserPtr& user) {
  if (!user) return Fail(noRecord());
  // Every private key in the list is decrypted, so one that does not open fails the whole call. A
  // user without stars gets an empty list.
  return scanAll<RepoPtr>(query(*db_,
                                selectRepos("repos r, stars s WHERE r.repo_id = s.star_repo_id AND "
                                            "s.star_user_id = ?"),
                                {user->ID}),
                          scanRepoWith(*secrets_));
}

Status Repostore::AddRepo(const RepoPtr& repo) {
  if (!repo) return Fail(noRecord());
  auto values = repoValues(*repo, *secrets_);
  if (!values) return Fail(values.error());
  auto id = insert(*db_, kRepoInsert, "repo_id", *values);
  if (!id) return Fail(id.error());
  // The identifier is set only after the insert succeeded; on failure the record keeps the one it
  // had.
  repo->ID = *id;
  return {};
}

Status Repostore::SetRepo(const RepoPtr& repo) {
  if (!repo) return Fail(noRecord());
  auto values = repoValues(*repo, *secrets_);
  if (!values) return Fail(values.error());
  // Must come last, to match the WHERE placeholder that ends kRepoUpdate.
  values->emplace_back(repo->ID);
  if (auto r = exec(*db_, kRepoUpdate, *values); !r) return Fail(r.error());
  return {};
}

Status Repostore::DelRepo(const RepoPtr& repo) {
  if (!repo) return Fail(noRecord());
  // Only an engine error is reported; an identifier that matches no row also ends in success.
  if (auto r = exec(*db_, "DELETE FROM repos WHERE repo_id = ?", {repo->ID}); !r) {
    return Fail(r.error());
  }
  return {};
}

// --- stars ---

Result<bool> Starstore::Starred(const UserPtr& user, const RepoPtr& repo) {
  if (!user || !repo) return Fail(noRecord());
  // A missing star surfaces as the NoRows error, never as false, so callers have to tell that
  // error from real failures.
  auto star = scanOne(query(*db_,
                            "SELECT star_id, star_user_id, star_repo_id FROM stars WHERE "
                            "star_user_id = ? AND star_repo_id = ?",
                            {user->ID, repo->ID}),
                      scanStar);
  if (!star) return Fail(star.error());
  return true;
}

Status Starstore::AddStar(const UserPtr& user, const RepoPtr& repo) {
  if (!user || !repo) return Fail(noRecord());
  auto id = insert(*db_, "INSERT INTO stars (star_user_id, star_repo_id) VALUES (?,?)", "star_id",
                   {user->ID, repo->ID});
  if (!id) return Fail(id.error());
  return {};
}

Status Starstore::DelStar(const UserPtr& user, const RepoPtr& repo) {
  if (!user || !repo) return Fail(noRecord());
  if (auto r = exec(*db_, "DELETE FROM stars WHERE star_user_id=? AND star_repo_id=?",
                    {user->ID, repo->ID});
      !r) {
    return Fail(r.error());
  }
  return {};
}

}  // namespace kelpo::store::builtin
