/*
 * Handles requests about user accounts, both the caller's own and those an administrator manages.
 * PATCH bodies are decoded into a scratch UserBody, and the handlers copy from it just the members
 * they honour, so a body cannot replace a login or stored credentials. E-mail changes go through
 * setEmail, which keeps the avatar hash in step with the address. Checks run before the store is
 * written, and a helper that refuses has already answered, so its caller must return at once.
 */
#include "server/users.h"

#include <locale.h>
#include <openssl/evp.h>
#include <wctype.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding/text.h"
#include "platform/encoding/utf8.h"
#include "server/context.h"
#include "store/store.h"
#include "types/json.h"

namespace kelpo::server {

namespace {

// A user record read from a request body: JSON by the record's keys, form values by the
// field names.
struct UserBody {
  types::User user;
};

void from_json(const nlohmann::json& j, UserBody& body) {
  // The conversion hook returns nothing, so a failed decode has to leave it as an exception.
  if (auto st = types::FromJson(j, body.user); !st) throw std::runtime_error(st.error().Message());
}

// Binding Login, Active or Admin here grants nothing by itself: PutUserCurr reads Email alone,
// PutUser reads Email and Admin.
void FromForm(const platform::net::Values& values, UserBody& body) {
  http::BindField(values, "Login", body.user.Login);
  http::BindField(values, "Email", body.user.Email);
  http::BindField(values, "Avatar", body.user.Avatar);
  http::BindField(values, "Active", body.user.Active);
  http::BindField(values, "Admin", body.user.Admin);
}

// Unicode white space, as a trim of surrounding blanks understands it.
bool isSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range ends at U+200A, so a zero width space (U+200B) is not trimmed.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Created on first use and kept for the life of the process. It is null when newlocale fails,
// which normalEmail has to check.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// The e-mail address as the avatar service keys it: surrounding white space trimmed, letters
// lower-cased.
std::string normalEmail(std::string_view email) {
  // Trimming needs whole code points: U+00A0 is the two bytes C2 A0, which no test of single bytes
  // would recognise as one blank.
  std::vector<uint32_t> runes;
  for (size_t i = 0; i < email.size();) {
    // A malformed sequence reads as U+FFFD of one byte.
    const auto rune = platform::encoding::DecodeRune(email, i);
    runes.push_back(rune.value);
    i += rune.size;
  }
  size_t begin = 0, end = runes.size();
  while (begin < end && isSpace(runes[begin])) ++begin;
  while (end > begin && isSpace(runes[end - 1])) --end;
  const locale_t loc = utf8Locale();
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    uint32_t r = runes[i];
    // ASCII is lowered by arithmetic and works without the locale: 'F' (0x46) plus 0x20 is 'f'
    // (0x66). Without a locale, other letters keep their case.
    if (r >= 'A' && r <= 'Z') {
      r += 'a' - 'A';
    } else if (r >= 0x80 && loc != static_cast<locale_t>(0)) {
      r = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(r), loc));
    }
    platform::encoding::AppendRune(out, r);
  }
  return out;
}

}  // namespace

std::string AvatarHash(std::string_view email) {
  const std::string normal = normalEmail(email);
  // Sized for the largest digest; len receives the real length, 16 bytes for MD5, which gives 32
  // hexadecimal digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(normal.data(), normal.size(), digest, &len, EVP_md5(), nullptr);
  return platform::encoding::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest), len));
}

namespace {

// The OAuth credentials an administrator gives a new user must fit their column.
bool refuseSecret(http::Context& c, std::string_view field, std::string_view value) {
  // The limit counts bytes, not characters, and a value of exactly MaxSecretBytes passes.
  if (value.size() <= store::MaxSecretBytes) return false;
  const std::string problem =
      std::string(field) + ": longer than " + std::to_string(store::MaxSecretBytes) + " bytes";
  c.RecordError(Error(problem));
  c.Text(400, problem + "\n");
  c.Abort();
  return true;
}

// The address is kept as typed; only the hash uses the normalised form.
void setEmail(types::User& user, const std::string& email) {
  user.Email = email;
  user.Avatar = AvatarHash(email);
}

}  // namespace

void GetUserCurr(http::Context& c) { AnswerJSON(c, 200, *RequireUser(c)); }

void PutUserCurr(http::Context& c) {
  auto user = RequireUser(c);
  UserBody body;
  if (!c.Bind(body)) return;
  if (RefuseText(c, "email", body.user.Email, store::MaxEmailChars)) return;
  // Reached only after both checks, so a refused body leaves the record alone. An absent "email"
  // arrives empty and clears the address.
  setEmail(*user, body.user.Email);
  if (auto st = ToDatastore(c)->SetUser(user); !st) {
    c.AbortWithError(500, st.error());
    return;
  }
  AnswerJSON(c, 200, *user);
}

void GetUserRepos(http::Context& c) {
  auto user = RequireUser(c);
  auto repos = ToDatastore(c)->RepoList(user);
  if (!repos) {
    c.AbortWithError(500, repos.error());  // no repositories is an empty list, not an error
    return;
  }
  AnswerJSON(c, 200, types::ToJsonOrNull(*repos));
}

void GetUsers(http::Context& c) {
  auto users = ToDatastore(c)->UserList();
  if (!users) {
    c.AbortWithError(500, users.error());
    return;
  }
  AnswerJSON(c, 200, types::ToJsonOrNull(*users));
}

void GetUser(http::Context& c) {
  auto user = ToDatastore(c)->UserLogin(c.Param("name"));
  if (!user) {
    AbortLookup(c, 404, user.error());
    return;
  }
  AnswerJSON(c, 200, **user);
}

void PostUser(http::Context& c) {
  auto user = std::make_shared<types::User>();
  user->Login = c.Param("name");
  user->Token = c.FormValue("token");
  user->Secret = c.FormValue("secret");
  // The chain stops at the first refusal, so only one answer is written.
  if (RefuseText(c, "login", user->Login, store::MaxLoginChars) ||
      refuseSecret(c, "token", user->Token) || refuseSecret(c, "secret", user->Secret)) {
    return;
  }
  if (auto st = ToDatastore(c)->AddUser(user); !st) {
    // A login that exists is the caller's mistake; anything else is the database's.
    c.AbortWithError(st.error().Is(ErrorKind::UniqueViolation) ? 400 : 500, st.error());
    return;
  }
  AnswerJSON(c, 201, *user);
}

void PutUser(http::Context& c) {
  auto caller = RequireUser(c);
  auto db = ToDatastore(c);
  auto found = db->UserLogin(c.Param("name"));
  if (!found) {
    AbortLookup(c, 404, found.error());
    return;
  }
  // Editing the loaded record keeps its login, token and secret when SetUser writes it back.
  auto user = *found;
  UserBody body;
  if (!c.Bind(body)) return;
  if (RefuseText(c, "email", body.user.Email, store::MaxEmailChars)) return;
  setEmail(*user, body.user.Email);
  // An administrator cannot take their own rights away here.
  if (user->Login != caller->Login) user->Admin = body.user.Admin;
  if (auto st = db->SetUser(user); !st) {
    c.AbortWithError(500, st.error());
    return;
  }
  AnswerJSON(c, 200, *user);
}

void DeleteUser(http::Context& c) {
  auto caller = RequireUser(c);
  auto db = ToDatastore(c);
  auto found = db->UserLogin(c.Param("name"));
  if (!found) {
    AbortLookup(c, 404, found.error());
    return;
  }
  // Checked before DelUser, so administrators cannot remove the account they are signed in with.
  if ((*found)->Login == caller->Login) {
    c.AbortWithStatus(403);
    return;
  }
  if (auto st = db->DelUser(*found); !st) {
    c.AbortWithError(500, st.error());
    return;
  }
  c.SetStatus(204);
}

}  // namespace kelpo::server
