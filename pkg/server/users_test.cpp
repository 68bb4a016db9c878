/*
 * Drives the account and personal token handlers through HTTP requests and then reads the database
 * to confirm what was really stored. The fixture supplies an ordinary user, an administrator, a
 * bearer token for each and the open store. Expected avatar hashes and token claims are computed
 * by local helpers that call OpenSSL directly, so an error in the server's own encoding cannot
 * hide itself. The UsersTest cases run once per database engine, while the AvatarHash test needs
 * no database.
 */
#include "server/users.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "server/handlers_fixture_test.h"

namespace kelpo::server::testing {
namespace {

// Writes the hexadecimal digits itself instead of using HexEncode, which AvatarHash relies on.
std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0xd4 becomes "d4".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// The claims of a signed token (its middle segment, base64url without padding).
nlohmann::json claims(const std::string& jwt) {
  const auto a = jwt.find('.');
  // With no dot at all, a is npos and a + 1 wraps to 0; the second search then finds nothing
  // either, and the check below catches both cases.
  const auto b = jwt.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos) return nullptr;
  // For "aa.bbb.cc" the dots are at 2 and 6, so this takes 3 characters from position 3.
  std::string seg = jwt.substr(a + 1, b - a - 1);
  for (char& ch : seg) {
    // EVP_DecodeBlock knows only the standard base64 alphabet and whole groups of four, hence the
    // two replacements and the padding added after them.
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  while (seg.size() % 4) seg += '=';
  std::string out(seg.size(), '\0');
  // Padding is decoded as zero bytes and counted in n: "eyI=" reports 3 bytes although only 2 are
  // data. The zeros are stripped below, which cannot harm JSON text, as it never ends in a NUL.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(seg.data()),
                                static_cast<int>(seg.size()));
  if (n < 0) return nullptr;
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  // With exceptions off, text that is not JSON gives a discarded value, so the caller's comparison
  // fails instead of the test throwing.
  return nlohmann::json::parse(out, nullptr, false);
}

TEST(AvatarHash, TrimsAndLowerCases) {
  EXPECT_EQ(AvatarHash("foo@example.com"), md5Hex("foo@example.com"));
  EXPECT_EQ(AvatarHash(" \t Foo@Example.COM\n"), md5Hex("foo@example.com"));
  // Covers what ASCII rules would miss: a no-break space in front, an ideographic space behind,
  // and a capital E with acute (C3 89) that must become C3 A9.
  EXPECT_EQ(AvatarHash("\xC2\xA0Jos\xC3\x89@example.com\xE3\x80\x80"),
            md5Hex("jos\xC3\xA9@example.com"));
  // An empty address still has a hash, the digest of zero bytes.
  EXPECT_EQ(AvatarHash(""), md5Hex(""));
}

class UsersTest : public AdminAndUserTest {};

TEST_P(UsersTest, CurrentUser) {
  auto r = Do("GET", "/api/user", Bearer(user_token));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  auto body = ParseBody(r);
  EXPECT_EQ(body["login"], "octocat");
  EXPECT_EQ(body["id"], user->ID);
  // The stored credentials must not appear in the answer, even to their owner.
  EXPECT_FALSE(body.contains("token"));
  EXPECT_FALSE(body.contains("secret"));
  EXPECT_EQ(Do("GET", "/api/user").status, 401);
}

TEST_P(UsersTest, PatchCurrentUserSetsOnlyTheEmail) {
  // The body also tries to change the login and gain admin rights; the handler must ignore both.
  auto r = Do("PATCH", "/api/user", Bearer(user_token) + ContentType("application/json"),
              R"({"email":"  Octo.Cat@GitHub.COM ","admin":true,"login":"other"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = ParseBody(r);
  // The address comes back with its blanks and capitals, while the hash beside it is taken from
  // the trimmed, lower-cased form.
  EXPECT_EQ(body["email"], "  Octo.Cat@GitHub.COM ");
  EXPECT_EQ(body["gravatar_id"], md5Hex("octo.cat@github.com"));
  auto stored = ReadUser("octocat");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Email, "  Octo.Cat@GitHub.COM ");
  EXPECT_EQ(stored->Avatar, md5Hex("octo.cat@github.com"));
  EXPECT_FALSE(stored->Admin);
  // Saving the e-mail rewrites the user record, so this checks that the credentials survive.
  EXPECT_EQ(stored->Token, "gh-token-octocat");

  // An absent "email" empties it.
  r = Do("PATCH", "/api/user", Bearer(user_token) + ContentType("application/json"), "{}");
  ASSERT_EQ(r.status, 200);
  stored = ReadUser("octocat");
  EXPECT_EQ(stored->Email, "");
  EXPECT_EQ(stored->Avatar, md5Hex(""));
  // An empty e-mail is left out of the JSON instead of being written as "".
  EXPECT_FALSE(ParseBody(r).contains("email"));
}

TEST_P(UsersTest, PatchWithAnUndecodableBodyChangesNothing) {
  // Broken JSON, no JSON at all, and valid JSON whose member has the wrong type.
  for (const char* body : {"{not json", "", R"({"email": 5})"}) {
    SCOPED_TRACE(body);
    auto r = Do("PATCH", "/api/user", Bearer(user_token) + ContentType("application/json"), body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "");
    // Still the address the fixture gave the user, so nothing was stored before the body was
    // refused.
    EXPECT_EQ(ReadUser("octocat")->Email, "octocat@example.com");
  }
}

TEST_P(UsersTest, WatchedRepositories) {
  auto none = Do("GET", "/api/user/repos", Bearer(user_token));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null\n");
  // The repository is private and added for the administrator, so it is the star that puts it in
  // the user's list.
  auto repo = AddRepo("o", "n", *admin, /*is_private=*/true);
  ASSERT_TRUE(db->AddStar(user, repo));
  auto r = Do("GET", "/api/user/repos", Bearer(user_token));
  ASSERT_EQ(r.status, 200);
  auto list = ParseBody(r);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["full_name"], "o/n");
  EXPECT_FALSE(list[0].contains("keys"));
  // Searching the raw text finds a leaked key under whatever member name it might appear.
  EXPECT_EQ(r.body.find("PRIVATE KEY"), std::string::npos);
}

TEST_P(UsersTest, PersonalTokenLifecycle) {
  auto none = Do("GET", "/api/user/tokens", Bearer(user_token));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null\n");

  // Issue times are whole seconds, so the test brackets the request between two readings instead
  // of expecting one exact value.
  const int64_t before = Now();
  // Besides the label, the body supplies a kind, an issue time and an expiry; the checks below
  // show that the handler sets the first two itself and drops the third.
  auto r = Do("POST", "/api/user/tokens", Bearer(user_token) + ContentType("application/json"),
              R"({"label":"ci","kind":"s","issued_at":5,"expiry":99})");
  const int64_t after = Now();
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = ParseBody(r);
  EXPECT_EQ(body["kind"], "u");
  EXPECT_EQ(body["label"], "ci");
  EXPECT_FALSE(body.contains("expiry"));
  EXPECT_FALSE(body.contains("id"));
  EXPECT_FALSE(body.contains("login"));
  ASSERT_TRUE(body["issued_at"].is_number_integer());
  const int64_t issued = body["issued_at"];
  EXPECT_GE(issued, before);
  EXPECT_LE(issued, after);
  const std::string hash = body["hash"];
  // Comparing the whole object also proves that the signed text carries no claims beyond these
  // four.
  auto c = claims(hash);
  EXPECT_EQ(
      c, nlohmann::json({{"user", "octocat"}, {"kind", "u"}, {"label", "ci"}, {"date", issued}}));

  // A second token under the same label is refused.
  EXPECT_EQ(Do("POST", "/api/user/tokens", Bearer(user_token) + ContentType("application/json"),
               R"({"label":"ci"})")
                .status,
            500);

  auto list = ParseBody(Do("GET", "/api/user/tokens", Bearer(user_token)));
  // The refused duplicate left no second row behind.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["label"], "ci");
  EXPECT_EQ(list[0]["issued_at"], issued);
  // The signed text appears only in the answer that created it; the list cannot show it again.
  EXPECT_FALSE(list[0].contains("hash"));

  // The signed text works as a bearer token and as "access_token", until it is deleted.
  EXPECT_EQ(Do("GET", "/api/user", Bearer(hash)).status, 200);
  EXPECT_EQ(Do("GET", "/api/user?access_token=" + hash).status, 200);

  auto del = Do("DELETE", "/api/user/tokens/ci", Bearer(user_token));
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "");
  // The text itself has not changed; it is refused because its stored token is gone. That gives
  // 403, unlike the 401 for a request without a token.
  EXPECT_EQ(Do("GET", "/api/user", Bearer(hash)).status, 403);
  EXPECT_EQ(Do("GET", "/api/user?access_token=" + hash).status, 403);
  // Also where anonymous callers are welcome.
  AddRepo("o", "n", *user);
  // The badge is served without a token, yet a revoked token is refused and not treated as an
  // anonymous caller.
  EXPECT_EQ(Do("GET", "/api/badges/o/n/status.svg").status, 200);
  EXPECT_EQ(Do("GET", "/api/badges/o/n/status.svg", Bearer(hash)).status, 403);
  EXPECT_EQ(Do("DELETE", "/api/user/tokens/ci", Bearer(user_token)).status, 404);
  EXPECT_EQ(Do("GET", "/api/user/tokens", Bearer(user_token)).body, "null\n");
}

TEST_P(UsersTest, TokenLabelsBelongToTheirUser) {
  ASSERT_EQ(Do("POST", "/api/user/tokens", Bearer(admin_token) + ContentType("application/json"),
               R"({"label":"ci"})")
                .status,
            200);
  // Another user may use the same label, and cannot delete the first user's token.
  EXPECT_EQ(Do("POST", "/api/user/tokens", Bearer(user_token) + ContentType("application/json"),
               R"({"label":"ci"})")
                .status,
            200);
  EXPECT_EQ(Do("DELETE", "/api/user/tokens/ci", Bearer(user_token)).status, 200);
  // The administrator's "ci" token still exists here, so a lookup by label alone would have found
  // it and answered 200.
  EXPECT_EQ(Do("DELETE", "/api/user/tokens/ci", Bearer(user_token)).status, 404);
  auto left = db->TokenList(admin);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);
  // An empty label is allowed; a body without a JSON content type binds an empty record.
  auto r = Do("POST", "/api/user/tokens", Bearer(user_token), "label=x");
  EXPECT_EQ(r.status, 200);
  // The "label=x" text was not read as a form, so the token's label is empty and is left out of
  // the JSON.
  EXPECT_FALSE(ParseBody(r).contains("label"));
}

// A token is revoked by its label, escaped as the web page escapes it (encodeURIComponent),
// whatever characters the label holds: a slash among them must not split the address, and
// an empty one must not leave a token that nothing can delete.
TEST_P(UsersTest, ATokenOfAnyLabelCanBeRevoked) {
  // Each label is paired with the form it takes as the last part of the address.
  struct Case {
    std::string label, escaped;
  } cases[] = {
      {"ci/deploy", "ci%2Fdeploy"},
      {"a/b/c", "a%2Fb%2Fc"},
      {"/", "%2F"},
      {"nightly build", "nightly%20build"},
      {"50% off?#", "50%25%20off%3F%23"},
      {"", ""},  // an empty label is allowed, and its token is deleted at ".../tokens/"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto made = Do("POST", "/api/user/tokens", Bearer(user_token) + ContentType("application/json"),
                   nlohmann::json({{"label", c.label}}).dump());
    // Later steps need the token, so a failure here ends the test instead of producing misleading
    // errors.
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string hash = ParseBody(made)["hash"];
    EXPECT_EQ(Do("GET", "/api/user", Bearer(hash)).status, 200);
    EXPECT_EQ(Do("DELETE", "/api/user/tokens/" + c.escaped, Bearer(user_token)).status, 200);
    // Checking the token itself, before and after, shows that the DELETE reached this label and
    // not merely that it answered 200.
    EXPECT_EQ(Do("GET", "/api/user", Bearer(hash)).status, 403);
  }
  EXPECT_EQ(Do("GET", "/api/user/tokens", Bearer(user_token)).body, "null\n");
  // Unescaped, the slash divides the address, and no route has that shape.
  ASSERT_EQ(Do("POST", "/api/user/tokens", Bearer(user_token) + ContentType("application/json"),
               R"({"label":"x/y"})")
                .status,
            200);
  EXPECT_NE(Do("DELETE", "/api/user/tokens/x/y", Bearer(user_token)).status, 200);
  // Lower-case escape digits work too, and the 200 shows that the unescaped attempt above left the
  // token in place.
  EXPECT_EQ(Do("DELETE", "/api/user/tokens/x%2fy", Bearer(user_token)).status, 200);

  // Dots between escaped slashes are part of the label: deleting "a/../b" leaves "b" alone.
  std::string kept;
  // If the address were normalised after unescaping, "a/../b" would collapse to "b" and the wrong
  // token would be deleted. Both labels therefore exist first, and the text of "b" is kept to
  // prove that it survives.
  for (const char* label : {"b", "a/../b"}) {
    auto made = Do("POST", "/api/user/tokens", Bearer(user_token) + ContentType("application/json"),
                   nlohmann::json({{"label", label}}).dump());
    ASSERT_EQ(made.status, 200) << label;
    if (std::string(label) == "b") kept = ParseBody(made)["hash"];
  }
  EXPECT_EQ(Do("DELETE", "/api/user/tokens/a%2F..%2Fb", Bearer(user_token)).status, 200);
  EXPECT_EQ(Do("GET", "/api/user", Bearer(kept)).status, 200);
  auto left = ParseBody(Do("GET", "/api/user/tokens", Bearer(user_token)));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["label"], "b");
}

TEST_P(UsersTest, AdministrationListsAndShowsUsers) {
  auto r = Do("GET", "/api/users", Bearer(admin_token));
  ASSERT_EQ(r.status, 200);
  auto list = ParseBody(r);
  ASSERT_EQ(list.size(), 2u);
  // The fixture's credentials contain "gh-token", so one search of the raw text covers the whole
  // list.
  EXPECT_EQ(r.body.find("gh-token"), std::string::npos);

  auto one = Do("GET", "/api/users/octocat", Bearer(admin_token));
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(ParseBody(one)["login"], "octocat");
  EXPECT_EQ(Do("GET", "/api/users/nobody", Bearer(admin_token)).status, 404);
  // Signed in but not an administrator: 403, not 401.
  EXPECT_EQ(Do("GET", "/api/users", Bearer(user_token)).status, 403);
}

TEST_P(UsersTest, AdministrationAddsUsers) {
  // The credentials can come from the query string, with no request body.
  auto r = Do("POST", "/api/users/hubot?token=gh-abc&secret=gh-def", Bearer(admin_token));
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = ParseBody(r);
  EXPECT_EQ(body["login"], "hubot");
  // The identifier is assigned on insertion, and the answer must already carry it.
  EXPECT_GT(body["id"].get<int64_t>(), 0);
  EXPECT_FALSE(body.contains("token"));
  EXPECT_FALSE(body.contains("email"));
  EXPECT_FALSE(body.contains("admin"));
  auto stored = ReadUser("hubot");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ID, body["id"].get<int64_t>());
  EXPECT_EQ(stored->Token, "gh-abc");
  EXPECT_EQ(stored->Secret, "gh-def");
  // A user added this way starts without admin rights; only a later PATCH can grant them.
  EXPECT_FALSE(stored->Admin);

  // Form-encoded body values count too; an existing login is refused.
  r = Do("POST", "/api/users/robot",
         Bearer(admin_token) + ContentType("application/x-www-form-urlencoded"),
         "token=t1&secret=s1");
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(ReadUser("robot")->Token, "t1");
  EXPECT_EQ(Do("POST", "/api/users/octocat", Bearer(admin_token)).status, 400);
  // The refused insert must not have overwritten the existing user's credentials.
  EXPECT_EQ(ReadUser("octocat")->Token, "gh-token-octocat");
}

TEST_P(UsersTest, AdministratorsCannotDemoteThemselves) {
  // The request as a whole succeeds: the demotion is skipped without an error and the e-mail is
  // still applied.
  auto r = Do("PATCH", "/api/users/admin", Bearer(admin_token) + ContentType("application/json"),
              R"({"admin":false,"email":"Boss@Example.com"})");
  ASSERT_EQ(r.status, 200);
  auto stored = ReadUser("admin");
  EXPECT_TRUE(stored->Admin);
  EXPECT_EQ(stored->Email, "Boss@Example.com");
  EXPECT_EQ(stored->Avatar, md5Hex("boss@example.com"));

  ASSERT_EQ(Do("PATCH", "/api/users/octocat", Bearer(admin_token) + ContentType("application/json"),
               R"({"admin":true})")
                .status,
            200);
  EXPECT_TRUE(ReadUser("octocat")->Admin);
  // The body held only "admin". A missing e-mail counts as empty, so the earlier address is
  // cleared.
  EXPECT_EQ(ReadUser("octocat")->Email, "");
  ASSERT_EQ(Do("PATCH", "/api/users/octocat", Bearer(admin_token) + ContentType("application/json"),
               R"({"admin":false})")
                .status,
            200);
  EXPECT_FALSE(ReadUser("octocat")->Admin);

  EXPECT_EQ(
      Do("PATCH", "/api/users/nobody", Bearer(admin_token) + ContentType("application/json"), "{}")
          .status,
      404);
  // The user exists here, so the 400 comes from the body and not from the lookup.
  EXPECT_EQ(Do("PATCH", "/api/users/octocat", Bearer(admin_token) + ContentType("application/json"),
               "{oops")
                .status,
            400);
}

TEST_P(UsersTest, DeletingUsers) {
  auto repo = AddRepo("octocat", "hello", *user);
  ASSERT_TRUE(db->AddStar(user, repo));
  // Stored directly, because this test needs only the row and no signed text.
  auto token = std::make_shared<types::Token>();
  token->Kind = "u";
  token->UserID = user->ID;
  token->Label = "ci";
  token->Issued = Now();
  ASSERT_TRUE(db->AddToken(token));

  auto own = Do("DELETE", "/api/users/admin", Bearer(admin_token));
  // The refusal must come before the delete, which the read of "admin" below confirms.
  EXPECT_EQ(own.status, 403);
  EXPECT_EQ(own.body, "");
  EXPECT_TRUE(ReadUser("admin"));

  auto r = Do("DELETE", "/api/users/octocat", Bearer(admin_token));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(ReadUser("octocat"));
  // Only the user's row goes: tokens, stars and repositories stay.
  auto tokens = db->TokenList(user);
  ASSERT_TRUE(tokens);
  // The user object in memory still holds the old identifier, so the rows it left behind can be
  // looked up.
  EXPECT_EQ(tokens->size(), 1u);
  auto starred = db->Starred(user, repo);
  // The query has to succeed and also answer true; testing the result alone would accept a
  // successful "no".
  EXPECT_TRUE(starred && *starred);
  EXPECT_TRUE(db->RepoName("octocat", "hello"));

  EXPECT_EQ(Do("DELETE", "/api/users/octocat", Bearer(admin_token)).status, 404);
  // The deleted user's session no longer names anybody.
  EXPECT_EQ(Do("GET", "/api/user", Bearer(user_token)).status, 401);
}

// Runs the UsersTest cases against both SQLite and Postgres, since unique labels, unique logins
// and deletion depend on the database.
INSTANTIATE_TEST_SUITE_P(Engines, UsersTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sqltest::EngineParamName);

}  // namespace
}  // namespace kelpo::server::testing
