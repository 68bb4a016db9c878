#include "docker/stdcopy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kelpo::docker {
namespace {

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
  std::vector<std::string> out;  // writes to the standard output destination
  std::vector<std::string> err;  // writes to the standard error destination
};

TEST(StdCopy, Table) {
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
    EXPECT_EQ(out.writes, c.out);
    EXPECT_EQ(err.writes, c.err);
  }
}

TEST(StdCopy, ManyFramesInOneRead) {
  std::string input;
  std::string want;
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

}  // namespace
}  // namespace kelpo::docker
