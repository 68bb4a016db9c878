/*
 * Drives /authorize against a fake GitHub and a datastore, and checks the redirects, the state
 * cookie, the stored user and the log. A single request goes through Do; SignIn chains the start,
 * the fake authorization page and the return into one browser round trip, and TokenOf hands the
 * resulting token back to the session service. Accounts and codes must be planted in the fake, and
 * cfg changed, before the sign-in they are meant to affect. The handler suite runs on both
 * database engines, while checkMembership is tested on its own without a server.
 */
#include "server/login.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/net/values.h"
#include "server/handlers_fixture_test.h"

namespace kelpo::server::testing {
namespace {

// The query of an absolute or relative address.
platform::net::Values QueryOf(const std::string& location) {
  auto q = location.find('?');
  // An address without a question mark gives an empty set, so the path is never parsed as a query.
  return q == std::string::npos ? platform::net::Values()
                                : platform::net::ParseQuery(location.substr(q + 1));
}

// The state cookie an answer sets: its value and attributes.
struct SetCookie {
  // Tells a cookie set to the empty value, which is how a return clears it, from an answer that
  // does not set the cookie.
  bool present = false;
  std::string value;
  // Starts with the semicolon, as in "; Path=/authorize; Max-Age=600", and is empty when the line
  // has no attributes.
  std::string attributes;
};

SetCookie StateCookie(const http::testing::Response& res) {
  // The equals sign belongs to the prefix, so a cookie whose longer name merely begins the same
  // way is not taken for this one.
  const std::string prefix = std::string(kStateCookie) + "=";
  for (const auto& line : res.headers.GetAll("Set-Cookie")) {
    if (!line.starts_with(prefix)) continue;
    // Without a semicolon semi is npos; npos minus the 18 characters of the prefix is still far
    // longer than the line, so substr returns all that is left.
    auto semi = line.find(';');
    return {true, line.substr(prefix.size(), semi - prefix.size()),
            semi == std::string::npos ? "" : line.substr(semi)};
  }
  return {};
}

class LoginTest : public HandlerTest {
 protected:
  // Gives the fake GitHub an account behind access_token and a code that yields it.
  void AddAccount(const std::string& code, const std::string& access_token,
                  const std::string& login, const std::string& email,
                  std::vector<Json> org_pages = {}) {
    Json user = FakeGitHub::Testdata("get-user.json");
    user["login"] = login;
    // One address that is both verified and primary, so the tests do not depend on how the handler
    // chooses among several.
    Json emails = Json::array({Json{{"email", email}, {"verified", true}, {"primary", true}}});
    gh.AddAccount(access_token, user, emails, std::move(org_pages));
    gh.AddCode(code, access_token);
  }

  // The whole browser road: /authorize, GitHub's authorization page (which sends the browser
  // straight back with the code added last), and the return to /authorize with the cookie.
  http::testing::Response SignIn() {
    auto start = Do("GET", "/authorize");
    EXPECT_EQ(start.status, 303);
    auto cookie = StateCookie(start);
    EXPECT_TRUE(cookie.present);
    std::string location = start.Header("Location");
    EXPECT_TRUE(location.starts_with(gh.AuthorizeURL() + "?")) << location;
    // Fetch takes a port and a path, so the fake's base address is cut off and only the path and
    // query are sent.
    auto at_github = http::testing::Fetch(gh.Port(), "GET", location.substr(gh.URL().size()));
    EXPECT_TRUE(at_github);
    // ASSERT macros cannot be used in a function that returns a value, and EXPECT_TRUE carries on
    // after a failure, so a missing answer must be caught before it is dereferenced.
    if (!at_github) return {};
    EXPECT_EQ(at_github->status, 302);
    std::string back = at_github->Header("Location");
    EXPECT_TRUE(back.starts_with(Base() + "/authorize?")) << back;
    // The state cookie is sent behind an unrelated one, so the handler has to pick it out by name.
    return Do("GET", back.substr(Base().size()),
              "Cookie: other=1; " + std::string(kStateCookie) + "=" + cookie.value + "\r\n");
  }

  // The session token of a successful sign-in's redirect, read back by the token service.
  std::optional<types::Token> TokenOf(const http::testing::Response& res) {
    const std::string prefix = "/#access_token=";
    std::string location = res.Header("Location");
    // A redirect to "/login#error=..." carries no token and ends here.
    if (!location.starts_with(prefix)) return std::nullopt;
    platform::net::Headers headers;
    headers.Add("Authorization", "Bearer " + location.substr(prefix.size()));
    // No request is sent: it is built in memory only to carry the bearer header, so the session
    // service itself judges whether the token is valid.
    return sessions->GetLogin(http::Request::Make("GET", "/api/user", headers));
  }
};

TEST_P(LoginTest, StartSendsTheBrowserToGitHubWithAFreshState) {
  KELPO_REQUIRE_READY();
  auto res = Do("GET", "/authorize");
  ASSERT_EQ(res.status, 303);
  EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");
  std::string location = res.Header("Location");
  ASSERT_TRUE(location.starts_with(gh.AuthorizeURL() + "?")) << location;
  auto query = QueryOf(location);
  EXPECT_EQ(query.Get("response_type"), "code");
  EXPECT_EQ(query.Get("client_id"), "client-id");
  EXPECT_EQ(query.Get("scope"), "repo,repo:status,user:email");
  EXPECT_EQ(query.Get("redirect_uri"), Base() + "/authorize");

  auto cookie = StateCookie(res);
  ASSERT_TRUE(cookie.present);
  // Two hex digits for each of the 32 random bytes.
  EXPECT_EQ(cookie.value.size(), 64u);
  EXPECT_EQ(cookie.value.find_first_not_of("0123456789abcdef"), std::string::npos);
  // GitHub returns the state parameter as it got it, so a return can match the cookie only if both
  // start out equal.
  EXPECT_EQ(query.Get("state"), cookie.value);
  // Compared as a whole, so an added, missing or reordered attribute fails. Secure is absent
  // because nothing says this request came over HTTPS.
  EXPECT_EQ(cookie.attributes, "; Path=/authorize; Max-Age=600; HttpOnly; SameSite=Lax");

  // Each start draws a new state.
  auto again = Do("GET", "/authorize");
  EXPECT_NE(StateCookie(again).value, cookie.value);
  // Starting a sign-in only builds an address; the server itself does not talk to GitHub until the
  // browser returns with a code.
  EXPECT_TRUE(gh.Requests().empty());
}

TEST_P(LoginTest, ForwardedHttpsMarksTheCookieSecure) {
  KELPO_REQUIRE_READY();
  auto res = Do("GET", "/authorize", "X-Forwarded-Proto: https\r\n");
  ASSERT_EQ(res.status, 303);
  // The forwarded scheme must reach the redirect address too, or GitHub would send the browser
  // back over plain HTTP, where a Secure cookie is not sent.
  EXPECT_EQ(QueryOf(res.Header("Location")).Get("redirect_uri"), "https://127.0.0.1/authorize");
  EXPECT_TRUE(StateCookie(res).attributes.ends_with("; Secure"));
}

TEST_P(LoginTest, ReturnWithoutTheRightStateMakesNoExchange) {
  KELPO_REQUIRE_READY();
  // The code is good at the fake, so an exchange made by mistake would succeed and show up in the
  // recorded requests and the user count.
  AddAccount("code-1", "gho_token1", "octocat", "octocat@github.com");
  auto start = Do("GET", "/authorize");
  const std::string state = StateCookie(start).value;
  ASSERT_FALSE(state.empty());
  // As long as a real state and made of hex digits, so only its content can give it away.
  const std::string other(64, 'a');
  // The last row matters because two empty strings are equal: an empty state has to be refused as
  // missing, not accepted as a match.
  struct Case {
    const char* what;
    std::string target;
    std::string headers;
  } cases[] = {
      {"no state, no cookie", "/authorize?code=code-1", ""},
      {"state but no cookie", "/authorize?code=code-1&state=" + state, ""},
      {"cookie but no state", "/authorize?code=code-1",
       "Cookie: " + std::string(kStateCookie) + "=" + state + "\r\n"},
      {"different state", "/authorize?code=code-1&state=" + other,
       "Cookie: " + std::string(kStateCookie) + "=" + state + "\r\n"},
      {"state one byte short", "/authorize?code=code-1&state=" + state.substr(1),
       "Cookie: " + std::string(kStateCookie) + "=" + state + "\r\n"},
      {"empty cookie and empty state",
       "/authorize?code=code-1&state=", "Cookie: " + std::string(kStateCookie) + "=\r\n"},
  };
  // Every row carries a code and so counts as a return. Several rows can send the same state
  // because it lives in the browser's cookie; clearing it is an instruction to the browser, which
  // this loop does not follow.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto res = Do("GET", tc.target, tc.headers);
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.Header("Location"), "/login#error=token_exchange");
    // The kept state is used up by any return.
    auto cleared = StateCookie(res);
    EXPECT_TRUE(cleared.present);
    EXPECT_EQ(cleared.value, "");
    // Max-Age=0 makes a browser drop the cookie at once.
    EXPECT_NE(cleared.attributes.find("Max-Age=0"), std::string::npos);
  }
  EXPECT_TRUE(gh.Requests().empty());
  // A failing count becomes -1, so a broken datastore cannot pass for an empty one.
  EXPECT_EQ(db->UserCount().value_or(-1), 0);
}

TEST_P(LoginTest, FirstAccountBecomesAdministratorThenRegistrationIsClosed) {
  KELPO_REQUIRE_READY();
  AddAccount("code-1", "gho_first", "octocat", "octocat@github.com");
  auto res = SignIn();
  ASSERT_EQ(res.status, 303);
  ASSERT_TRUE(res.Header("Location").starts_with("/#access_token="))
      << res.Header("Location") << logs->All();
  EXPECT_EQ(StateCookie(res).value, "");
  auto first = ReadUser("octocat");
  ASSERT_TRUE(first);
  // The user table was empty, so the account is admitted although registration is closed, and it
  // becomes the administrator.
  EXPECT_TRUE(first->Admin);
  EXPECT_FALSE(first->Active);
  EXPECT_EQ(first->Token, "gho_first");
  EXPECT_EQ(first->Email, "octocat@github.com");
  EXPECT_EQ(first->Avatar, "7194e8d48fa1d2b689f99443b767316c");

  auto token = TokenOf(res);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->Kind, "s");
  EXPECT_EQ(token->Login, "octocat");
  EXPECT_EQ(token->Label, "");
  // Issued is in seconds since the epoch; the margin of 5 covers the time between the sign-in and
  // this line.
  EXPECT_NEAR(static_cast<double>(token->Issued), static_cast<double>(std::time(nullptr)), 5);

  // Signing in again keeps the administrator flag and registers nobody new.
  AddAccount("code-1b", "gho_again", "octocat", "octocat@github.com");
  res = SignIn();
  ASSERT_TRUE(res.Header("Location").starts_with("/#access_token="));
  ASSERT_TRUE(ReadUser("octocat"));
  EXPECT_TRUE(ReadUser("octocat")->Admin);
  // The new GitHub token replaces the stored one, while the count below stays at 1 because the
  // existing row is reused.
  EXPECT_EQ(ReadUser("octocat")->Token, "gho_again");
  EXPECT_EQ(db->UserCount().value_or(-1), 1);

  AddAccount("code-2", "gho_second", "hubot", "hubot@github.com");
  res = SignIn();
  // With one user stored, the exception for the first account no longer applies, and hubot is
  // unknown.
  EXPECT_EQ(res.Header("Location"), "/login#error=access_denied");
  EXPECT_TRUE(logs->Has(spdlog::level::err, "cannot register hubot. registration closed"))
      << logs->All();
  EXPECT_FALSE(ReadUser("hubot"));
}

TEST_P(LoginTest, OpenRegistrationAdmitsEveryoneButOnlyTheFirstAdministers) {
  KELPO_REQUIRE_READY();
  // The running server shares this configuration, so the change holds for the sign-ins that follow
  // without a restart.
  cfg->Remote.Open = true;
  AddAccount("code-1", "gho_first", "octocat", "octocat@github.com");
  ASSERT_TRUE(SignIn().Header("Location").starts_with("/#access_token="));
  AddAccount("code-2", "gho_second", "hubot", "hubot@github.com");
  ASSERT_TRUE(SignIn().Header("Location").starts_with("/#access_token="));
  AddAccount("code-3", "gho_third", "monalisa", "monalisa@github.com");
  ASSERT_TRUE(SignIn().Header("Location").starts_with("/#access_token="));
  ASSERT_TRUE(ReadUser("octocat") && ReadUser("hubot") && ReadUser("monalisa"));
  // Only octocat met an empty user table; open registration admits the later accounts but gives
  // them no rights.
  EXPECT_TRUE(ReadUser("octocat")->Admin);
  EXPECT_FALSE(ReadUser("hubot")->Admin);
  EXPECT_FALSE(ReadUser("monalisa")->Admin);
}

TEST_P(LoginTest, ExistingUserGetsNewAddressAndAvatarButKeepsFlags) {
  KELPO_REQUIRE_READY();
  auto user = AddUser("octocat");  // not an administrator; registration stays closed
  // With two users stored, octocat is neither the first account nor a new one, so this sign-in
  // passes only because the login is already known.
  AddUser("hubot");
  AddAccount("code-1", "gho_fresh", "octocat", "  New@Example.COM ");
  auto res = SignIn();
  ASSERT_TRUE(res.Header("Location").starts_with("/#access_token=")) << logs->All();
  auto stored = ReadUser("octocat");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ID, user->ID);
  // The address is kept exactly as GitHub gave it, with its spaces and capitals.
  EXPECT_EQ(stored->Email, "  New@Example.COM ");
  // Not the value from the first-account test, where the same login came with another address: the
  // avatar is renewed along with the address.
  EXPECT_EQ(stored->Avatar, "b681d72feaf8bf6a93d9a8ab86679ec3");
  EXPECT_EQ(stored->Token, "gho_fresh");
  EXPECT_FALSE(stored->Admin);
  EXPECT_EQ(db->UserCount().value_or(-1), 2);
}

TEST_P(LoginTest, OrganisationsMustMatchExactly) {
  KELPO_REQUIRE_READY();
  std::vector<Json> orgs = {FakeGitHub::Testdata("get-user-orgs.json")};  // "github"
  AddAccount("code-1", "gho_1", "octocat", "octocat@github.com", orgs);

  // The first list names an organisation the account is not in; the second differs from "github"
  // only in letter case.
  for (const std::vector<std::string>& allowed :
       {std::vector<std::string>{"kelpo"}, std::vector<std::string>{"GitHub"}}) {
    cfg->Remote.Orgs = allowed;
    // The fake hands out the code added last each time, so one code serves all three sign-ins of
    // this test.
    auto res = SignIn();
    EXPECT_EQ(res.Header("Location"), "/login#error=access_denied_org");
    // The organisation rule comes before storing, so a refused account leaves no row, not even as
    // the first user.
    EXPECT_FALSE(ReadUser("octocat"));
  }

  // One match is enough; the account need not belong to "kelpo" as well.
  cfg->Remote.Orgs = {"kelpo", "github"};
  auto res = SignIn();
  EXPECT_TRUE(res.Header("Location").starts_with("/#access_token=")) << logs->All();
  EXPECT_TRUE(ReadUser("octocat"));
}

TEST_P(LoginTest, FailingOrganisationLookupCountsAsNone) {
  KELPO_REQUIRE_READY();
  AddAccount("code-1", "gho_1", "octocat", "octocat@github.com",
             {FakeGitHub::Testdata("get-user-orgs.json")});
  // The account does belong to "github", so the refusal below can come only from the failed
  // lookup. An error has to count as no membership, otherwise an outage would admit accounts from
  // outside.
  gh.AddFailure({.method = "GET",
                 .path = "/user/orgs",
                 .query = "",
                 .status = 502,
                 .message = "Bad Gateway"});
  cfg->Remote.Orgs = {"github"};
  EXPECT_EQ(SignIn().Header("Location"), "/login#error=access_denied_org");
}

TEST_P(LoginTest, RefusedExchangeIsTokenExchange) {
  KELPO_REQUIRE_READY();
  gh.AddCode("code-1", "gho_1");
  gh.SetOAuthApp("client-id", "another-secret");  // GitHub refuses our client credentials
  auto res = SignIn();
  EXPECT_EQ(res.Header("Location"), "/login#error=token_exchange");
  EXPECT_TRUE(logs->Contains("cannot get access_token. ")) << logs->All();
  // The exchange sends our client secret to GitHub, so the logged error must not repeat what was
  // sent.
  EXPECT_FALSE(logs->Contains("client-secret"));
}

TEST_P(LoginTest, UndecodableTokenAnswerIsNotCopiedIntoTheLog) {
  KELPO_REQUIRE_READY();
  gh.AddCode("code-1", "gho_1");
  gh.Handle("POST", "/login/oauth/access_token", [](const fakes::github::Recorded&) {
    fakes::github::Answer a;
    // The lifetime is text where OAuth 2.0 has a number, so decoding fails on a body that already
    // holds a token.
    a.raw = R"({"access_token": "gho_leaked", "expires_in": "soon"})";
    return a;
  });
  auto res = SignIn();
  EXPECT_EQ(res.Header("Location"), "/login#error=token_exchange");
  EXPECT_TRUE(
      logs->Has(spdlog::level::err, "cannot get access_token. got bad response from server"))
      << logs->All();
  // Hence the fixed message above: quoting the undecodable body would write the token to the log.
  EXPECT_FALSE(logs->Contains("gho_leaked"));
}

TEST_P(LoginTest, UnknownAccountIsUserNotFound) {
  KELPO_REQUIRE_READY();
  gh.AddCode("code-1", "gho_nobody");  // a token the fake GitHub has no account for
  auto res = SignIn();
  EXPECT_EQ(res.Header("Location"), "/login#error=user_not_found");
  EXPECT_TRUE(logs->Contains("cannot get user with access_token. ")) << logs->All();
  EXPECT_FALSE(logs->Contains("gho_nobody"));
  EXPECT_EQ(db->UserCount().value_or(-1), 0);
}

TEST_P(LoginTest, CodeInAFormBodyIsRead) {
  KELPO_REQUIRE_READY();
  AddAccount("code-1", "gho_1", "octocat", "octocat@github.com");
  auto start = Do("GET", "/authorize");
  const std::string state = StateCookie(start).value;
  // Code and state travel in the body and only the cookie in a header, so the address has no query
  // to fall back on.
  platform::net::Values form;
  form.Add("code", "code-1");
  form.Add("state", state);
  auto res =
      Do("POST", "/authorize",
         "Content-Type: application/x-www-form-urlencoded\r\nCookie: " + std::string(kStateCookie) +
             "=" + state + "\r\n",
         form.Encode(platform::net::KeyOrder::AsAdded));
  EXPECT_EQ(res.status, 303);
  EXPECT_TRUE(res.Header("Location").starts_with("/#access_token=")) << logs->All();
}

TEST_P(LoginTest, RequestTokenConfigurationRefusesSignIn) {
  KELPO_REQUIRE_READY();
  // A request token belongs to OAuth 1.0, not to the code flow, so setting its address refuses
  // every sign-in.
  cfg->Auth.RequestToken = gh.URL() + "/oauth/request_token";
  AddAccount("code-1", "gho_1", "octocat", "octocat@github.com");
  // One target starts a sign-in, the other returns from one. The unmatched state=x would give
  // token_exchange; internal_error shows that the configuration is checked first.
  for (const char* target : {"/authorize", "/authorize?code=code-1&state=x"}) {
    SCOPED_TRACE(target);
    auto res = Do("GET", target);
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.Header("Location"), "/login#error=internal_error");
  }
  EXPECT_TRUE(logs->Contains("request_token")) << logs->All();
  EXPECT_TRUE(gh.Requests().empty());
  EXPECT_EQ(db->UserCount().value_or(-1), 0);
}

TEST_P(LoginTest, NoTokenOrSecretEverReachesTheLog) {
  KELPO_REQUIRE_READY();
  AddAccount("code-1", "gho_first", "octocat", "octocat@github.com");
  auto ok = SignIn();
  AddAccount("code-2", "gho_second", "hubot", "hubot@github.com");
  // Registration is closed, so this sign-in fails after its token was obtained and writes an
  // error, which puts a failure path under the check as well.
  auto refused = SignIn();
  ASSERT_TRUE(ok.Header("Location").starts_with("/#access_token="));
  // 15 is the length of "/#access_token=".
  const std::string session_token = ok.Header("Location").substr(15);
  for (const std::string& secret :
       {std::string("gho_first"), std::string("gho_second"), std::string("client-secret"),
        std::string("session-secret"), session_token}) {
    EXPECT_FALSE(logs->Contains(secret)) << secret;
  }
}

// Runs each TEST_P above once per engine and puts the engine into the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, LoginTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sqltest::EngineParamName);

TEST(CheckMembership, ExactMatchOfAnyAllowedOrganisation) {
  using V = std::vector<std::string>;
  // "git" guards against prefix matching. An empty allowed list gives false, not "everybody", so a
  // caller that wants no restriction must not ask at all.
  struct Case {
    V orgs, allowed;
    bool want;
  } cases[] = {
      {{"github", "kelpo"}, {"kelpo"}, true},
      {{"github"}, {"other", "github"}, true},
      {{"github"}, {"GitHub"}, false},
      {{"github"}, {"git"}, false},
      {{}, {"github"}, false},
      {{"github"}, {}, false},
      {{}, {}, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(checkMembership(tc.orgs, tc.allowed), tc.want);
}

}  // namespace
}  // namespace kelpo::server::testing
