/*
 * Checks how StdCopy splits framed container output, using a reader that controls how the bytes
 * arrive and a writer that keeps each write apart. Joined text would hide a frame written in two
 * parts, so the table compares lists of writes. The global allocation operators are replaced for
 * the whole test program, and largestAllocation switches recording on around one call to find the
 * biggest block requested. That lets the tests for oversized frames check memory use as well as
 * the copied bytes.
 */
#include "docker/stdcopy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

// The largest single allocation while tracking is on: what a frame header announces must not
// decide how much memory the copy takes.
namespace {
// Off by default, so allocations made by the test framework and by test setup do not count.
std::atomic<bool> g_tracking{false};
std::atomic<std::size_t> g_largest{0};

void* allocate(std::size_t n) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    // A failed exchange reloads seen with the current maximum, so the loop ends once another
    // thread has recorded something at least as large.
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null, which would look like exhaustion here, while operator new must
  // return a non-null pointer even for a zero-size request; hence at least one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Each form replaced here, array and sized included, goes through malloc and free, so blocks are
// released by the allocator that produced them.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kelpo::docker {
namespace {

// The largest allocation made while f runs.
template <class F>
std::size_t largestAllocation(F&& f) {
  // Reset first, so an earlier measurement cannot carry over. The result is the largest single
  // request, not the total, and includes what the recording writers allocate during f.
  g_largest = 0;
  g_tracking = true;
  f();
  g_tracking = false;
  return g_largest;
}

// Builds one frame: stream byte, three reserved bytes, then the payload length with its highest
// byte first. A payload of 100000 bytes (0x0186A0) gives the length bytes 00 01 86 A0.
std::string frame(unsigned char stream, const std::string& payload, unsigned char reserved = 0) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  h[1] = h[2] = h[3] = static_cast<char>(reserved);
  const auto n = static_cast<uint32_t>(payload.size());
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + payload;
}

// Hands out the source in pieces of at most `chunk` bytes, then the end or an error.
class ChunkReader final : public Reader {
 public:
  // The chunk must be above zero, because StdCopy takes a read of 0 bytes as the end of the
  // source.
  ChunkReader(std::string data, std::size_t chunk, std::optional<Error> fail_at_end = {})
      : data_(std::move(data)), chunk_(chunk), fail_(std::move(fail_at_end)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    ++reads;
    if (pos_ == data_.size()) {
      if (fail_) return std::unexpected(*fail_);
      return 0;
    }
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  std::optional<Error> fail_;
};

// Records each write; can fail or accept fewer bytes than given.
class RecordingWriter final : public Writer {
 public:
  enum class Mode { Ok, Fail, Short };
  explicit RecordingWriter(Mode mode = Mode::Ok) : mode_(mode) {}
  // Fail records nothing. Short records the full data but reports one byte less; an empty write
  // still succeeds, since 0 of 0 bytes is not short.
  Result<std::size_t> Write(std::string_view data) override {
    if (mode_ == Mode::Fail) return std::unexpected(Error("disk full"));
    writes.emplace_back(data);
    if (mode_ == Mode::Short && !data.empty()) return data.size() - 1;
    return data.size();
  }
  std::string joined() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;

 private:
  Mode mode_;
};

struct Case {
  const char* name;
  std::string input;
  std::size_t chunk;
  int64_t count;                 // expected result when no error
  std::optional<Error> error;    // expected error
  // One element per write: a zero-length frame has to show up as an empty string of its own.
  std::vector<std::string> out;  // writes to the standard output destination
  std::vector<std::string> err;  // writes to the standard error destination
};

TEST(StdCopy, Table) {
  // Larger than StdCopy's 32777-byte starting buffer but below its 1 MiB limit for whole frames,
  // so the buffer must grow and the payload must still arrive in one write.
  const std::string big(100000, 'x');
  const std::vector<Case> cases = {
      {"empty source", "", 4096, 0, {}, {}, {}},
      {"stdout then stderr", frame(1, "hello") + frame(2, "err"), 4096, 8, {}, {"hello"}, {"err"}},
      {"one byte per read", frame(1, "hello") + frame(2, "err"), 1, 8, {}, {"hello"}, {"err"}},
      {"stdin frames go to stdout", frame(0, "in"), 4096, 2, {}, {"in"}, {}},
      {"large frame in one write", frame(1, big), 4096, 100000, {}, {big}, {}},
      {"large frame in small reads", frame(2, big) + frame(1, "z"), 7, 100001, {}, {"z"}, {big}},
      {"large frame behind a small one",
       frame(1, "a") + frame(1, big) + frame(2, "b"),
       65536,
       100002,
       {},
       {"a", big},
       {"b"}},
      {"reserved bytes ignored", frame(1, "abc", 0xff), 4096, 3, {}, {"abc"}, {}},
      {"zero-length frame", frame(1, "") + frame(1, "a"), 4096, 1, {}, {"", "a"}, {}},
      {"ends inside a header",
       frame(1, "hello") + frame(2, "err").substr(0, 4),
       4096,
       5,
       {},
       {"hello"},
       {}},
      {"ends inside a payload",
       frame(1, "hello") + frame(2, "error").substr(0, 10),
       3,
       5,
       {},
       {"hello"},
       {}},
      {"bad stream byte after good frames",
       frame(1, "hello") + frame(3, "x"),
       4096,
       0,
       ErrInvalidStdHeader,
       {"hello"},
       {}},
      {"bad stream byte first", frame(9, "x"), 1, 0, ErrInvalidStdHeader, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkReader src(c.input, c.chunk);
    RecordingWriter out, err;
    auto n = StdCopy(out, err, src);
    if (c.error) {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().Message(), c.error->Message());
    } else {
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      EXPECT_EQ(*n, c.count);
    }
    // Compared in the error rows too: frames ahead of a bad stream byte must already have been
    // written.
    EXPECT_EQ(out.writes, c.out);
    EXPECT_EQ(err.writes, c.err);
  }
}

TEST(StdCopy, ManyFramesInOneRead) {
  std::string input;
  std::string want;
  // Lengths cycle through 0 to 49, which gives 24500 payload bytes plus 8000 of headers. These
  // 32500 bytes fit the starting buffer, so the frames can be handled without a read between them.
  // Streams 1 and 2 alternate, so the shared writer also shows that order is kept.
  for (int i = 0; i < 1000; ++i) {
    std::string payload(static_cast<std::size_t>(i % 50), static_cast<char>('a' + i % 26));
    input += frame(static_cast<unsigned char>(1 + i % 2), payload);
    want += payload;
  }
  StringReader src(input);
  StringWriter both;  // standard output and standard error into one buffer, as the runner does
  auto n = StdCopy(both, both, src);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, static_cast<int64_t>(want.size()));
  EXPECT_EQ(both.str(), want);
}

TEST(StdCopy, ReadErrorIsReturned) {
  // The first read delivers the whole 13-byte frame; the error comes with the second, after the
  // payload was written.
  ChunkReader src(frame(1, "hello"), 4096, Error("connection reset"));
  RecordingWriter out, err;
  auto n = StdCopy(out, err, src);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Message(), "connection reset");
  EXPECT_EQ(out.joined(), "hello");  // what was written stays written
}

TEST(StdCopy, WriteFailures) {
  {
    StringReader src(frame(2, "boom"));
    // Only the standard error writer fails, so the error also proves where the stream 2 frame
    // went.
    RecordingWriter out, err(RecordingWriter::Mode::Fail);
    auto n = StdCopy(out, err, src);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().Message(), "disk full");
  }
  {
    StringReader src(frame(1, "boom") + frame(1, "more"));
    RecordingWriter out(RecordingWriter::Mode::Short), err;
    auto n = StdCopy(out, err, src);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), ErrShortWrite);
    EXPECT_EQ(out.writes.size(), 1u);  // nothing after the short write
  }
}

// A frame far larger than Docker writes goes through in pieces, with the same bytes, and the
// copy never holds the whole frame.
TEST(StdCopy, HugeFrameIsCopiedInPieces) {
  // 3145733 bytes, about three times the limit for whole frames; the 23-letter cycle makes lost or
  // reordered pieces visible.
  std::string big(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  const std::string input = frame(1, "a") + frame(1, big) + frame(2, "e");
  // With 7000-byte reads, the first one holds the 9-byte "a" frame, the next header and 6983
  // payload bytes, which form the first piece. With the larger chunk, StdCopy's own buffer limits
  // each read instead.
  for (std::size_t chunk : {std::size_t{7000}, std::size_t{1} << 22}) {
    SCOPED_TRACE(chunk);
    ChunkReader src(input, chunk);
    RecordingWriter out, err;
    Result<int64_t> n;
    const std::size_t largest = largestAllocation([&] { n = StdCopy(out, err, src); });
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(*n, static_cast<int64_t>(big.size() + 2));
    EXPECT_EQ(out.joined(), "a" + big);
    EXPECT_EQ(out.writes.front(), "a");
    EXPECT_EQ(err.writes, std::vector<std::string>{"e"});
    for (const auto& w : out.writes) EXPECT_LE(w.size(), std::size_t{1} << 20);
    // Below the frame's size, so a buffer holding the whole frame would fail here.
    EXPECT_LT(largest, std::size_t{2} << 20);
  }
}

// Nine bytes that announce a 4 GiB frame take no more than the working buffer; the one
// payload byte that came is passed on.
TEST(StdCopy, AnnouncedLengthIsNotAllocated) {
  // The explicit length of 8 keeps the zero bytes, at which a plain C string would end.
  const std::string input = std::string("\x01\0\0\0\xff\xff\xff\xff", 8) + "x";
  StringReader src(input);
  RecordingWriter out, err;
  Result<int64_t> n;
  const std::size_t largest = largestAllocation([&] { n = StdCopy(out, err, src); });
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(out.joined(), "x");
  EXPECT_LT(largest, std::size_t{2} << 20);
}

// Failures inside a frame copied in pieces are reported as for any frame.
TEST(StdCopy, HugeFrameFailures) {
  const std::string big(2 * 1024 * 1024, 'b');
  {
    // Cut to the header and 99992 payload bytes, so the error strikes in the middle of the
    // piecewise copy.
    ChunkReader src(frame(2, big).substr(0, 100000), 4096, Error("connection reset"));
    RecordingWriter out, err;
    auto n = StdCopy(out, err, src);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().Message(), "connection reset");
  }
  {
    StringReader src(frame(1, big));
    RecordingWriter out(RecordingWriter::Mode::Short), err;
    auto n = StdCopy(out, err, src);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), ErrShortWrite);
    EXPECT_EQ(out.writes.size(), 1u);
  }
}

}  // namespace
}  // namespace kelpo::docker
