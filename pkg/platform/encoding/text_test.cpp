/*
 * Table-driven checks of the ASCII text helpers, weighted towards the edges of each rule: the
 * bytes just outside a letter or digit range, bytes above ASCII, odd lengths and embedded NULs.
 * Comparisons are run in both argument orders, and the hexadecimal functions are checked against
 * each other as well as against fixed texts. The tests share no state, so they can run in any
 * order.
 */
#include "platform/encoding/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelpo::platform::encoding {
namespace {

TEST(EqualFold, OnlyASCIILettersFold) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"CONTENT-TYPE", "content-type", true},
      {"access_token", "Access_Token", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"a", "a ", false},
      // Punctuation next to the letters does not fold: '@' is 'A' - 1, '[' is 'Z' + 1.
      {"@", "`", false},
      {"[", "{", false},
      // Bytes above ASCII compare as they are (Latin-1 'É' and 'é' stay different).
      {"\xc9", "\xe9", false},
      {"\xc3\x89", "\xc3\xa9", false},
      {"\xc3\xa9", "\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    // Swapped arguments must agree, which would show a fold applied to one side only.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
}

TEST(ToLower, LowersASCIILettersOnly) {
  EXPECT_EQ(ToLower(""), "");
  EXPECT_EQ(ToLower("Text/HTML; Charset=UTF-8"), "text/html; charset=utf-8");
  EXPECT_EQ(ToLower("@[`{"), "@[`{");
  // The UTF-8 and the Latin-1 bytes of É both stay; only the T between them changes.
  EXPECT_EQ(ToLower("\xc3\x89T\xc9"), "\xc3\x89t\xc9");
}

// The -1 rows include the neighbours of the accepted ranges: '/' and ':' around the digits, '@'
// and '`' just before the letters, 'G' and 'g' just after them.
TEST(Hex, DigitsBothWaysAndInBothCases) {
  struct Case {
    char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},  {'A', 10},
               {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1},  {':', -1},
               {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1}};
  for (const auto& c : cases) EXPECT_EQ(HexValue(c.c), c.value) << int(c.c);
  // HexValue must undo both tables: kHexUpper[10] is 'A', which reads back as 10.
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(HexValue(kHexUpper[v]), v);
    EXPECT_EQ(HexValue(kHexLower[v]), v);
  }
  // Comparing the whole text also fixes the table's length, which the loop over sixteen digits
  // would not notice.
  EXPECT_EQ(std::string(kHexUpper), "0123456789ABCDEF");
  EXPECT_EQ(std::string(kHexLower), "0123456789abcdef");
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {std::string("\x00", 1), "00"},
      {"\x01\xab\xff", "01abff"},
      {"kelpo", "6b656c706f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(c.bytes), c.text);
    EXPECT_EQ(HexDecode(c.text), c.bytes) << c.text;
  }
  // Upper case needs its own check, since HexEncode writes lower case only.
  EXPECT_EQ(HexDecode("01ABFF"), "\x01\xab\xff");
  // "0", "abc", " 00" and "00 " fail by their odd length; the others have an even length and fail
  // on a character that is no digit.
  for (std::string bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "+1"}) {
    EXPECT_EQ(HexDecode(bad), std::nullopt) << bad;
  }
}

TEST(ParseBool, TheSixSpellingsEachWay) {
  struct Case {
    std::string text;
    std::optional<bool> value;
  } cases[] = {
      {"1", true},
      {"t", true},
      {"T", true},
      {"TRUE", true},
      {"true", true},
      {"True", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"FALSE", false},
      {"false", false},
      {"False", false},
      {"", std::nullopt},
      {"tRUE", std::nullopt},
      {"yes", std::nullopt},
      {"on", std::nullopt},
      {"off", std::nullopt},
      {" true", std::nullopt},
      {"true ", std::nullopt},
      {"2", std::nullopt},
      {"01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBool(c.text), c.value) << '"' << c.text << '"';
}

TEST(SameSecret, EveryByteCountsAndNothingElse) {
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length, so "a\0b"s holds three bytes; built from a plain
  // literal, the string would end at the NUL and the byte after it would go untested.
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"", "", true},
      {"agent-secret", "agent-secret", true},
      {"a\0b"s, "a\0b"s, true},
      {"agent-secret", "Agent-secret", false},  // the first byte
      {"agent-secret", "agent-secreT", false},  // the last byte; no case folding
      {"agent-secret", "agent-secret2", false},
      {"agent-secret", "agent-secre", false},
      {"", "x", false},
      {"a\0b"s, "a\0c"s, false},  // past a NUL
      {"\x80"s, "\x00"s, false},  // only the high bit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameSecret(c.a, c.b), c.same) << '"' << c.a << "\" ~ \"" << c.b << '"';
    EXPECT_EQ(SameSecret(c.b, c.a), c.same) << '"' << c.b << "\" ~ \"" << c.a << '"';
  }
}

}  // namespace
}  // namespace kelpo::platform::encoding
