// The process-wide levelled logger (info, warning, error, plus debug), writing to standard
// output. Messages are fmt format strings: log::Info("listening on {}", addr).
//
// Standard output is written by a thread of its own: a caller only formats its line and
// appends it to a buffer, which reaches standard output in order within a few milliseconds
// (at once after an error line), so logging never makes requests wait for the console. Every
// line is kept: Flush() writes what is buffered, and so does the process's exit.
#pragma once

#include <spdlog/spdlog.h>

#include <string_view>

namespace kelpo::platform::log {

enum class Level { Debug, Info, Warning, Error, Off };

// Sets the lowest level written. The default is Info.
void SetLevel(Level level);

// Sends everything to a sink of the caller's choice (tests capture lines with this).
// Passing nullptr restores standard output.
void SetSink(std::shared_ptr<spdlog::sinks::sink> sink);

spdlog::logger& Logger();

// Writes every line logged so far before it returns.
void Flush();

template <class... Args>
void Debug(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  Logger().debug(fmt, std::forward<Args>(args)...);
}
template <class... Args>
void Info(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  Logger().info(fmt, std::forward<Args>(args)...);
}
template <class... Args>
void Warning(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  Logger().warn(fmt, std::forward<Args>(args)...);
}
template <class... Args>
void Error(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  Logger().error(fmt, std::forward<Args>(args)...);
}

}  // namespace kelpo::platform::log
