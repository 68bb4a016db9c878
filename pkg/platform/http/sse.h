// Server-sent events. One event is written as
//   "id: <id>\n"       only when the id is not empty
//   "event: <name>\n"  only when the name is not empty
//   "data: <data>\n\n"
// with every line feed inside the id, name and data written as the two characters '\' 'n'
// and every carriage return as '\' 'r', so an event always has exactly one data line.
// Each write sends the event at once (flushed per event).
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace kelpo::platform::http {

class Context;
class Stream;

inline constexpr std::string_view kContentEventStream = "text/event-stream";

std::string EncodeEvent(std::string_view id, std::string_view name, std::string_view data);

// Writes one event to a deferred stream; fails once the stream has ended.
Status WriteEvent(Stream& stream, std::string_view id, std::string_view name,
                  std::string_view data);
// Writes one event to the answer of a handler that streams on its own thread, and flushes.
Status WriteEvent(Context& c, std::string_view id, std::string_view name, std::string_view data);

}  // namespace kelpo::platform::http
