/*
 * Drives the in-memory readers and the string writer through their whole life: partial reads, the
 * end of the data, empty input and handing over the result.
 */
#include "platform/io/io.h"

#include <gtest/gtest.h>

#include <string>

namespace kelpo::platform::io {
namespace {

// Both in-memory readers: pieces of the buffer's size, the rest, then the end, again and again.
template <class R>
void expectReadsInPieces(R& r) {
  // With 3 bytes of room, "hello" comes as 3 bytes, then 2, then 0 on each further call.
  char buf[3];
  auto n = r.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hel");
  n = r.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "lo");
  EXPECT_EQ(*r.Read(buf), 0u);
  EXPECT_EQ(*r.Read(buf), 0u);
}

TEST(StringReaderTest, ReadsInPieces) {
  StringReader r("hello");
  expectReadsInPieces(r);
}

TEST(ViewReaderTest, ReadsInPiecesWhatItDoesNotOwn) {
  const std::string text = "hello";
  ViewReader r(text);
  expectReadsInPieces(r);
  ViewReader empty("");
  char buf[1];
  EXPECT_EQ(*empty.Read(buf), 0u);
}

TEST(StringWriterTest, CollectsEveryWriteAndHandsItOver) {
  StringWriter w;
  ASSERT_EQ(*w.Write("ab"), 2u);
  ASSERT_EQ(*w.Write(""), 0u);
  ASSERT_EQ(*w.Write("cde"), 3u);
  EXPECT_EQ(w.str(), "abcde");
  // Take() moves the text out and leaves the writer empty, as the next line checks.
  EXPECT_EQ(w.Take(), "abcde");
  EXPECT_EQ(w.str(), "");
}

}  // namespace
}  // namespace kelpo::platform::io
