#include "platform/encoding/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kelpo::platform::encoding {
namespace {

TEST(UTF8, Validity) {
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "label", true},
      {"two bytes", "\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"largest", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation", "\x80", false},
      {"byte FF", "\xff", false},
      {"cut sequence", "\xe2\x82", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three", "\xe0\x80\xaf", false},
      {"overlong four", "\xf0\x80\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"F5", "\xf5\x80\x80\x80", false},
      {"bad third byte", "\xe2\x82x", false},
      {"NUL is a character", std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidUTF8(c.text), c.valid);
  }
}

TEST(UTF8, CountsAndCutsByCharacters) {
  const std::string e = "\xc3\xa9";              // é, two bytes
  const std::string smile = "\xf0\x9f\x98\x80";  // four bytes
  const std::string text = "a" + e + smile + "b";
  EXPECT_EQ(UTF8Length(text), 4u);
  EXPECT_EQ(UTF8Prefix(text, 0), "");
  EXPECT_EQ(UTF8Prefix(text, 1), "a");
  EXPECT_EQ(UTF8Prefix(text, 2), "a" + e);
  EXPECT_EQ(UTF8Prefix(text, 3), "a" + e + smile);
  EXPECT_EQ(UTF8Prefix(text, 4), text);
  EXPECT_EQ(UTF8Prefix(text, 100), text);

  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += e;
  const auto cut = UTF8Prefix(long_text, 512);
  EXPECT_EQ(cut.size(), 1024u);
  EXPECT_EQ(UTF8Length(cut), 512u);
  EXPECT_TRUE(ValidUTF8(cut));
}

}  // namespace
}  // namespace kelpo::platform::encoding
