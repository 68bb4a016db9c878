#include "platform/io/io.h"

#include <gtest/gtest.h>

#include <string>

namespace kelpo::platform::io {
namespace {

TEST(StringReaderTest, ReadsInPieces) {
  StringReader r("hello");
  char buf[3];
  auto n = r.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hel");
  n = r.Read(buf);
  EXPECT_EQ(std::string(buf, *n), "lo");
  EXPECT_EQ(*r.Read(buf), 0u);
}

TEST(StringWriterTest, CollectsEveryWriteAndHandsItOver) {
  StringWriter w;
  ASSERT_EQ(*w.Write("ab"), 2u);
  ASSERT_EQ(*w.Write(""), 0u);
  ASSERT_EQ(*w.Write("cde"), 3u);
  EXPECT_EQ(w.str(), "abcde");
  EXPECT_EQ(w.Take(), "abcde");
  EXPECT_EQ(w.str(), "");
}

}  // namespace
}  // namespace kelpo::platform::io
