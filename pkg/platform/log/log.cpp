#include "platform/log/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kelpo::platform::log {
namespace {

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S%z %^%l%$ %v";

// Standard output behind one writer thread. Callers format their line on their own thread and
// append it to a shared buffer under a lock held only for the copy; the writer hands the
// buffer to standard output in order, soon after the first line arrives, so no caller waits
// for the console and no line is dropped. flush() writes what is buffered before it returns
// (at exit, and after every error line).
class AsyncStdoutSink final : public spdlog::sinks::sink {
 public:
  AsyncStdoutSink() : id_(next_id++), formatter_(std::make_unique<spdlog::pattern_formatter>()) {
    std::thread([this] { run(); }).detach();
  }

  void log(const spdlog::details::log_msg& msg) override {
    Local& local = localFormatter();
    local.buf.clear();
    local.formatter->format(msg, local.buf);
    std::unique_lock lock(mu_);
    // A writer that cannot keep up holds the callers back rather than drop their lines.
    if (pending_.size() >= kMaxPending) {
      wake_.notify_one();
      room_.wait(lock, [&] { return pending_.size() < kMaxPending; });
    }
    const bool was_empty = pending_.empty();
    pending_.append(local.buf.data(), local.buf.size());
    if (was_empty || pending_.size() >= kWriteNow) wake_.notify_one();
  }

  void flush() override {
    std::lock_guard out(write_mu_);
    drain();
  }

  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  }

  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(formatter_mu_);
    formatter_ = std::move(formatter);
    generation_++;
  }

 private:
  // Lines gathered before the writer is woken early; the most a caller may leave waiting.
  static constexpr std::size_t kWriteNow = 64 * 1024;
  static constexpr std::size_t kMaxPending = 8 * 1024 * 1024;
  // How long the writer lets lines gather after the first one (well under a second).
  static constexpr std::chrono::milliseconds kGather{5};

  struct Local {
    uint64_t sink = 0;
    uint64_t generation = 0;
    std::unique_ptr<spdlog::formatter> formatter;
    spdlog::memory_buf_t buf;
  };

  // The pattern formatter keeps per-call state (the cached second), so each thread formats
  // with a copy of its own.
  Local& localFormatter() {
    thread_local Local local;
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    if (local.sink != id_ || local.generation != generation || !local.formatter) {
      std::lock_guard lock(formatter_mu_);
      local.formatter = formatter_->clone();
      local.sink = id_;
      local.generation = generation_.load(std::memory_order_relaxed);
    }
    return local;
  }

  void run() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !pending_.empty(); });
        wake_.wait_for(lock, kGather, [&] { return pending_.size() >= kWriteNow; });
      }
      std::lock_guard out(write_mu_);
      drain();
    }
  }

  // Writes everything buffered; the caller holds write_mu_, which keeps the order of the
  // chunks between the writer thread and flush().
  void drain() {
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) return;
      writing_.swap(pending_);
      room_.notify_all();
    }
    std::fwrite(writing_.data(), 1, writing_.size(), stdout);
    std::fflush(stdout);
    writing_.clear();
    if (writing_.capacity() > kMaxPending) writing_.shrink_to_fit();
  }

  static inline std::atomic<uint64_t> next_id{1};

  const uint64_t id_;
  std::mutex formatter_mu_;
  std::unique_ptr<spdlog::formatter> formatter_;
  std::atomic<uint64_t> generation_{1};

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable room_;
  std::string pending_;

  std::mutex write_mu_;
  std::string writing_;
};

std::mutex logger_mu;
std::atomic<spdlog::logger*> current{nullptr};
std::atomic<Level> level{Level::Info};

spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warning:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    case Level::Off:
      return spdlog::level::off;
  }
  return spdlog::level::info;
}

// The standard output sink lives as long as the process: threads that are never joined may
// log until the very end, and lines still buffered at exit are written by the exit handler.
std::shared_ptr<AsyncStdoutSink>* stdoutSink() {
  static auto* sink = [] {
    auto* s = new std::shared_ptr<AsyncStdoutSink>(std::make_shared<AsyncStdoutSink>());
    std::atexit([] { (*stdoutSink())->flush(); });
    return s;
  }();
  return sink;
}

std::shared_ptr<spdlog::logger> Make(std::shared_ptr<spdlog::sinks::sink> sink) {
  const bool own = !sink;
  if (own) sink = *stdoutSink();
  auto l = std::make_shared<spdlog::logger>("kelpo", std::move(sink));
  l->set_pattern(kPattern);
  l->set_level(ToSpd(level.load()));
  // A caller's own sink sees each line at once; standard output is written within a few
  // milliseconds, and at once for an error.
  l->flush_on(own ? spdlog::level::err : spdlog::level::trace);
  return l;
}

// Loggers handed out stay alive for the life of the process: a caller may still hold one
// after it was replaced.
void install(std::shared_ptr<spdlog::logger> l) {
  static auto* keep = new std::vector<std::shared_ptr<spdlog::logger>>();
  keep->push_back(l);
  current.store(l.get(), std::memory_order_release);
}

}  // namespace

void SetLevel(Level l) {
  level = l;
  std::lock_guard lock(logger_mu);
  if (auto* lg = current.load()) lg->set_level(ToSpd(l));
}

void SetSink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto fresh = Make(std::move(sink));
  std::lock_guard lock(logger_mu);
  install(std::move(fresh));
}

spdlog::logger& Logger() {
  if (auto* lg = current.load(std::memory_order_acquire)) return *lg;
  std::lock_guard lock(logger_mu);
  if (auto* lg = current.load()) return *lg;
  install(Make(nullptr));
  return *current.load();
}

void Flush() {
  if (auto* lg = current.load(std::memory_order_acquire)) lg->flush();
  (*stdoutSink())->flush();
}

}  // namespace kelpo::platform::log
