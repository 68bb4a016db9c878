#include "platform/encoding/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelpo::platform::encoding {
namespace {

// The same text under each escaping rule: the rules differ in the blank, the path characters
// and the dot segments, and agree on upper-case hex for everything else.
TEST(PercentEscape, EachPlaceKeepsItsOwnBytes) {
  struct Case {
    std::string in;
    std::string query;      // QueryEscape: forms and query values
    std::string path;       // PathEscape: a whole path (redirects, directory listings)
    std::string segment;    // PathSegmentEscape: one segment of a REST path
    std::string component;  // PercentEscape(kUnreserved): a name in a path or query
  } cases[] = {
      {"", "", "", "", ""},
      {"azAZ09-._~", "azAZ09-._~", "azAZ09-._~", "azAZ09-._~", "azAZ09-._~"},
      {"a b", "a+b", "a%20b", "a%20b", "a%20b"},
      {"a+b", "a%2Bb", "a+b", "a%2Bb", "a%2Bb"},
      {"a/b:c@d", "a%2Fb%3Ac%40d", "a/b:c@d", "a%2Fb%3Ac%40d", "a%2Fb%3Ac%40d"},
      {"!$&'()*,;=", "%21%24%26%27%28%29%2A%2C%3B%3D",
       "!$&'()*,;=", "%21%24%26%27%28%29%2A%2C%3B%3D", "%21%24%26%27%28%29%2A%2C%3B%3D"},
      {"?#%[]\"<>", "%3F%23%25%5B%5D%22%3C%3E", "%3F%23%25%5B%5D%22%3C%3E",
       "%3F%23%25%5B%5D%22%3C%3E", "%3F%23%25%5B%5D%22%3C%3E"},
      {".", ".", ".", "%2E", "."},
      {"..", "..", "..", "%2E%2E", ".."},
      {"...", "...", "...", "...", "..."},
      {"\x01\x7f\xc3\xa9\xff", "%01%7F%C3%A9%FF", "%01%7F%C3%A9%FF", "%01%7F%C3%A9%FF",
       "%01%7F%C3%A9%FF"},
      {std::string("a\0b", 3), "a%00b", "a%00b", "a%00b", "a%00b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(PathSegmentEscape(c.in), c.segment) << c.in;
    EXPECT_EQ(PercentEscape(c.in, kUnreserved), c.component) << c.in;
  }
  EXPECT_EQ(QueryEscape("a~b-c_d.e*f"), "a~b-c_d.e%2Af");
}

TEST(PercentEscape, PathSegmentsCannotEscapeTheirPlace) {
  EXPECT_EQ(PathSegmentEscape("a b/c?d#e"), "a%20b%2Fc%3Fd%23e");
  EXPECT_EQ(PathSegmentEscape(".."), "%2E%2E");
  EXPECT_EQ(PathSegmentEscape("."), "%2E");
  EXPECT_EQ(PathSegmentEscape(".kelpo.yml"), ".kelpo.yml");
}

TEST(PercentEscape, ACallersOwnSetAndBlankRule) {
  constexpr ByteSet kASCII = ByteSet::Range(0x00, 0x7F);
  EXPECT_EQ(PercentEscape("/caf\xc3\xa9 x?a=1", kASCII), "/caf%C3%A9 x?a=1");
  EXPECT_EQ(PercentEscape("a b", ByteSet("ab"), Plus::Space), "a+b");
  EXPECT_EQ(PercentEscape("a b", ByteSet("ab")), "a%20b");
  // A blank in the kept set stays a blank, whatever the blank rule.
  EXPECT_EQ(PercentEscape("a b", ByteSet("a b"), Plus::Space), "a b");
  EXPECT_TRUE(kUnreserved.HasAll("Az09-._~"));
  EXPECT_FALSE(kUnreserved.HasAll("a b"));
  EXPECT_FALSE(kUnreserved.Has('\xe9'));
  EXPECT_TRUE(ByteSet::Range(0x80, 0xFF).Has('\xff'));
}

// The three decoders the callers need: strict with '+' as a blank (query and form values),
// strict with '+' as itself (paths, hosts, fragments), and lenient (the SQLite options).
TEST(PercentDecode, StrictOrLenientWithPlusOrNot) {
  const std::string nul(1, '\0');
  const auto none = std::string::npos;
  struct Case {
    std::string in;
    std::optional<std::string> form;  // PercentDecode(Plus::Space); nullopt: fails
    std::optional<std::string> path;  // PercentDecode(Plus::Literal); nullopt: fails
    std::size_t bad;                  // FindBadEscape, and where both strict forms fail
    std::string lenient;              // PercentDecodeLenient(Plus::Space)
  } cases[] = {
      {"", "", "", none, ""},
      {"plain", "plain", "plain", none, "plain"},
      {"a+b%20c", "a b c", "a+b c", none, "a b c"},
      {"%2F%2f%41%e9", "//A\xe9", "//A\xe9", none, "//A\xe9"},
      {"%2B+", "+ ", "++", none, "+ "},
      {"%00", nul, nul, none, nul},
      {"a%zzb", std::nullopt, std::nullopt, 1, "a%zzb"},
      {"%4", std::nullopt, std::nullopt, 0, "%4"},
      {"ab%", std::nullopt, std::nullopt, 2, "ab%"},
      {"%%41", std::nullopt, std::nullopt, 0, "%A"},
      {"%41%g1+", std::nullopt, std::nullopt, 3, "A%g1 "},
  };
  for (const auto& c : cases) {
    auto form = PercentDecode(c.in, Plus::Space);
    auto path = PercentDecode(c.in, Plus::Literal);
    ASSERT_EQ(form.has_value(), c.form.has_value()) << c.in;
    ASSERT_EQ(path.has_value(), c.path.has_value()) << c.in;
    if (c.form) {
      EXPECT_EQ(*form, *c.form) << c.in;
      EXPECT_EQ(*path, *c.path) << c.in;
    } else {
      EXPECT_EQ(form.error(), c.bad) << c.in;
      EXPECT_EQ(path.error(), c.bad) << c.in;
    }
    EXPECT_EQ(FindBadEscape(c.in), c.bad) << c.in;
    EXPECT_EQ(PercentDecodeLenient(c.in, Plus::Space), c.lenient) << c.in;
  }
  EXPECT_EQ(PercentDecodeLenient("a+%zz%2B", Plus::Literal), "a+%zz+");
}

}  // namespace
}  // namespace kelpo::platform::encoding
