#include "platform/net/values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelpo::platform::net {
namespace {

TEST(Values, QueryDecoding) {
  bool ok = true;
  auto v = ParseQuery("a=1+2&b=%2F&c&=e&bad=%zz&semi=1;2", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(v.Get("a"), "1 2");
  EXPECT_EQ(v.Get("b"), "/");
  EXPECT_TRUE(v.Has("c"));
  EXPECT_EQ(v.Get(""), "e");
  EXPECT_FALSE(v.Has("bad"));
  EXPECT_FALSE(v.Has("semi"));
  Values out;
  out.Add("k y", "a&b=c");
  EXPECT_EQ(out.Encode(KeyOrder::AsAdded), "k+y=a%26b%3Dc");
}

TEST(Values, EncodesSortedByNameWithFormEscapes) {
  Values v;
  v.Set("state", "x y");
  v.Set("scope", "repo,user:email");
  v.Set("redirect_uri", "http://localhost:8080/authorize");
  v.Set("client_id", "");
  v.Set("response_type", "code");
  EXPECT_EQ(v.Encode(KeyOrder::Sorted),
            "client_id=&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fauthorize&response_type=code&"
            "scope=repo%2Cuser%3Aemail&state=x+y");
  v.Set("state", "1");
  EXPECT_EQ(v.Get("state"), "1");
}

TEST(Values, ParseQueryStrict) {
  auto v = ParseQueryStrict("access_token=abc%20d&scope=repo%2Cgist&token_type=bearer&empty&x=a+b");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Get("access_token"), "abc d");
  EXPECT_EQ(v->Get("scope"), "repo,gist");
  EXPECT_EQ(v->Get("x"), "a b");
  EXPECT_TRUE(v->Has("empty"));
  EXPECT_FALSE(ParseQueryStrict("a=%zz"));
  EXPECT_EQ(ParseQueryStrict("a=%zz").error().Message(), R"(invalid URL escape "%zz")");
  EXPECT_FALSE(ParseQueryStrict("a=1;b=2"));
}

// The server writes entries back in the order they came; the client sorts them by key (each
// key's values keep their order), so the same entries give two texts.
TEST(Values, EachCallerStatesItsOrder) {
  Values v;
  v.Add("b", "2");
  v.Add("a", "x y");
  v.Add("b", "1");
  v.Add("B", "0");
  v.Add("", "e");
  EXPECT_EQ(v.Encode(KeyOrder::AsAdded), "b=2&a=x+y&b=1&B=0&=e");
  EXPECT_EQ(v.Encode(KeyOrder::Sorted), "=e&B=0&a=x+y&b=2&b=1");
  EXPECT_EQ(Values().Encode(KeyOrder::AsAdded), "");
  EXPECT_EQ(Values().Encode(KeyOrder::Sorted), "");

  v.Set("b", "3");  // every "b" goes, one comes at the end
  EXPECT_EQ(v.Encode(KeyOrder::AsAdded), "a=x+y&B=0&=e&b=3");
  v.Del("B");
  EXPECT_EQ(v.GetAll("b"), std::vector<std::string>{"3"});
  EXPECT_FALSE(v.Lookup("B"));
  EXPECT_EQ(v.Lookup(""), "e");
}

// The same text read by both parsers: the server's keeps every good pair and only says that
// some were left out; the client's fails on the first problem, after reading the whole text.
TEST(Values, LenientAndStrictParsersLeaveOutTheSamePairs) {
  struct Case {
    const char* query;
    std::vector<Values::Entry> kept;  // what ParseQuery keeps
    const char* problem;              // ParseQueryStrict's error; nullptr: none
  } cases[] = {
      {"", {}, nullptr},
      {"&&a=1&", {{"a", "1"}}, nullptr},
      {"a&b=&=c", {{"a", ""}, {"b", ""}, {"", "c"}}, nullptr},
      {"a=1=2&%41+b=%2b", {{"a", "1=2"}, {"A b", "+"}}, nullptr},
      {"a=1;b=2&c=3", {{"c", "3"}}, "invalid semicolon separator in query"},
      {"x=%zz&y=%4&z=1", {{"z", "1"}}, R"(invalid URL escape "%zz")"},
      {"k%4=v&ok=1", {{"ok", "1"}}, R"(invalid URL escape "%4")"},
      {"k=v%&k=w", {{"k", "w"}}, R"(invalid URL escape "%")"},
      {"%zz=%yy", {}, R"(invalid URL escape "%zz")"},
      {"a=%4;&b=%zz", {}, "invalid semicolon separator in query"},
      {"b=%zz&a=%4;", {}, R"(invalid URL escape "%zz")"},
      {"e=%\xc2\xa0", {}, R"(invalid URL escape "%\u00a0")"},
  };
  for (const auto& c : cases) {
    bool ok = false;
    const Values lenient = ParseQuery(c.query, &ok);
    EXPECT_EQ(lenient.Entries(), c.kept) << c.query;
    EXPECT_EQ(ok, c.problem == nullptr) << c.query;
    const auto strict = ParseQueryStrict(c.query);
    if (c.problem) {
      ASSERT_FALSE(strict) << c.query;
      EXPECT_EQ(strict.error().Message(), c.problem) << c.query;
    } else {
      ASSERT_TRUE(strict) << c.query << ": " << strict.error().Message();
      EXPECT_EQ(strict->Entries(), c.kept) << c.query;
    }
  }
}

}  // namespace
}  // namespace kelpo::platform::net
