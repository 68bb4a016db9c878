/*
 * Checks the address parser and writer against exact expected results. Accepted addresses are
 * parsed, compared field by field and written out again, so a change on either side shows up as a
 * different string. Refused addresses are compared by their whole error message, quoting included.
 * One test clears the scheme between parsing and writing, the step by which an SQLite address
 * becomes a file name. The tests share no state and need no database.
 */
#include "store/address.h"

#include <gtest/gtest.h>

namespace kelpo::store {
namespace {

TEST(StoreAddress, ParsesAndWritesBack) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* out;
  };
  // The two "my dir" rows differ only in how the space is written: both give the path "/my
  // dir/x.db", and both are written back with "%20".
  const Case cases[] = {
      {"sqlite3:///dir/file.sqlite", "sqlite3", "", "/dir/file.sqlite",
       "sqlite3:///dir/file.sqlite"},
      {"SQLite3:///d/f.db?_busy_timeout=9000", "sqlite3", "", "/d/f.db",
       "sqlite3:///d/f.db?_busy_timeout=9000"},
      {"POSTGRES://kelpo:pw@127.0.0.1:5432/kelpo?sslmode=disable", "postgres", "127.0.0.1:5432",
       "/kelpo", "postgres://kelpo:pw@127.0.0.1:5432/kelpo?sslmode=disable"},
      {"sqlite3:///my%20dir/x.db", "sqlite3", "", "/my dir/x.db", "sqlite3:///my%20dir/x.db"},
      {"sqlite3:///my dir/x.db", "sqlite3", "", "/my dir/x.db", "sqlite3:///my%20dir/x.db"},
      {"sqlite3:///a.db#frag", "sqlite3", "", "/a.db", "sqlite3:///a.db#frag"},
      {"mysql://h/db", "mysql", "h", "/db", "mysql://h/db"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.in);
    // ASSERT leaves the test at the first refused address, since the checks below read fields that
    // exist only after a successful parse.
    ASSERT_TRUE(a) << c.in << ": " << a.error().Message();
    EXPECT_EQ(a->Scheme, c.scheme) << c.in;
    EXPECT_EQ(a->Host, c.host) << c.in;
    EXPECT_EQ(a->Path, c.path) << c.in;
    EXPECT_EQ(a->String(), c.out) << c.in;
  }
}

TEST(StoreAddress, SchemeRemovedGivesTheDataSource) {
  auto a = ParseAddress("sqlite3:///dir/file.sqlite?_busy_timeout=9000");
  ASSERT_TRUE(a);
  // With scheme, user information and host all empty, no "//" is written either, so the path and
  // query remain.
  a->Scheme.clear();
  EXPECT_EQ(a->String(), "/dir/file.sqlite?_busy_timeout=9000");

  // No "/" follows the colon, so the rest lands in Opaque and Path plays no part.
  auto opaque = ParseAddress("sqlite3:relative.db");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->Opaque, "relative.db");
  opaque->Scheme.clear();
  EXPECT_EQ(opaque->String(), "relative.db");
}

TEST(StoreAddress, RejectsMalformedAddresses) {
  struct Case {
    const char* in;
    const char* error;
  };
  // The address is quoted in the message with control characters escaped: the newline in the last
  // row is expected as a backslash and an "n".
  const Case cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"sqlite3:///a%zz", "parse \"sqlite3:///a%zz\": invalid URL escape \"%zz\""},
      {"postgres://h:port/db", "parse \"postgres://h:port/db\": invalid port \":port\" after host"},
      {"sqlite3:///a\nb", "parse \"sqlite3:///a\\nb\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.in);
    ASSERT_FALSE(a) << c.in;
    EXPECT_EQ(a.error().Message(), c.error);
  }
}

// The datastore's own rules, where the HTTP client reads the same text otherwise
// (platform/httpclient/url_test.cpp holds the other side).
TEST(StoreAddress, KeepsItsStricterRules) {
  auto triple = ParseAddress("///x");  // an empty authority, then the path
  ASSERT_TRUE(triple);
  EXPECT_EQ(triple->Host, "");
  EXPECT_EQ(triple->Path, "/x");
  auto bracket = ParseAddress("postgres://[a]b]:80/db");  // the literal runs to the last ']'
  ASSERT_TRUE(bracket) << bracket.error().Message();
  EXPECT_EQ(bracket->Host, "[a]b]:80");
  auto host = ParseAddress("postgres://a{b/db");  // host bytes are not checked
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Host, "a{b");
  // In the second row the password itself holds the bad escape: the quoted address shows "xxxxx"
  // in its place, and only the fragment "%zz" is repeated as the reason.
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"postgres://\xc3\xbc@h/db", "parse \"postgres://\xc3\xbc@h/db\": net/url: invalid userinfo"},
      {"postgres://u:p%zz@h/db", R"(parse "postgres://u:xxxxx@h/db": invalid URL escape "%zz")"},
      {"postgres://h:x/db?sslmode=disable",
       R"(parse "postgres://h:x/db?sslmode=disable": invalid port ":x" after host)"},
      {"postgres://h:\xc2\xa0/db",
       "parse \"postgres://h:\xc2\xa0/db\": invalid port \":\xc2\xa0\" after host"},
      {"postgres://h:\xc2\x85/db",
       R"(parse "postgres://h:\u0085/db": invalid port ":\u0085" after host)"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.in);
    ASSERT_FALSE(a) << c.in;
    EXPECT_EQ(a.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace kelpo::store
