/*
 * Turns an event's id, name and data into server-sent event text and sends it. Both senders encode
 * the whole event first and pass it on in a single write, one to a deferred stream, the other to a
 * handler's context.
 */
#include "platform/http/sse.h"

#include "platform/http/context.h"
#include "platform/http/stream.h"

namespace kelpo::platform::http {

namespace {

void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string EncodeEvent(std::string_view id, std::string_view name, std::string_view data) {
  std::string out;
  // The fixed text takes at most 21 bytes, so 24 covers it; each escaped character adds one more
  // byte and may grow the string.
  out.reserve(data.size() + name.size() + id.size() + 24);
  if (!id.empty()) {
    out += "id: ";
    appendEscaped(out, id);
    out += '\n';
  }
  if (!name.empty()) {
    out += "event: ";
    appendEscaped(out, name);
    out += '\n';
  }
  out += "data: ";
  appendEscaped(out, data);
  out += "\n\n";
  return out;
}

Status WriteEvent(Stream& stream, std::string_view id, std::string_view name,
                  std::string_view data) {
  return stream.Write(EncodeEvent(id, name, data));
}

Status WriteEvent(Context& c, std::string_view id, std::string_view name, std::string_view data) {
  // A failed write returns its own error and skips the flush.
  if (auto st = c.Write(EncodeEvent(id, name, data)); !st) return st;
  return c.Flush();
}

}  // namespace kelpo::platform::http
