/*
 * Checks Base64Encode and Base64Decode against tables of known pairs, one test for each way the
 * options are combined. Good rows compare the decoded bytes, and in two tests the encoded text as
 * well. Bad rows compare the whole error message, so they fix the byte offset that each mode
 * reports. That offset differs between modes for the same text, so the rows of one table can't be
 * copied into another.
 */
#include "platform/encoding/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kelpo::platform::encoding {
namespace {

// The lengths run from 0 to 6 so that a last group of one, two and three bytes each occurs. The
// row 00 FF FE gives the 6-bit values 0, 15, 63 and 62, so "AP/+" covers both symbols of the
// standard alphabet; its length is passed explicitly because the literal starts with a NUL.
TEST(Base64, EncodesWithPaddingAndReadsBack) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text) << c.bytes;
    auto back = Base64Decode(c.text);
    // ASSERT leaves the test on failure, so the dereference below is reached only with a value.
    // The streamed text, and with it error(), is evaluated only when the check fails.
    ASSERT_TRUE(back) << c.text << ": " << back.error().Message();
    EXPECT_EQ(*back, c.bytes);
  }
}

// A length that is no multiple of four is reported before any bad byte: lengths 3, 5 and 9 expect
// 0, 4 and 8, the start of the incomplete group, even where a blank or line feed stands at 4. With
// a full length the first bad byte is named, and for "Zg==Zm9v" that is the first '=' at 2.
TEST(Base64, RefusesAnythingButStrictPaddedText) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"Zg=", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zm9v Zg==", "illegal base64 data at input byte 8"},
      {"Zm-v", "illegal base64 data at input byte 2"},
      {"Zg==Zm9v", "illegal base64 data at input byte 2"},
      {"Z=g=", "illegal base64 data at input byte 1"},
      {"Zm9v\nZg==", "illegal base64 data at input byte 8"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
}

// FB FF splits into the 6-bit values 62, 63 and 60, written "-_8" here and "+/8=" in the standard
// form, so one input shows both the alphabet and the missing padding.
TEST(Base64, URLAlphabetWithoutPadding) {
  const Base64Options url{.alphabet = Base64Alphabet::URL, .padding = false};
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},        {"f", "Zg"},         {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xfb\xef\xff", "--__"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes, url), c.text) << c.text;
    auto back = Base64Decode(c.text, url);
    ASSERT_TRUE(back) << c.text << ": " << back.error().Message();
    EXPECT_EQ(*back, c.bytes);
  }
  // Padding, when there is some, is dropped before reading.
  EXPECT_EQ(Base64Decode("-_8=", url).value_or("<error>"), "\xfb\xff");
  EXPECT_EQ(Base64Decode("Zg==", url).value_or("<error>"), "f");
  // The standard alphabet's own characters, a lone final character and padding inside fail.
  struct Bad {
    std::string text, error;
  } bad[] = {
      {"+/8", "illegal base64 data at input byte 0"},
      {"Zm+v", "illegal base64 data at input byte 2"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zg=v", "illegal base64 data at input byte 2"},
      {"Zm9v\nZg", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : bad) {
    auto r = Base64Decode(c.text, url);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
  // The standard form is unchanged by the existence of the other.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
}

// Breaks may fall between groups, inside one, after the padding or make up the whole text.
TEST(Base64, LineBreaksSkippedWhenAsked) {
  const Base64Options wrapped{.skip_line_breaks = true};
  struct Case {
    std::string text, bytes;
  } cases[] = {
      {"", ""},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\nYmFy\n", "foobar"},
      {"Zm9v\r\nZg==\n", "foof"},
      {"Z\nm\n9\nv", "foo"},
      {"Zm8=\n", "fo"},
      {"\n\r\n", ""},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text, wrapped);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(*r, c.bytes) << c.text;
  }
  // These offsets differ from the strict ones: "Zg=" gives 2, its last character, instead of 0;
  // "Zm9vY" gives 5, the length, instead of 4; "Zg==Zm9v" gives 4, the first byte after the
  // padding, instead of 2. In "Zm9v\nY" the line feed counts, which makes it 6.
  struct Bad {
    std::string text, error;
  } bad[] = {
      {"Zg=", "illegal base64 data at input byte 2"},
      {"Zm9vY", "illegal base64 data at input byte 5"},
      {"Zm9v\nY", "illegal base64 data at input byte 6"},
      {"Zm-v", "illegal base64 data at input byte 2"},
      {"Zg==Zm9v", "illegal base64 data at input byte 4"},
      {"Z=g=", "illegal base64 data at input byte 1"},
      {"Zm9v Zg==", "illegal base64 data at input byte 4"},
      {"Zm9v\tZg==", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : bad) {
    auto r = Base64Decode(c.text, wrapped);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
  // Without the option a line break is an illegal byte like any other.
  EXPECT_FALSE(Base64Decode("Zm9v\nYmFy"));
}

}  // namespace
}  // namespace kelpo::platform::encoding
