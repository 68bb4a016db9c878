// Byte stream interfaces shared by every component that moves bytes along: a container's log
// stream, the demultiplexer's output, a job log on its way into the datastore and back out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"

namespace kelpo::platform::io {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes (buf is never empty). Returns how many were read, 0 only at
  // the end of the stream, or an error.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes the bytes; returns how many were accepted (fewer means a short write) or an error.
  virtual Result<std::size_t> Write(std::string_view data) = 0;
};

// A reader that can be closed, also from another thread to end a Read in progress (which then
// reports the end or an error). Closing twice is harmless.
class ReadCloser : public Reader {
 public:
  virtual void Close() = 0;
};

namespace detail {
// The next piece of data from pos on into buf; pos moves past it.
inline std::size_t readPiece(std::string_view data, std::size_t& pos, std::span<char> buf) {
  const std::size_t n = std::min(buf.size(), data.size() - pos);
  std::memcpy(buf.data(), data.data() + pos, n);
  pos += n;
  return n;
}
}  // namespace detail

// Reads bytes held in memory; Close does nothing.
class StringReader final : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    return detail::readPiece(data_, pos_, buf);
  }
  void Close() override {}

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Reads bytes held in memory by someone else (a request body), without copying them first.
// The bytes must outlive the reader. Close does nothing.
class ViewReader final : public ReadCloser {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    return detail::readPiece(data_, pos_, buf);
  }
  void Close() override {}

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Appends everything written to a string (a job's whole log).
class StringWriter final : public Writer {
 public:
  StringWriter() = default;
  Result<std::size_t> Write(std::string_view data) override {
    out_.append(data);
    return data.size();
  }
  const std::string& str() const { return out_; }
  std::string Take() { return std::exchange(out_, {}); }

 private:
  std::string out_;
};

}  // namespace kelpo::platform::io
