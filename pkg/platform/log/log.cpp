#include "platform/log/log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <mutex>

namespace kelpo::platform::log {
namespace {

std::mutex logger_mu;
std::shared_ptr<spdlog::logger> logger;
std::atomic<Level> level{Level::Info};

spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warning: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

std::shared_ptr<spdlog::logger> Make(std::shared_ptr<spdlog::sinks::sink> sink) {
  if (!sink) sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto l = std::make_shared<spdlog::logger>("kelpo", std::move(sink));
  l->set_pattern("%Y-%m-%dT%H:%M:%S%z %^%l%$ %v");
  l->set_level(ToSpd(level.load()));
  l->flush_on(spdlog::level::trace);
  return l;
}

}  // namespace

void SetLevel(Level l) {
  level = l;
  std::lock_guard lock(logger_mu);
  if (logger) logger->set_level(ToSpd(l));
}

void SetSink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto fresh = Make(std::move(sink));
  std::lock_guard lock(logger_mu);
  logger = std::move(fresh);
}

spdlog::logger& Logger() {
  std::lock_guard lock(logger_mu);
  if (!logger) logger = Make(nullptr);
  // The logger object a caller gets stays alive: replaced loggers are kept by a short list.
  static std::vector<std::shared_ptr<spdlog::logger>> keep;
  if (keep.empty() || keep.back() != logger) keep.push_back(logger);
  return *logger;
}

}  // namespace kelpo::platform::log
