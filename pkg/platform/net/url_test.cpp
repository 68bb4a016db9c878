/*
 * Checks ScanURL through its results alone. The first test compares the parts cut from accepted
 * addresses, the second compares whole error messages, and the third reads addresses under the
 * default rules and with one rule set. Every call gets its rules as an argument, so the tests
 * share no state. An ASSERT stands before a result is dereferenced or its error read, because it
 * ends the test where an EXPECT would carry on.
 */
#include "platform/net/url.h"

#include <gtest/gtest.h>

#include <string>

namespace kelpo::platform::net {
namespace {

TEST(ScanURL, CutsEveryPart) {
  auto p = ScanURL("HTTPS://u:pw@h.example:8443/a%20b/c+d?x=1&y#frag%21", {});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->scheme, "HTTPS");
  EXPECT_EQ(p->user, "u:pw");
  EXPECT_EQ(p->host, "h.example:8443");
  EXPECT_EQ(p->raw_path, "/a%20b/c+d");
  // Only path is decoded: "%20" becomes a blank here, while raw_path and the fragment keep their
  // escapes. A '+' stays a plus in a path.
  EXPECT_EQ(p->path, "/a b/c+d");
  EXPECT_EQ(p->query, "x=1&y");
  EXPECT_FALSE(p->force_query);
  EXPECT_EQ(p->fragment, "frag%21");

  // With no slash after the colon, the text up to the '?' is expected in opaque and the path stays
  // empty.
  auto opaque = ScanURL("mailto:a@b?subject=x", {});
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->opaque, "a@b");
  EXPECT_EQ(opaque->query, "subject=x");
  EXPECT_EQ(opaque->path, "");

  auto bare = ScanURL("/p?", {});
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->force_query);
  // An absent user and an empty one are different results: this one tests false, the one below
  // equals "".
  EXPECT_FALSE(bare->user);
  EXPECT_EQ(bare->host, "");

  auto no_user = ScanURL("s://@h/", {});
  ASSERT_TRUE(no_user);
  EXPECT_EQ(no_user->user, "");  // an '@' with nothing before it is still user information
}

TEST(ScanURL, ErrorsAreTheSameForEveryParser) {
  struct Case {
    const char* raw;
    // Expected texts are raw literals: \x7f here is four characters, the quoted form of the single
    // byte 0x7F in raw.
    const char* error;
  } cases[] = {
      {"s://h/\x7f", R"(parse "s://h/\x7f": net/url: invalid control character in URL)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"s://h/#%zz", R"(parse "s://h/#%zz": invalid URL escape "%zz")"},
      {"s://h/%4", R"(parse "s://h/%4": invalid URL escape "%4")"},
      {"s://h%g0/", R"(parse "s://h%g0/": invalid URL escape "%g0")"},
      {"s://a b@h/", R"(parse "s://a b@h/": net/url: invalid userinfo)"},
      {"s://[::1/", R"(parse "s://[::1/": missing ']' in host)"},
      {"s://h:8x/", R"(parse "s://h:8x/": invalid port ":8x" after host)"},
      {"s://[::1]80/", R"(parse "s://[::1]80/": invalid port "80" after host)"},
      // A password never shows: the text goes to logs.
      {"s://u:hunter2@h:8x/", R"(parse "s://u:xxxxx@h:8x/": invalid port ":8x" after host)"},
      {"s://u:a:b@c@h/%4", R"(parse "s://u:xxxxx@h/%4": invalid URL escape "%4")"},
      {"s://u@h:8x/", R"(parse "s://u@h:8x/": invalid port ":8x" after host)"},
      {"s://h/a:b@c/%4", R"(parse "s://h/a:b@c/%4": invalid URL escape "%4")"},
  };
  // The mask runs from the first ':' to the last '@' before the path, so "u:a:b@c@h" shows as
  // "u:xxxxx@h"; an '@' inside the path masks nothing.
  for (const auto& c : cases) {
    auto p = ScanURL(c.raw, {});
    ASSERT_FALSE(p) << c.raw;
    EXPECT_EQ(p.error().Message(), c.error);
  }
}

// Each rule against the plain default, on an address where it makes the difference.
TEST(ScanURL, EachRuleChangesOnlyItsOwnCase) {
  const URLRules plain;

  // By default the first two slashes open an empty authority, leaving "/x"; under the rule the
  // whole text is the path.
  auto triple = ScanURL("///x", plain);
  ASSERT_TRUE(triple);
  EXPECT_EQ(triple->raw_path, "/x");
  triple = ScanURL("///x", {.triple_slash_is_path = true});
  ASSERT_TRUE(triple);
  EXPECT_EQ(triple->raw_path, "///x");
  triple = ScanURL("s:///x", {.triple_slash_is_path = true});  // with a scheme: an authority
  ASSERT_TRUE(triple);
  EXPECT_EQ(triple->raw_path, "/x");

  EXPECT_FALSE(ScanURL("s://\xc3\xbc@h/", plain));
  EXPECT_TRUE(ScanURL("s://\xc3\xbc@h/", {.userinfo_bytes = kUserinfoBytes | kNonASCII}));

  EXPECT_TRUE(ScanURL("s://a%zz@h/", plain));
  auto escapes = ScanURL("s://a%zz@h/", {.check_userinfo_escapes = true});
  ASSERT_FALSE(escapes);
  EXPECT_EQ(escapes.error().Message(), R"(parse "s://a%zz@h/": invalid URL escape "%zz")");

  // Ending the literal at the first ']' gives "[a]" and leaves "b]:80" as a bad port; ending it at
  // the last gives "[a]b]" and port 80.
  auto first = ScanURL("s://[a]b]:80/", plain);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), R"(parse "s://[a]b]:80/": invalid port "b]:80" after host)");
  auto last = ScanURL("s://[a]b]:80/", {.literal_ends_at_last_bracket = true});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->host, "[a]b]:80");

  EXPECT_TRUE(ScanURL("s://a<b/", plain));
  EXPECT_TRUE(ScanURL("s://a<b/", {.host_bytes = encoding::ByteSet("ab<")}));
  auto host = ScanURL("s://a<b/", {.host_bytes = encoding::ByteSet("ab")});
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().Message(), R"(parse "s://a<b/": invalid character "<" in host name)");

  auto shown = ScanURL("s://h:x/?token=t0k#f", plain);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().Message(),
            R"(parse "s://h:x/?token=t0k#f": invalid port ":x" after host)");
  // The fragment goes along with the query: the shown address stops before the '?'.
  auto hidden = ScanURL("s://h:x/?token=t0k#f", {.hide_query_in_errors = true});
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().Message(), R"(parse "s://h:x/": invalid port ":x" after host)");

  auto unprintable = ScanURL("s://h:\xc2\xa0/", plain);
  ASSERT_FALSE(unprintable);
  EXPECT_EQ(unprintable.error().Message(),
            R"(parse "s://h:\u00a0/": invalid port ":\u00a0" after host)");
  // The bytes C2 A0 are U+00A0, escaped above but kept as they are here, so this expected text is
  // an ordinary literal.
  auto c1 = ScanURL("s://h:\xc2\xa0/", {.quote = encoding::QuoteRule::C1ControlsOnly});
  ASSERT_FALSE(c1);
  EXPECT_EQ(c1.error().Message(),
            "parse \"s://h:\xc2\xa0/\": invalid port \":\xc2\xa0\" after host");
}

}  // namespace
}  // namespace kelpo::platform::net
