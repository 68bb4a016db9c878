#include "platform/encoding/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace kelpo::platform::encoding {
namespace {

TEST(Quote, EscapesLikeTheFixedTextsNeed) {
  EXPECT_EQ(Quote("a\"b\n"), R"("a\"b\n")");
  EXPECT_EQ(Quote("back\\slash\t\x01\x7f"), R"("back\\slash\t\x01\x7f")");
  EXPECT_EQ(Quote("h\xc3\xa9llo"), "\"h\xc3\xa9llo\"");  // printable beyond ASCII stays
  EXPECT_EQ(Quote("\xff"), R"("\xff")");                 // invalid byte
  EXPECT_EQ(Quote("\xc2\xa0"), R"("\u00a0")");           // no-break space is not printable
  EXPECT_EQ(Quote("\xf3\xa0\x80\x81"), R"("\U000e0001")");
}

TEST(Quote, TheDatastoresRuleEscapesOnlyC1Controls) {
  const auto rule = QuoteRule::C1ControlsOnly;
  EXPECT_EQ(Quote("mysql", rule), "\"mysql\"");
  EXPECT_EQ(Quote("a\"b\n", rule), "\"a\\\"b\\n\"");
  EXPECT_EQ(Quote("\x01\xff", rule), "\"\\x01\\xff\"");
  EXPECT_EQ(Quote("gr\xc3\xbc\xc3\x9f", rule), "\"gr\xc3\xbc\xc3\x9f\"");
}

// Where the two rules part: ASCII and malformed bytes are escaped alike; beyond ASCII the
// datastore's rule escapes only the C1 controls.
TEST(Quote, RulesDifferOnlyBeyondASCII) {
  struct Case {
    std::string in;
    std::string unprintable;  // QuoteRule::Unprintable
    std::string c1;           // QuoteRule::C1ControlsOnly
  } cases[] = {
      {"", R"("")", R"("")"},
      {"\a\b\f\v\r\t\\", R"("\a\b\f\v\r\t\\")", R"("\a\b\f\v\r\t\\")"},
      {std::string("\0\x1f", 2), R"("\x00\x1f")", R"("\x00\x1f")"},
      {"\x80", R"("\x80")", R"("\x80")"},                          // lone continuation byte
      {"\xc0\xaf", R"("\xc0\xaf")", R"("\xc0\xaf")"},              // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},  // a surrogate
      {"\xe2\x82", R"("\xe2\x82")", R"("\xe2\x82")"},              // cut short
      {"\xc2\x85", R"("\u0085")", R"("\u0085")"},                  // C1 next line
      {"\xc2\x9f", R"("\u009f")", R"("\u009f")"},
      {"\xc2\xa0", R"("\u00a0")", "\"\xc2\xa0\""},          // no-break space
      {"\xc2\xad", R"("\u00ad")", "\"\xc2\xad\""},          // soft hyphen
      {"\xe2\x80\xa8", R"("\u2028")", "\"\xe2\x80\xa8\""},  // line separator
      {"\xef\xbb\xbf", R"("\ufeff")", "\"\xef\xbb\xbf\""},  // byte-order mark
      {"\xee\x80\x80", R"("\ue000")", "\"\xee\x80\x80\""},  // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")", "\"\xf3\xa0\x80\x81\""},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\"",
       "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},  // printable everywhere
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.unprintable) << c.in;
    EXPECT_EQ(Quote(c.in, QuoteRule::Unprintable), c.unprintable) << c.in;
    EXPECT_EQ(Quote(c.in, QuoteRule::C1ControlsOnly), c.c1) << c.in;
  }
}

}  // namespace
}  // namespace kelpo::platform::encoding
