// The users and tokens tables, and the build feed.
#include "store/builtin/tables.h"

namespace kelpo::store::builtin {
namespace {

constexpr const char* kTokenColumn = "users.user_token";
constexpr const char* kSecretColumn = "users.user_secret";

constexpr const char* kUserColumns =
    "user_id, user_login, user_token, user_secret, user_email, user_avatar, user_active, "
    "user_admin";

constexpr const char* kUserInsert =
    "INSERT INTO users (user_login, user_token, user_secret, user_email, user_avatar, "
    "user_active, user_admin) VALUES (?,?,?,?,?,?,?)";

constexpr const char* kUserUpdate =
    "UPDATE users SET user_login = ?, user_token = ?, user_secret = ?, user_email = ?, "
    "user_avatar = ?, user_active = ?, user_admin = ? WHERE user_id = ?";

constexpr const char* kTokenColumns =
    "token_id, token_user_id, token_kind, token_label, token_expiry, token_issued";

std::string selectUsers(const char* where) {
  return std::string("SELECT ") + kUserColumns + " FROM users" + where;
}
std::string selectTokens(const char* where) {
  return std::string("SELECT ") + kTokenColumns + " FROM tokens " + where;
}

// Columns 2 to 8; the OAuth token and secret in their protected form.
Result<std::vector<Value>> userValues(const types::User& u, const Secrets& secrets) {
  auto token = secrets.Seal(kTokenColumn, u.Token);
  if (!token) return Fail(token.error());
  auto secret = secrets.Seal(kSecretColumn, u.Secret);
  if (!secret) return Fail(secret.error());
  return std::vector<Value>{u.Login, *token, *secret, u.Email, u.Avatar, u.Active, u.Admin};
}

auto scanUserWith(const Secrets& secrets) {
  return [&secrets](sql::Rows& row) -> Result<UserPtr> {
    auto u = std::make_shared<types::User>();
    std::string token, secret;
    auto s = row.Take(u->ID, u->Login, token, secret, u->Email, u->Avatar, u->Active, u->Admin);
    if (!s) return Fail(s.error());
    auto plain_token = secrets.Open(kTokenColumn, token);
    if (!plain_token) return Fail(plain_token.error());
    auto plain_secret = secrets.Open(kSecretColumn, secret);
    if (!plain_secret) return Fail(plain_secret.error());
    u->Token = std::move(*plain_token);
    u->Secret = std::move(*plain_secret);
    return u;
  };
}

Result<TokenPtr> scanToken(sql::Rows& row) {
  auto t = std::make_shared<types::Token>();
  auto s = row.Take(t->ID, t->UserID, t->Kind, t->Label, t->Expiry, t->Issued);
  if (!s) return Fail(s.error());
  return t;
}

Result<RepoCommitPtr> scanRepoCommit(sql::Rows& row) {
  auto c = std::make_shared<types::RepoCommit>();
  auto s =
      row.Take(c->ID, c->Owner, c->Name, c->FullName, c->Number, c->State, c->Started, c->Finished);
  if (!s) return Fail(s.error());
  return c;
}

}  // namespace

// --- users ---

Result<UserPtr> Userstore::User(int64_t id) {
  return scanOne(query(*db_, selectUsers(" WHERE user_id = ?"), {id}), scanUserWith(*secrets_));
}

Result<UserPtr> Userstore::UserLogin(const std::string& login) {
  return scanOne(query(*db_, selectUsers(" WHERE user_login = ?"), {login}),
                 scanUserWith(*secrets_));
}

// One statement where UserLogin, TokenLabel and RepoName are two or three: each statement on
// SQLite is a read transaction of its own, and on PostgreSQL a round trip. Each part of the
// row is read as those would read their own rows. The repository joins on its own key alone
// (owner and name are unique): it comes along whenever the user is found.
Store::UserTokenRepo Userstore::userWith(const std::string& login, const std::string* label,
                                         const RepoKey* repo) {
  static const std::string users =
      "SELECT users.user_id, users.user_login, users.user_token, users.user_secret, "
      "users.user_email, users.user_avatar, users.user_active, users.user_admin";
  static const std::string tokens =
      ", tokens.token_id, tokens.token_user_id, tokens.token_kind, tokens.token_label, "
      "tokens.token_expiry, tokens.token_issued";
  static const std::string token_join =
      " LEFT JOIN tokens ON tokens.token_user_id = users.user_id AND tokens.token_label = ?";
  static const std::string repo_join =
      " LEFT JOIN repos ON repos.repo_owner = ? AND repos.repo_name = ?";
  static const std::string where = " WHERE users.user_login = ?";
  static const std::string with_token = users + tokens + " FROM users" + token_join + where;
  static const std::string with_repo =
      users + ", " + kRepoColumns + " FROM users" + repo_join + where;
  static const std::string with_both =
      users + tokens + ", " + kRepoColumns + " FROM users" + token_join + repo_join + where;
  constexpr std::size_t kUserWidth = 8;
  constexpr std::size_t kTokenWidth = 6;

  std::vector<Value> args;
  if (label) args.emplace_back(*label);
  if (repo) {
    args.emplace_back(repo->owner);
    args.emplace_back(repo->name);
  }
  args.emplace_back(login);
  Store::UserTokenRepo out{{nullptr, nullptr}, nullptr};
  // For no label the token stays null whatever the user's outcome.
  auto fail = [&out, label](const Error& e) {
    out.found.user = Fail(e);
    if (label) out.found.token = Fail(e);
    out.repo = Fail(e);
    return out;
  };
  auto rows = query(*db_, label ? (repo ? with_both : with_token) : with_repo, args);
  if (!rows) return fail(rows.error());
  if (!rows->Next()) return fail(sql::NoRowsError());
  // The row is read once: its cells move into the part that reads them.
  const auto null_at = [&rows](std::size_t column) {
    return rows->Current()[column].kind == sql::Cell::Kind::Null;
  };
  auto user_part = rows->Part(0, kUserWidth);
  auto user = scanUserWith(*secrets_)(user_part);
  if (!user) return fail(user.error());
  out.found.user = std::move(user);
  std::size_t at = kUserWidth;
  if (label) {
    if (null_at(at)) {
      out.found.token = Fail(sql::NoRowsError());
    } else {
      auto token_part = rows->Part(at, at + kTokenWidth);
      out.found.token = scanToken(token_part);
    }
    at += kTokenWidth;
  }
  if (repo) {
    if (null_at(at)) {
      out.repo = Fail(sql::NoRowsError());
    } else {
      auto repo_part = rows->Part(at, rows->Current().size());
      out.repo = scanRepoRow(repo_part, *secrets_, Repostore::KeysSealed);
    }
  }
  return out;
}

Store::UserToken Userstore::UserLoginToken(const std::string& login, const std::string& label) {
  return userWith(login, &label, nullptr).found;
}

Store::UserTokenRepo Userstore::UserLoginTokenRepo(const std::string& login,
                                                   const std::optional<std::string>& label,
                                                   const std::string& owner,
                                                   const std::string& name) {
  const RepoKey repo{owner, name};
  return userWith(login, label ? &*label : nullptr, &repo);
}

Result<std::vector<UserPtr>> Userstore::UserList() {
  return scanAll<UserPtr>(query(*db_, selectUsers("")), scanUserWith(*secrets_));
}

Result<std::vector<RepoCommitPtr>> Userstore::UserFeed(const UserPtr& user, int64_t limit,
                                                       int64_t offset) {
  if (!user) return Fail(noRecord());
  return scanAll<RepoCommitPtr>(
      query(*db_,
            "SELECT r.repo_id, r.repo_owner, r.repo_name, r.repo_full_name, b.build_number, "
            "b.build_status, b.build_started, b.build_finished FROM builds b, repos r, stars s "
            "WHERE b.build_repo_id = r.repo_id AND r.repo_id = s.star_repo_id AND "
            "s.star_user_id = ? ORDER BY b.build_number DESC LIMIT ? OFFSET ?",
            {user->ID, limit, offset}),
      scanRepoCommit);
}

Result<int64_t> Userstore::UserCount() {
  int64_t count = 0;
  if (auto s = db_->QueryRow("SELECT count(1) FROM users").Scan(count); !s) return Fail(s.error());
  return count;
}

Status Userstore::AddUser(const UserPtr& user) {
  if (!user) return Fail(noRecord());
  auto values = userValues(*user, *secrets_);
  if (!values) return Fail(values.error());
  auto id = insert(*db_, kUserInsert, "user_id", *values);
  if (!id) return Fail(id.error());
  user->ID = *id;
  return {};
}

Status Userstore::SetUser(const UserPtr& user) {
  if (!user) return Fail(noRecord());
  auto values = userValues(*user, *secrets_);
  if (!values) return Fail(values.error());
  values->emplace_back(user->ID);
  if (auto r = exec(*db_, kUserUpdate, *values); !r) return Fail(r.error());
  return {};
}

Status Userstore::DelUser(const UserPtr& user) {
  if (!user) return Fail(noRecord());
  if (auto r = exec(*db_, "DELETE FROM users WHERE user_id = ?", {user->ID}); !r) {
    return Fail(r.error());
  }
  return {};
}

// --- tokens ---

Result<TokenPtr> Tokenstore::Token(int64_t id) {
  return scanOne(query(*db_, selectTokens("WHERE token_id = ?"), {id}), scanToken);
}

Result<TokenPtr> Tokenstore::TokenLabel(const UserPtr& user, const std::string& label) {
  if (!user) return Fail(noRecord());
  return scanOne(
      query(*db_, selectTokens("WHERE token_user_id = ? AND token_label = ?"), {user->ID, label}),
      scanToken);
}

Result<std::vector<TokenPtr>> Tokenstore::TokenList(const UserPtr& user) {
  if (!user) return Fail(noRecord());
  return scanAll<TokenPtr>(query(*db_, selectTokens("WHERE token_user_id = ?"), {user->ID}),
                           scanToken);
}

Status Tokenstore::AddToken(const TokenPtr& token) {
  if (!token) return Fail(noRecord());
  auto id =
      insert(*db_,
             "INSERT INTO tokens (token_user_id, token_kind, token_label, token_expiry, "
             "token_issued) VALUES (?,?,?,?,?)",
             "token_id", {token->UserID, token->Kind, token->Label, token->Expiry, token->Issued});
  if (!id) return Fail(id.error());
  token->ID = *id;
  return {};
}

Status Tokenstore::DelToken(const TokenPtr& token) {
  if (!token) return Fail(noRecord());
  if (auto r = exec(*db_, "DELETE FROM tokens WHERE token_id = ?", {token->ID}); !r) {
    return Fail(r.error());
  }
  return {};
}

}  // namespace kelpo::store::builtin
