/*
 * Checks the token service from both sides: the exact text GenerateToken writes, and which
 * requests GetLogin accepts. Nearly all tokens come from a second signer in this code, built on
 * OpenSSL and nlohmann::json, so that a mistake made alike in writing and reading still shows.
 * Tests start from a valid set of claims, change one thing, sign the result, put it in a request
 * and look at what GetLogin returns. The clock is a fixture member read through a callback, so
 * time passes by changing a number.
 */
#include "server/session/session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace kelpo::server::session {
namespace {

using nlohmann::json;
using platform::http::Request;
using platform::net::Headers;

// The service's clock and the default "date" of claims() share this value, so a token signed
// without further arguments has age zero and is refused only for what a test changed.
constexpr int64_t kNow = 1'700'000'000;
const std::string kSecret = "correct horse battery staple";

std::string b64url(std::string_view in) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 4 input bytes need 4 * 2 + 1 = 9.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  // The returned length leaves out the NUL. For 4 input bytes it is 8, and stripping the two '='
  // below leaves 6 characters.
  out.resize(static_cast<size_t>(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// A token signed here, independently of the code under test.
std::string sign(const json& claims, const std::string& alg = "HS256",
                 const std::string& secret = kSecret) {
  // nlohmann::json keeps object members sorted by key, so the dump has one fixed text, which the
  // byte comparisons below rely on.
  json header = {{"alg", alg}, {"typ", "JWT"}};
  std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
  // Any other name falls back to SHA-256. A token naming "RS256" thus carries a correct
  // HMAC-SHA256 signature under the right secret, and only its "alg" can get it refused.
  const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  // Only the first len bytes of mac were written: 32, 48 or 64, depending on the digest.
  return input + "." + b64url(std::string_view(reinterpret_cast<char*>(mac), len));
}

// A token of exactly these header and claims texts, signed here.
std::string signText(const std::string& header, const std::string& claims_text) {
  // The texts are signed as they stand, so broken JSON and repeated members, which a json object
  // cannot hold, still get a valid signature. A refusal then comes from the content. The digest is
  // SHA-256 whatever the header says.
  std::string input = b64url(header) + "." + b64url(claims_text);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + b64url(std::string_view(reinterpret_cast<char*>(mac), len));
}

json claims(std::string kind = "u", int64_t date = kNow) {
  return {{"user", "octocat"}, {"kind", kind}, {"date", date}, {"label", "ci"}};
}

// The value is the whole header, scheme included, so callers decide whether "Bearer " stands
// before the token.
Request withHeader(const std::string& value, const std::string& target = "/api/user") {
  Headers h;
  h.Add("Authorization", value);
  return Request::Make("GET", target, h);
}

class SessionTest : public ::testing::Test {
 protected:
  // The callback reads the member at every call, so a test moves time by assigning to now. That
  // member is initialised after this one, so it holds its value only once the fixture is built.
  std::shared_ptr<Session> s = New(kSecret, kSessionLifetime, [this] { return now; });
  int64_t now = kNow;
};

TEST_F(SessionTest, GeneratedTokenHasTheFixedFormAndRoundTrips) {
  types::Token t;
  // ID, UserID and Expiry get values other than zero so that the zeros expected at the end prove
  // they did not travel in the token.
  t.ID = 5;
  t.UserID = 6;
  t.Expiry = 7;
  t.Login = "octocat";
  t.Kind = "u";
  t.Label = "laptop";
  t.Issued = 1234;
  auto text = s->GenerateToken(t);
  ASSERT_TRUE(text);
  auto first = text->find('.');
  auto second = text->rfind('.');
  ASSERT_NE(first, second);
  EXPECT_EQ(text->find('='), std::string::npos);
  EXPECT_EQ(text->substr(0, first), b64url(R"({"alg":"HS256","typ":"JWT"})"));
  // Member order is part of the expected form: keys are sorted, without blanks between them.
  EXPECT_EQ(text->substr(first + 1, second - first - 1),
            b64url(R"({"date":1234,"kind":"u","label":"laptop","user":"octocat"})"));
  EXPECT_EQ(*text,
            sign(json{{"user", "octocat"}, {"kind", "u"}, {"date", 1234}, {"label", "laptop"}}));

  auto back = s->GetLogin(withHeader("Bearer " + *text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Login, "octocat");
  EXPECT_EQ(back->Kind, "u");
  EXPECT_EQ(back->Label, "laptop");
  EXPECT_EQ(back->Issued, 1234);
  EXPECT_EQ(back->ID, 0);
  EXPECT_EQ(back->UserID, 0);
  EXPECT_EQ(back->Expiry, 0);
}

TEST_F(SessionTest, WhereTheTokenIsRead) {
  std::string good = sign(claims());
  Headers form;
  form.Add("Content-Type", "application/x-www-form-urlencoded");
  struct Case {
    std::string name;
    Request request;
    bool found;
  };
  // The first source that holds anything decides: header, then form body, then query. A bad token
  // there is not made up for by a good one further down. An empty header counts as absent, while
  // "Bearer" with nothing after it counts as present.
  const std::vector<Case> cases = {
      {"nothing", Request::Make("GET", "/"), false},
      {"bearer", withHeader("Bearer " + good), true},
      {"bearer, several blanks", withHeader("Bearer \t " + good + " trailing"), true},
      {"bare token", withHeader(good), true},
      {"query value", Request::Make("GET", "/?access_token=" + good), true},
      {"empty header, query value", withHeader("", "/?access_token=" + good), true},
      {"Bearer alone beats a good value", withHeader("Bearer", "/?access_token=" + good), false},
      {"malformed header beats a good value", withHeader("Bearer x.y.z", "/?access_token=" + good),
       false},
      {"bearer without blank", withHeader("Bearer" + good), false},
      {"form body before query",
       Request::Make("POST", "/?access_token=bad", form, "access_token=" + good), true},
      {"form body bad, query good",
       Request::Make("POST", "/?access_token=" + good, form, "access_token=bad"), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(s->GetLogin(tc.request).has_value(), tc.found);
  }
}

TEST_F(SessionTest, VerificationRejects) {
  json missing_user = claims();
  missing_user.erase("user");
  json null_label = claims();
  null_label["label"] = nullptr;
  json number_user = claims();
  number_user["user"] = 7;
  json string_date = claims();
  string_date["date"] = "1700000000";
  json expired = claims();
  expired["exp"] = kNow - 1;
  json not_yet = claims();
  not_yet["nbf"] = kNow + 10;
  json bad_exp = claims();
  bad_exp["exp"] = "soon";
  std::string good = sign(claims());
  // New claims between the old header and the old signature. The last part starts at the final
  // dot, so it brings its own separator.
  std::string tampered = good.substr(0, good.find('.') + 1) + b64url(claims("u", 1).dump()) +
                         good.substr(good.rfind('.'));
  // The trailing dot leaves the signature segment empty, so the token still has three segments.
  std::string none_alg =
      b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(claims().dump()) + ".";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"other secret", sign(claims(), "HS256", "another secret")},
      {"altered claims", tampered},
      {"alg none", none_alg},
      {"alg RS256", sign(claims(), "RS256")},
      {"missing user", sign(missing_user)},
      {"null label", sign(null_label)},
      {"number user", sign(number_user)},
      {"string date", sign(string_date)},
      {"expired exp", sign(expired)},
      {"nbf ahead", sign(not_yet)},
      {"exp not a number", sign(bad_exp)},
      {"two segments", "abc.def"},
      {"garbage", "not a token"},
  };
  for (const auto& [name, token] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(s->GetLogin(withHeader("Bearer " + token)));
  }
  // Each required claim is first left out and then set to null; both must be refused. The token
  // goes without "Bearer " here, a form accepted above, so the claim alone causes the refusal.
  for (const char* claim : {"user", "date", "label", "kind"}) {
    SCOPED_TRACE(claim);
    json c = claims();
    c.erase(claim);
    EXPECT_FALSE(s->GetLogin(withHeader(sign(c))));
    c = claims();
    c[claim] = nullptr;
    EXPECT_FALSE(s->GetLogin(withHeader(sign(c))));
  }
}

// The header and the claims are read as whole JSON texts: every part must be valid, a repeated
// member counts with its last value, and members inside nested values are not claims.
TEST_F(SessionTest, ClaimsAreReadFromTheWholeText) {
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  // The claims other than "user", without braces, so that each case can place "user" and its
  // oddities before them.
  const std::string rest = R"("kind":"u","date":1700000000,"label":"ci")";
  const struct {
    const char* name;
    std::string header, claims;
    const char* login;  // nullptr: refused
  } cases[] = {
      {"plain", header, "{\"user\":\"octocat\"," + rest + "}", "octocat"},
      {"white space around", header, " \n{ \"user\" : \"octocat\" ," + rest + "}\t", "octocat"},
      {"repeated user, last counts", header, R"({"user":"hubot","user":"octocat",)" + rest + "}",
       "octocat"},
      {"repeated user, last not a string", header,
       R"({"user":"octocat","user":["octocat"],)" + rest + "}", nullptr},
      {"user an object", header, R"({"user":{"login":"octocat"},)" + rest + "}", nullptr},
      {"user inside a nested object only", header, R"({"meta":{"user":"octocat"},)" + rest + "}",
       nullptr},
      {"nested members are not claims", header,
       R"({"meta":{"user":7,"exp":1,"list":[{"nbf":9e18}]},"user":"octocat",)" + rest + "}",
       "octocat"},
      {"exp an array", header, R"({"user":"octocat","exp":[1],)" + rest + "}", nullptr},
      {"escaped login", header, R"({"user":"oct\u006fcat",)" + rest + "}", "octocat"},
      {"claims an array", header, "[{\"user\":\"octocat\"," + rest + "}]", nullptr},
      {"claims a string", header, R"("octocat")", nullptr},
      {"text after the claims", header, "{\"user\":\"octocat\"," + rest + "} {}", nullptr},
      {"unfinished claims", header, "{\"user\":\"octocat\"," + rest, nullptr},
      {"invalid UTF-8 in another member", header,
       "{\"note\":\"\xff\",\"user\":\"octocat\"," + rest + "}", nullptr},
      {"bad member elsewhere", header, "{\"note\":tru,\"user\":\"octocat\"," + rest + "}", nullptr},
      {"repeated alg, last counts", R"({"alg":"none","alg":"HS256"})",
       "{\"user\":\"octocat\"," + rest + "}", "octocat"},
      {"repeated alg, last unknown", R"({"alg":"HS256","alg":"none"})",
       "{\"user\":\"octocat\"," + rest + "}", nullptr},
      {"alg only nested", R"({"x":{"alg":"HS256"}})", "{\"user\":\"octocat\"," + rest + "}",
       nullptr},
      {"alg an object", R"({"alg":{"name":"HS256"}})", "{\"user\":\"octocat\"," + rest + "}",
       nullptr},
      {"header an array", R"(["HS256"])", "{\"user\":\"octocat\"," + rest + "}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = s->GetLogin(withHeader(signText(c.header, c.claims)));
    if (!c.login) {
      // A refused case has no fields to compare, and going on to the checks below would read an
      // empty optional.
      EXPECT_FALSE(token);
      continue;
    }
    ASSERT_TRUE(token);
    EXPECT_EQ(token->Login, c.login);
    EXPECT_EQ(token->Kind, "u");
    EXPECT_EQ(token->Label, "ci");
    EXPECT_EQ(token->Issued, 1700000000);
  }
}

TEST_F(SessionTest, AcceptsOtherHmacMethodsAndFutureExp) {
  EXPECT_TRUE(s->GetLogin(withHeader(sign(claims(), "HS384"))));
  EXPECT_TRUE(s->GetLogin(withHeader(sign(claims(), "HS512"))));
  json later = claims();
  later["exp"] = kNow + 60;
  // The bound is inclusive: "nbf" equal to the clock is already valid, whereas ten seconds ahead
  // was refused above.
  later["nbf"] = kNow;
  EXPECT_TRUE(s->GetLogin(withHeader(sign(later))));
}

// Times beyond the 64-bit range count as the farthest time there is: an "nbf" far ahead
// refuses the token, an "exp" far ahead keeps it, one far behind refuses it.
TEST_F(SessionTest, OutOfRangeTimeClaimsAreClamped) {
  // The largest int64_t is about 9.22e18, so 9.3e18 lies just outside and 2^63 is one too many.
  // Plain wrapping would turn 2^63 into the most negative number and accept that "nbf", and would
  // turn the largest unsigned value into -1 and refuse that "exp".
  const struct {
    const char* name;
    const char* claim;
    json value;
    bool accepted;
  } cases[] = {
      {"nbf 1e19", "nbf", 1e19, false},
      {"nbf 9.3e18", "nbf", 9.3e18, false},
      {"nbf 1e300", "nbf", 1e300, false},
      {"nbf largest unsigned", "nbf", std::numeric_limits<uint64_t>::max(), false},
      {"nbf 2^63", "nbf", uint64_t{1} << 63, false},
      {"nbf -1e19", "nbf", -1e19, true},
      {"exp 1e19", "exp", 1e19, true},
      {"exp largest unsigned", "exp", std::numeric_limits<uint64_t>::max(), true},
      {"exp -1e19", "exp", -1e19, false},
      {"exp -9.3e18", "exp", -9.3e18, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json claim = claims();
    claim[c.claim] = c.value;
    EXPECT_EQ(s->GetLogin(withHeader(sign(claim))).has_value(), c.accepted);
  }
}

// A label or login that is not UTF-8 cannot be written as JSON: an error, never a throw.
TEST_F(SessionTest, GenerateRefusesTextThatIsNotUtf8) {
  types::Token t;
  t.Kind = "u";
  t.Login = "octocat";
  // The byte 0xff occurs nowhere in valid UTF-8.
  t.Label = "\xff";
  EXPECT_FALSE(s->GenerateToken(t).has_value());
  t.Label = "ok";
  // 0xc3 opens a two-byte sequence that is cut off here; the next login completes it and is
  // accepted.
  t.Login = "oct\xc3";
  EXPECT_FALSE(s->GenerateToken(t).has_value());
  t.Login = "\xc3\xa9";  // é
  EXPECT_TRUE(s->GenerateToken(t).has_value());
}

TEST_F(SessionTest, SessionLifetimeIsInclusive) {
  // 72 * 3600 = 259200 seconds before the clock, exactly the session lifetime: still accepted. One
  // second more makes the same request fail.
  int64_t issued = kNow - 72 * 3600;
  auto token = withHeader(sign(claims("s", issued)));
  EXPECT_TRUE(s->GetLogin(token));
  now += 1;
  EXPECT_FALSE(s->GetLogin(token));
  // Other kinds never expire by time.
  EXPECT_TRUE(s->GetLogin(withHeader(sign(claims("u", kNow - 10 * 365 * 86400)))));
  // A "date" of 0 is a real time, not a missing claim.
  EXPECT_TRUE(s->GetLogin(withHeader(sign(claims("h", 0)))));
}

TEST_F(SessionTest, DateIsTruncated) {
  json c = claims("u");
  // Fractions are cut toward zero: 1.9 gives 1 and -1.9 gives -1, where rounding down would give
  // -2. Kind "u" keeps such old dates from being refused for age.
  c["date"] = 1.9;
  auto t = s->GetLogin(withHeader(sign(c)));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Issued, 1);
  c["date"] = -1.9;
  t = s->GetLogin(withHeader(sign(c)));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Issued, -1);
}

}  // namespace
}  // namespace kelpo::server::session
