// Texts a caller sends are refused with 400 naming the field, before anything is stored, when
// the datastore could not keep them as sent: not UTF-8 (they would break every JSON answer
// that carries them, and PostgreSQL refuses them), or longer than their column (PostgreSQL
// refuses them, SQLite would keep them). Both engines answer alike.
#include <gtest/gtest.h>

#include <string>

#include "server/handlers_fixture_test.h"

namespace kelpo::server::testing {
namespace {

// Counts pieces, not bytes: Repeat(kE, 256) is 256 characters in 512 bytes, which lets a case tell
// a character limit from a byte limit. Zero or negative times give an empty string.
std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kE = "\xc3\xa9";  // é: two bytes, one character
constexpr const char* kForm = "application/x-www-form-urlencoded";

class TextsTest : public AdminAndUserTest {
 protected:
  // Counts the user's tokens by listing them from the datastore, so a stored row shows up whatever
  // the HTTP answer said. A failed listing marks the test failed and yields 0 instead of
  // dereferencing the error.
  size_t Tokens() {
    auto list = db->TokenList(user);
    EXPECT_TRUE(list);
    return list ? list->size() : 0;
  }
};

TEST_P(TextsTest, TokenLabels) {
  if (!db) return;
  // The bad forms differ: %FF can occur nowhere in UTF-8, while %C3 opens a two-byte character
  // that then never gets its second byte. The accepted label of 255 two-byte characters takes 510
  // bytes, so the limit must count characters.
  const struct {
    const char* name;
    std::string body;
    const char* content_type;
    int status;
    std::string answer;  // the refusal's text
  } cases[] = {
      {"form label not UTF-8", "Label=%FF", kForm, 400, "label: not valid UTF-8\n"},
      {"form label cut inside a character", "Label=a%C3", kForm, 400, "label: not valid UTF-8\n"},
      {"256 characters", R"({"label": ")" + Repeat(kE, 256) + R"("})", "application/json", 400,
       "label: longer than 255 characters\n"},
      {"255 characters", R"({"label": ")" + Repeat(kE, 255) + R"("})", "application/json", 200, ""},
      {"form label in UTF-8", "Label=%C3%A9t%C3%A9", kForm, 200, ""},
  };
  // Expected number of listed tokens, carried from case to case. It starts at 0, so the fixture's
  // user must have none listed beforehand; the two accepted labels bring it to 2.
  size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        Do("POST", "/api/user/tokens", Bearer(user_token) + ContentType(c.content_type), c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.body, c.answer);
      EXPECT_EQ(Tokens(), stored) << "a refused label is stored";
      // A refusal's body is plain text, so the JSON steps below apply to accepted labels only.
      continue;
    }
    ++stored;
    EXPECT_EQ(Tokens(), stored);
    // The signed text works, so the label it carries is the stored one.
    auto hash = ParseBody(r)["hash"];
    // Stops the test here, since get<std::string>() throws on a missing or non-string hash.
    ASSERT_TRUE(hash.is_string()) << r.body;
    EXPECT_EQ(Do("GET", "/api/user", Bearer(hash.get<std::string>())).status, 200);
  }
}

TEST_P(TextsTest, EmailAddresses) {
  if (!db) return;
  const std::string long_email = R"({"email": ")" + Repeat("m", 256) + R"("})";
  // Both routes to the same account are tried with both faults. %C0%AF is an overlong form of "/",
  // which UTF-8 forbids although its bytes look like a lead and a continuation.
  const struct {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    const char* content_type;
    std::string answer;
  } cases[] = {
      {"own, not UTF-8", "PATCH", "/api/user", "Email=%FF%FE", kForm, "email: not valid UTF-8\n"},
      {"own, 256 characters", "PATCH", "/api/user", long_email, "application/json",
       "email: longer than 255 characters\n"},
      {"by an administrator, not UTF-8", "PATCH", "/api/users/octocat", "Email=%C0%AF", kForm,
       "email: not valid UTF-8\n"},
      {"by an administrator, 256 characters", "PATCH", "/api/users/octocat", long_email,
       "application/json", "email: longer than 255 characters\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The account's own route acts on whoever the token belongs to, so it needs the user's token;
    // the route naming a login is called as the administrator.
    const std::string& token = std::string(c.target) == "/api/user" ? user_token : admin_token;
    auto r = Do(c.method, c.target, Bearer(token) + ContentType(c.content_type), c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.answer);
    // Read back from the datastore after every refusal: the address must still be the one the
    // account began with.
    EXPECT_EQ((*db->UserLogin("octocat"))->Email, "octocat@example.com");
  }
  // The account still answers, and an address of exactly 255 characters is kept.
  EXPECT_EQ(Do("GET", "/api/user", Bearer(user_token)).status, 200);
  // 245 two-byte characters plus the 10 of "@example.c" make exactly 255 characters, in 500 bytes.
  const std::string fits = Repeat(kE, 245) + "@example.c";
  auto r = Do("PATCH", "/api/user", Bearer(user_token) + ContentType("application/json"),
              R"({"email": ")" + fits + R"("})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ((*db->UserLogin("octocat"))->Email, fits);
}

TEST_P(TextsTest, NewUsers) {
  if (!db) return;
  // The longest value accepted for token and secret; the refused cases use 150. These two limits
  // are stated in bytes, unlike the login's.
  const std::string secret149(149, 's');
  const struct {
    const char* name;
    std::string target;
    int status;
    std::string answer;
  } cases[] = {
      {"login not UTF-8", "/api/users/%FF", 400, "login: not valid UTF-8\n"},
      {"login of 256 characters", "/api/users/" + std::string(256, 'l'), 400,
       "login: longer than 255 characters\n"},
      {"token too long", "/api/users/newbie?token=" + std::string(150, 't'), 400,
       "token: longer than 149 bytes\n"},
      {"secret too long", "/api/users/newbie?secret=" + std::string(150, 't'), 400,
       "secret: longer than 149 bytes\n"},
      {"everything fits",
       "/api/users/" + std::string(255, 'l') + "?token=" + secret149 + "&secret=" + secret149, 201,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("POST", c.target, Bearer(admin_token));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  auto users = db->UserList();
  ASSERT_TRUE(users);
  // Only the last case creates an account, so three means the two that existed before plus that
  // one, and no refused login was kept.
  EXPECT_EQ(users->size(), 3u);
  // Looks the account up by its full 255-character login, so a shortened login would not be found;
  // token and secret are then compared whole.
  auto made = db->UserLogin(std::string(255, 'l'));
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ((*made)->Token, secret149);
  EXPECT_EQ((*made)->Secret, secret149);
  EXPECT_EQ(Do("GET", "/api/users", Bearer(admin_token)).status, 200);
}

// Runs each test once per engine with the same expected statuses and texts, which is what holds
// the two engines to identical answers.
INSTANTIATE_TEST_SUITE_P(Engines, TextsTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sqltest::EngineParamName);

}  // namespace
}  // namespace kelpo::server::testing
