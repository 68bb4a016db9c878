#include "platform/encoding/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kelpo::platform::encoding {
namespace {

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
    ASSERT_TRUE(back) << c.text << ": " << back.error().Message();
    EXPECT_EQ(*back, c.bytes);
  }
}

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

}  // namespace
}  // namespace kelpo::platform::encoding
