/*
 * Turns a refused request's answer into an Error, taking the Engine's own words when there are any
 * and the status line otherwise.
 */
#include "platform/docker/errors.h"

#include <nlohmann/json.hpp>

namespace kelpo::platform::docker {

namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Error EngineError(int status, const std::string& reason, const std::string& body) {
  std::string message = trim(body);
  if (!message.empty() && message.front() == '{') {
    // With exceptions turned off, text that only looks like JSON parses to a discarded value,
    // is_object is false, and the raw body stays the message.
    auto j = nlohmann::json::parse(message, nullptr, false);
    if (j.is_object() && j.contains("message") && j["message"].is_string()) {
      message = trim(j["message"].get<std::string>());
    }
  }
  if (message.empty()) {
    message = "Docker Engine answered " + std::to_string(status);
    if (!reason.empty()) message += " " + reason;
  }
  return Error(message, status == 404 ? ErrorKind::NotFound : ErrorKind::Other);
}

}  // namespace kelpo::platform::docker
