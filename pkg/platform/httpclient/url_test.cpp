/*
 * Checks how ParseURL splits an address, what it refuses and with which exact error text, and
 * where it is more lenient than the URI grammar. The tests need no network, since parsing works on
 * the text alone. Error texts are compared in full, so a change in their wording or in what they
 * hide fails here.
 */
#include "platform/httpclient/url.h"

#include <gtest/gtest.h>

namespace kelpo::platform::httpclient {
namespace {

TEST(URL, ParsesParts) {
  auto u = ParseURL("https://user:pw@gh.example.com:8443/api/v3/x%20y?a=1&b=2#frag");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->User, "user:pw");
  EXPECT_EQ(u->Host, "gh.example.com:8443");
  EXPECT_EQ(u->Hostname(), "gh.example.com");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->Path, "/api/v3/x y");
  EXPECT_EQ(u->RawPath, "/api/v3/x%20y");
  EXPECT_EQ(u->RawQuery, "a=1&b=2");
  EXPECT_EQ(u->Fragment, "frag");
  // The text comes back unchanged, with "%20" still escaped, because String() uses the path as
  // written and not the decoded one.
  EXPECT_EQ(u->String(), "https://user:pw@gh.example.com:8443/api/v3/x%20y?a=1&b=2#frag");

  auto v6 = ParseURL("http://[::1]:8000/hook");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Host, "[::1]:8000");
  // The brackets go, and the colons inside them are not mistaken for the one before the port.
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "8000");
  EXPECT_EQ(ParseURL("HTTP://h")->Scheme, "http");
  EXPECT_EQ(ParseURL("http://h")->Port(), "");
  // An empty address is not an error; it gives a URL with all parts empty.
  EXPECT_EQ(ParseURL("")->String(), "");
  EXPECT_EQ(ParseURL("/relative/path?x")->Path, "/relative/path");
  EXPECT_EQ(ParseURL("mailto:a@b")->Opaque, "a@b");
}

TEST(URL, RejectsWhatCannotBeAnAddressWithoutShowingTheQuery) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // The first case has a query in its input but not in the wanted message.
  for (const Case& c : std::vector<Case>{
           {"http://h:abc/x?token=t0ken",
            R"(parse "http://h:abc/x": invalid port ":abc" after host)"},
           {"://x", R"(parse "://x": missing protocol scheme)"},
           {"a:b/c", nullptr},  // a scheme "a" with an opaque rest: fine
           {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
           {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
           {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
           {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
           {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
           {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
       }) {
    auto u = ParseURL(c.raw);
    // A null text marks an address that must parse, so there is no message to compare.
    if (!c.want) {
      EXPECT_TRUE(u) << c.raw;
      continue;
    }
    ASSERT_FALSE(u) << c.raw;
    EXPECT_EQ(u.error().Message(), c.want);
  }
}

// The client's own rules, where the datastore's address parser reads the same text otherwise
// (store/address_test.cpp holds the other side).
TEST(URL, KeepsTheClientsLenientRules) {
  auto triple = ParseURL("///x");  // without a scheme, a path
  ASSERT_TRUE(triple);
  EXPECT_EQ(triple->Host, "");
  EXPECT_EQ(triple->Path, "///x");
  auto user = ParseURL("http://\xc3\xbc:p%zz@h/");  // any byte beyond ASCII; escapes unchecked
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->User, "\xc3\xbc:p%zz");
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"http://[a]b]:80/", R"(parse "http://[a]b]:80/": invalid port "b]:80" after host)"},
      {"http://h:\xc2\xa0/?token=t",
       R"(parse "http://h:\u00a0/": invalid port ":\u00a0" after host)"},
      {"http://a{b/", R"(parse "http://a{b/": invalid character "{" in host name)"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_FALSE(u) << c.raw;
    EXPECT_EQ(u.error().Message(), c.want);
  }
  EXPECT_TRUE(ParseURL("http://a<b>\"\xc3\xa9/"));  // hosts take a few more than the grammar
}

}  // namespace
}  // namespace kelpo::platform::httpclient
