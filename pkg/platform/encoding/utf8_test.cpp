/*
 * Checks the UTF-8 functions on well-formed text of each length from one to four bytes and on the
 * ways a sequence can be malformed. The decoding table holds the expected result of both rules
 * side by side, so a row shows where Strict and Lenient part. Writing is checked by reading the
 * bytes back with DecodeRune, except for a surrogate, whose bytes are compared directly.
 */
#include "platform/encoding/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kelpo::platform::encoding {
namespace {

TEST(UTF8, Validity) {
  // The rows come in pairs around a limit: F4 8F BF BF is U+10FFFF and passes, F4 90 80 80 is one
  // above and fails.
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
  // Four characters in eight bytes, of lengths one, two, four and one, so a cut made by bytes
  // would give other results.
  const std::string text = "a" + e + smile + "b";
  EXPECT_EQ(UTF8Length(text), 4u);
  EXPECT_EQ(UTF8Prefix(text, 0), "");
  EXPECT_EQ(UTF8Prefix(text, 1), "a");
  EXPECT_EQ(UTF8Prefix(text, 2), "a" + e);
  EXPECT_EQ(UTF8Prefix(text, 3), "a" + e + smile);
  EXPECT_EQ(UTF8Prefix(text, 4), text);
  // A limit beyond the text's length returns the whole text.
  EXPECT_EQ(UTF8Prefix(text, 100), text);

  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += e;
  const auto cut = UTF8Prefix(long_text, 512);
  // 512 characters of two bytes each: the limit counts characters, not bytes.
  EXPECT_EQ(cut.size(), 1024u);
  EXPECT_EQ(UTF8Length(cut), 512u);
  EXPECT_TRUE(ValidUTF8(cut));
}

TEST(UTF8, DecodesOneCharacterByEitherRule) {
  struct Case {
    const char* name;
    std::string text;
    char32_t strict;  // kReplacementChar with size 1 when malformed
    std::size_t strict_size;
    char32_t lenient;
    std::size_t lenient_size;
  } cases[] = {
      {"ASCII", "a", 'a', 1, 'a', 1},
      {"NUL", std::string("\0", 1), 0, 1, 0, 1},
      {"two bytes", "\xc3\xa9", 0xE9, 2, 0xE9, 2},
      {"three bytes", "\xe2\x82\xac", 0x20AC, 3, 0x20AC, 3},
      {"four bytes", "\xf0\x9f\x98\x80", 0x1F600, 4, 0x1F600, 4},
      {"only the first character", "\xc3\xa9z", 0xE9, 2, 0xE9, 2},
      {"U+FFFD itself", "\xef\xbf\xbd", 0xFFFD, 3, 0xFFFD, 3},
      {"largest", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4, 0x10FFFF, 4},
      // Only the strict rule refuses these.
      {"overlong slash", "\xc0\xaf", kReplacementChar, 1, 0x2F, 2},
      {"overlong three", "\xe0\x80\xaf", kReplacementChar, 1, 0x2F, 3},
      {"surrogate", "\xed\xa0\x80", kReplacementChar, 1, 0xD800, 3},
      {"above U+10FFFF", "\xf4\x90\x80\x80", kReplacementChar, 1, 0x110000, 4},
      // Both refuse these.
      {"stray continuation", "\x80", kReplacementChar, 1, kReplacementChar, 1},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", kReplacementChar, 1, kReplacementChar, 1},
      {"lead 0xff", "\xff", kReplacementChar, 1, kReplacementChar, 1},
      {"cut short", "\xe2\x82", kReplacementChar, 1, kReplacementChar, 1},
      {"not continued", "\xc3(", kReplacementChar, 1, kReplacementChar, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Rune strict = DecodeRune(c.text, 0);
    EXPECT_EQ(strict.value, c.strict);
    EXPECT_EQ(strict.size, c.strict_size);
    // The value alone cannot tell success from failure: U+FFFD itself decodes to kReplacementChar
    // with size 3 and is valid, while a malformed byte gives the same value with size 1.
    EXPECT_EQ(strict.valid, c.strict_size > 1 || c.strict != kReplacementChar);
    const Rune lenient = DecodeRune(c.text, 0, RuneRule::Lenient);
    EXPECT_EQ(lenient.value, c.lenient);
    EXPECT_EQ(lenient.size, c.lenient_size);
    EXPECT_EQ(lenient.valid, c.lenient_size > 1 || c.lenient != kReplacementChar);
  }
  // An offset reads from there; the bytes before it do not count.
  const std::string text = "a\xc3\xa9";
  EXPECT_EQ(DecodeRune(text, 1).value, 0xE9u);
  // Offset 2 lands on 0xA9, a continuation byte, which cannot start a character.
  EXPECT_EQ(DecodeRune(text, 2).valid, false);
}

TEST(UTF8, AppendsEveryLengthAndReadsBack) {
  // The values lie on both sides of each change of length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
  // and 0x10000, along with the lowest and highest code points.
  for (char32_t r : {char32_t(0), char32_t('a'), char32_t(0x7F), char32_t(0x80), char32_t(0x7FF),
                     char32_t(0x800), char32_t(0xFFFD), char32_t(0xFFFF), char32_t(0x10000),
                     char32_t(0x10FFFF)}) {
    // The leading "x" shows that AppendRune adds to the string and does not replace it; this is
    // why decoding starts at 1 and the size leaves one byte out.
    std::string out = "x";
    AppendRune(out, r);
    const Rune back = DecodeRune(out, 1);
    EXPECT_TRUE(back.valid) << std::hex << uint32_t(r);
    EXPECT_EQ(back.value, r);
    EXPECT_EQ(back.size, out.size() - 1);
  }
  // A surrogate cannot join the loop above, because DecodeRune's default rule would refuse to read
  // it back.
  std::string surrogate;
  AppendRune(surrogate, 0xD800);
  EXPECT_EQ(surrogate, "\xed\xa0\x80");
}

}  // namespace
}  // namespace kelpo::platform::encoding
