#include "oauth2/oauth2.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace kelpo::oauth2 {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& rel) {
  std::ifstream in(std::string(KELPO_SOURCE_DIR) + "/test/testdata/github/api/" + rel,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An inner transport that records what it is asked to send and answers from a script.
class Recorder : public hc::RoundTripper {
 public:
  hc::Response answer;
  std::optional<kelpo::Error> error;

  Result<hc::Response> RoundTrip(const hc::Request& request) override {
    std::lock_guard lock(mu_);
    sent_.push_back(request);
    if (error) return Fail(*error);
    return answer;
  }
  std::vector<hc::Request> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<hc::Request> sent_;
};

hc::Response Answer(int status, std::string content_type, std::string body) {
  hc::Response r;
  r.status = status;
  if (!content_type.empty()) r.headers.Set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

std::shared_ptr<Config> TestConfig() {
  auto c = std::make_shared<Config>();
  c->ClientId = "client id";
  c->ClientSecret = "s3cr:et";
  c->AuthURL = "https://github.example/login/oauth/authorize";
  c->TokenURL = "https://github.example/login/oauth/access_token";
  return c;
}

struct Fixture {
  std::shared_ptr<Recorder> inner = std::make_shared<Recorder>();
  std::shared_ptr<Transport> t = std::make_shared<Transport>();
  Fixture() {
    t->Config = TestConfig();
    t->Inner = inner;
  }
};

TEST(AuthCodeURL, ParametersInNameOrderAndPercentEncoded) {
  Config c;
  c.ClientId = "abc";
  c.AuthURL = "https://github.com/login/oauth/authorize";
  c.Scope = "repo,repo:status,user:email";
  c.RedirectURL = "http://localhost:8080/authorize";
  c.AccessType = "offline";
  c.ApprovalPrompt = "force";
  auto url = c.AuthCodeURL("st ate");
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(*url,
            "https://github.com/login/oauth/authorize?access_type=offline&approval_prompt=force&"
            "client_id=abc&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fauthorize&"
            "response_type=code&scope=repo%2Crepo%3Astatus%2Cuser%3Aemail&state=st+ate");
}

TEST(AuthCodeURL, EmptyOptionalsExistingQueryAndFragment) {
  Config c;
  c.AuthURL = "https://gh.example/authorize";
  EXPECT_EQ(*c.AuthCodeURL(""), "https://gh.example/authorize?client_id=&response_type=code");
  c.AuthURL = "https://gh.example/authorize?team=x#top";
  EXPECT_EQ(*c.AuthCodeURL(""),
            "https://gh.example/authorize?team=x&client_id=&response_type=code#top");
  c.AuthURL = "https://gh.example:bad/authorize";
  auto bad = c.AuthCodeURL("s");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("AuthURL malformed: parse "))
      << bad.error().Message();
}

TEST(Exchange, PostsTheFormWithBasicAuthAndReadsAFormAnswer) {
  Fixture f;
  f.t->Token = std::make_shared<Token>(Token{.AccessToken = "old", .RefreshToken = "keep-me"});
  f.inner->answer = Answer(200, "application/x-www-form-urlencoded; charset=utf-8",
                           ReadFile("oauth-access-token.form.txt"));
  auto tok = f.t->Exchange("the code");
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_EQ((*tok)->AccessToken, "gho_16C7e42F292c6912E7710c838347Ae178B4a");
  EXPECT_EQ((*tok)->RefreshToken, "keep-me");  // the answer had none
  EXPECT_EQ((*tok)->Expiry, std::chrono::system_clock::time_point{});
  EXPECT_EQ(f.t->Token, *tok);

  auto sent = f.inner->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "https://github.example/login/oauth/access_token");
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].headers.Get("Authorization"), hc::BasicAuth("client id", "s3cr:et"));
  EXPECT_EQ(sent[0].body,
            "client_id=client+id&client_secret=s3cr%3Aet&code=the+code&"
            "grant_type=authorization_code&redirect_uri=&scope=");
  EXPECT_EQ(sent[0].max_body, kMaxTokenAnswer);
}

TEST(Exchange, JsonAnswers) {
  struct Case {
    std::string name, content_type, body;
    std::string want_error;  // "" for success
    std::string want_access, want_refresh;
    int64_t want_expires = 0;
  };
  std::vector<Case> cases = {
      {"github json", "application/json", ReadFile("oauth-access-token.json"), "",
       "gho_16C7e42F292c6912E7710c838347Ae178B4a", ""},
      {"legacy json spacing", "application/json; charset=utf-8",
       ReadFile("oauth-access-token-legacy.json"), "", "e72e16c7e42f292c6912e7710c838347ae178b4a",
       ""},
      {"no content type", "", R"({"access_token":"a","refresh_token":"r","expires_in":3600})", "",
       "a", "r", 3600},
      {"null members", "application/json", R"({"access_token":"a","refresh_token":null})", "", "a",
       ""},
      {"key case ignored", "application/json", R"({"Access_Token":"a"})", "", "a", ""},
      {"exact key wins", "application/json", R"({"access_token":"a","ACCESS_TOKEN":"b"})", "", "a",
       ""},
      {"expires_in as string", "application/json", R"({"access_token":"a","expires_in":"3600"})",
       R"(got bad response from server: "{\"access_token\":\"a\",\"expires_in\":\"3600\"}")"},
      {"expires_in fractional", "application/json", R"({"access_token":"a","expires_in":1.5})",
       R"(got bad response from server: "{\"access_token\":\"a\",\"expires_in\":1.5}")"},
      {"xml answer", "application/xml", ReadFile("oauth-access-token.xml"), "bad"},
      {"not json", "text/html", "<h1>a\"b\n</h1>",
       R"(got bad response from server: "<h1>a\"b\n</h1>")"},
      {"array", "application/json", "[]", R"(got bad response from server: "[]")"},
      {"empty token", "application/json", R"({"access_token":""})",
       "received empty access token from authorization server"},
      {"form without token", "text/plain; charset=utf-8", "scope=repo&token_type=bearer",
       "received empty access token from authorization server"},
      {"text plain is a query", "Text/Plain; charset=utf-8",
       "access_token=t&refresh_token=r2&expires_in=60&id_token=idt", "", "t", "r2", 60},
      {"form expires_in junk", "application/x-www-form-urlencoded",
       "access_token=t&expires_in=soon", "", "t", ""},
      {"form bad escape", "application/x-www-form-urlencoded", "access_token=%zz",
       R"(invalid URL escape "%zz")"},
      {"deep nesting", "application/json", std::string(20000, '[') + std::string(20000, ']'),
       "bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.inner->answer = Answer(200, c.content_type, c.body);
    auto before = std::chrono::system_clock::now();
    auto tok = f.t->Exchange("c");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(tok);
      if (c.want_error == "bad") {
        EXPECT_TRUE(tok.error().Message().starts_with("got bad response from server: \""))
            << tok.error().Message().substr(0, 200);
      } else {
        EXPECT_EQ(tok.error().Message(), c.want_error);
      }
      EXPECT_EQ(f.t->Token, nullptr);  // a failed exchange leaves no token
      continue;
    }
    ASSERT_TRUE(tok) << tok.error().Message();
    EXPECT_EQ((*tok)->AccessToken, c.want_access);
    EXPECT_EQ((*tok)->RefreshToken, c.want_refresh);
    if (c.want_expires == 0) {
      EXPECT_EQ((*tok)->Expiry, std::chrono::system_clock::time_point{});
    } else {
      EXPECT_GE((*tok)->Expiry, before + std::chrono::seconds(c.want_expires));
      EXPECT_LE((*tok)->Expiry,
                std::chrono::system_clock::now() + std::chrono::seconds(c.want_expires));
    }
  }
}

// A lifetime too long for a time point is a far-future expiry, never an overflow into the
// past; a hugely negative one is simply expired.
TEST(Exchange, OutOfRangeExpiresInIsClamped) {
  const auto century = std::chrono::hours(24 * 365 * 100);
  const struct {
    const char* name;
    const char* content_type;
    std::string body;
    bool expired;
  } cases[] = {
      {"json 1e10 seconds", "application/json", R"({"access_token":"a","expires_in":10000000000})",
       false},
      {"json largest", "application/json",
       R"({"access_token":"a","expires_in":9223372036854775807})", false},
      {"form largest", "application/x-www-form-urlencoded",
       "access_token=a&expires_in=9223372036854775807", false},
      {"json most negative", "application/json",
       R"({"access_token":"a","expires_in":-9223372036854775808})", true},
      {"form -1e10", "text/plain", "access_token=a&expires_in=-10000000000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.inner->answer = Answer(200, c.content_type, c.body);
    auto tok = f.t->Exchange("c");
    ASSERT_TRUE(tok) << tok.error().Message();
    EXPECT_EQ((*tok)->Expired(), c.expired);
    if (c.expired) {
      EXPECT_LT((*tok)->Expiry, std::chrono::system_clock::now());
    } else {
      EXPECT_GT((*tok)->Expiry, std::chrono::system_clock::now() + century);
    }
  }
}

TEST(Exchange, IdTokenGoesToExtra) {
  Fixture f;
  f.inner->answer = Answer(200, "application/json", R"({"access_token":"a","id_token":"jwt"})");
  auto tok = f.t->Exchange("c");
  ASSERT_TRUE(tok);
  ASSERT_TRUE((*tok)->Extra);
  EXPECT_EQ((*tok)->Extra->at("id_token"), "jwt");
}

TEST(Exchange, OnlyStatus200IsAccepted) {
  for (auto [status, reason, want] : std::vector<std::tuple<int, std::string, std::string>>{
           {201, "Created", "OAuthError: updateToken: Unexpected HTTP status 201 Created"},
           {401, "", "OAuthError: updateToken: Unexpected HTTP status 401 Unauthorized"},
           {500, "Oops", "OAuthError: updateToken: Unexpected HTTP status 500 Oops"}}) {
    Fixture f;
    f.inner->answer = Answer(status, "application/json", R"({"access_token":"a"})");
    f.inner->answer.reason = reason;
    auto tok = f.t->Exchange("c");
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().Message(), want);
  }
}

TEST(Exchange, FailedTokenRequestLeavesTheTokenAsItWas) {
  Fixture f;
  auto old = std::make_shared<Token>(Token{.AccessToken = "old", .RefreshToken = "r"});
  f.t->Token = old;
  f.inner->answer = Answer(200, "application/json", R"({"access_token":""})");
  ASSERT_FALSE(f.t->Exchange("c"));
  EXPECT_EQ(old->AccessToken, "old");
  EXPECT_EQ(old->RefreshToken, "r");

  f.inner->error = kelpo::Error("connection refused");
  auto tok = f.t->Exchange("c");
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().Message(),
            R"(Post "https://github.example/login/oauth/access_token": connection refused)");
}

TEST(Grants, MissingPiecesFailInOrder) {
  Transport bare;
  EXPECT_EQ(bare.Exchange("c").error().Message(), "OAuthError: Exchange: no Config supplied");
  EXPECT_EQ(bare.AuthenticateClient().error().Message(),
            "OAuthError: Exchange: no Config supplied");
  EXPECT_EQ(bare.Refresh().error().Message(), "OAuthError: Refresh: no existing Token");
  bare.Token = std::make_shared<Token>();
  EXPECT_EQ(bare.Refresh().error().Message(),
            "OAuthError: Refresh: Token expired; no Refresh Token");
  bare.Token->RefreshToken = "r";
  EXPECT_EQ(bare.Refresh().error().Message(), "OAuthError: Refresh: no Config supplied");

  Fixture f;
  f.t->Config->TokenURL = "http://h:port/token";
  f.t->Token = std::make_shared<Token>(Token{.RefreshToken = "r"});
  auto st = f.t->Refresh();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("parse ")) << st.error().Message();
  EXPECT_TRUE(f.inner->Sent().empty());
}

TEST(Grants, RefreshAndClientCredentialsForms) {
  Fixture f;
  f.t->Token = std::make_shared<Token>(Token{.AccessToken = "", .RefreshToken = "r1"});
  f.inner->answer =
      Answer(200, "application/json", R"({"access_token":"new","refresh_token":"r2"})");
  ASSERT_TRUE(f.t->Refresh());
  EXPECT_EQ(f.t->Token->AccessToken, "new");
  EXPECT_EQ(f.t->Token->RefreshToken, "r2");
  EXPECT_EQ(
      f.inner->Sent().back().body,
      "client_id=client+id&client_secret=s3cr%3Aet&grant_type=refresh_token&refresh_token=r1");

  Fixture g;
  g.inner->answer = Answer(200, "application/json", R"({"access_token":"cc"})");
  ASSERT_TRUE(g.t->AuthenticateClient());
  EXPECT_EQ(g.t->Token->AccessToken, "cc");
  EXPECT_EQ(g.inner->Sent().back().body,
            "client_id=client+id&client_secret=s3cr%3Aet&grant_type=client_credentials");
}

TEST(TokenExpired, Rules) {
  auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(Token{}.Expired());
  EXPECT_FALSE(Token{.AccessToken = "a"}.Expired());
  EXPECT_TRUE((Token{.AccessToken = "a", .Expiry = now - 1s}.Expired()));
  EXPECT_FALSE((Token{.AccessToken = "a", .Expiry = now + 60s}.Expired()));
}

TEST(RoundTrip, AddsBearerToACopyAndLeavesTheCallersRequestAlone) {
  auto inner = std::make_shared<Recorder>();
  inner->answer = Answer(200, "application/json", "{}");
  auto t = std::make_shared<Transport>();
  t->Token = std::make_shared<Token>(Token{.AccessToken = "tok"});
  t->Inner = inner;
  hc::Request req;
  req.url = "https://api.github.example/user";
  req.headers.Set("Accept", "application/vnd.github.v3+json");
  req.headers.Set("authorization", "Basic old");
  auto res = t->Client().Do(req);
  ASSERT_TRUE(res) << res.error().Message();
  auto sent = inner->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.GetAll("Authorization"), std::vector<std::string>{"Bearer tok"});
  EXPECT_EQ(sent[0].headers.Get("Accept"), "application/vnd.github.v3+json");
  EXPECT_EQ(req.headers.Get("Authorization"), "Basic old");
}

TEST(RoundTrip, WithoutUsableTokenNothingIsSent) {
  auto inner = std::make_shared<Recorder>();
  hc::Request req;
  req.url = "https://api.github.example/user";

  Transport no_token;
  no_token.Inner = inner;
  EXPECT_EQ(no_token.RoundTrip(req).error().Message(), "OAuthError: RoundTrip: no Config supplied");
  no_token.Config = TestConfig();
  EXPECT_EQ(no_token.RoundTrip(req).error().Message(), "OAuthError: RoundTrip: no Token supplied");

  // The API client's case: an empty stored token, no configuration, no refresh token.
  Transport empty;
  empty.Inner = inner;
  empty.Token = std::make_shared<Token>();
  auto res = empty.Client().Do(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(
      res.error().Message(),
      R"(Get "https://api.github.example/user": OAuthError: Refresh: Token expired; no Refresh Token)");
  EXPECT_TRUE(inner->Sent().empty());
}

TEST(RoundTrip, RefreshesAnExpiredTokenOnceUnderConcurrency) {
  // Token requests and API requests both reach the recorder; the token answer also serves as
  // the API answer, which is all this test needs.
  auto inner = std::make_shared<Recorder>();
  inner->answer = Answer(200, "application/json", R"({"access_token":"fresh","expires_in":3600})");
  auto t = std::make_shared<Transport>();
  t->Config = TestConfig();
  t->Inner = inner;
  t->Token = std::make_shared<Token>(Token{.AccessToken = "stale",
                                           .RefreshToken = "r",
                                           .Expiry = std::chrono::system_clock::now() - 1s});
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      hc::Request req;
      req.url = "https://api.github.example/user";
      EXPECT_TRUE(t->RoundTrip(req));
    });
  }
  for (auto& th : threads) th.join();
  int token_requests = 0;
  for (const auto& r : inner->Sent()) {
    if (r.url == TestConfig()->TokenURL) {
      ++token_requests;
    } else {
      EXPECT_EQ(r.headers.Get("Authorization"), "Bearer fresh");
    }
  }
  EXPECT_EQ(token_requests, 1);
}

TEST(OAuthError, Text) {
  EXPECT_EQ((OAuthError{"Exchange", "no Config supplied"}).Error(),
            "OAuthError: Exchange: no Config supplied");
}

}  // namespace
}  // namespace kelpo::oauth2
