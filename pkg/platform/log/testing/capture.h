// A log sink for tests that keeps every line it is given, with its level.
//
// The sink owns what it keeps: a thread may still write a line after the test has moved on
// (a request's log line is written when its exchange ends, after the client has its answer),
// and the logger it was installed in lives on, so nothing it writes to may belong to the test.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.h"

namespace kelpo::platform::log::testing {

class Capture : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;  // the message alone, without time or level
  };

  // A capture installed as the process's sink; log::SetSink(nullptr) gives standard output back.
  static std::shared_ptr<Capture> Install() {
    auto sink = std::make_shared<Capture>();
    SetSink(sink);
    return sink;
  }

  std::vector<Line> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // True when a line of this level reads exactly text.
  bool Has(spdlog::level::level_enum level, const std::string& text) {
    for (const auto& l : Lines()) {
      if (l.level == level && l.text == text) return true;
    }
    return false;
  }
  // True when some line contains needle.
  bool Contains(const std::string& needle) {
    for (const auto& l : Lines()) {
      if (l.text.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Every message, one a line.
  std::string All() {
    std::string out;
    for (const auto& l : Lines()) out += l.text + "\n";
    return out;
  }
  // Every line as the logger formats it (time and level first).
  std::string Formatted() {
    std::lock_guard lock(mutex_);
    return formatted_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    formatted_.append(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
  std::string formatted_;
};

}  // namespace kelpo::platform::log::testing
