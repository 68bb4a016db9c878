// A minimal blocking HTTP/1.1 client for tests of servers built on this package: raw
// requests over one loopback connection, answers parsed with their status, headers and body.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/net/headers.h"

namespace kelpo::platform::http::testing {

struct Response {
  int status = 0;
  net::Headers headers;
  std::string body;
  bool keep_alive = true;
  std::string Header(std::string_view name) const { return headers.Get(name); }
};

// One connection to 127.0.0.1:port.
class Client {
 public:
  explicit Client(uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const;
  // Sends raw bytes (a whole request, part of one, or several).
  Status Send(std::string_view bytes);
  // Reads one answer; HEAD answers are read without a body when head is true.
  Result<Response> Read(bool head = false,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads only the status line and headers of the next answer (for streams: then ReadSome).
  Result<Response> ReadHeader(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next piece of a streamed body: one chunk's bytes ("" after the last chunk), or what
  // arrives of a body without framing.
  Result<std::string> ReadSome(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closed the connection (reads EOF within timeout).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Close();
  // Ends the sending side only (the peer reads end-of-stream).
  void ShutdownWrite();

  // Convenience: one request with the given method, target, extra header lines
  // ("Name: value\r\n" each) and body; adds Host and Content-Length.
  Result<Response> Do(std::string_view method, std::string_view target,
                      std::string_view headers = {}, std::string_view body = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
Result<Response> Fetch(uint16_t port, std::string_view method, std::string_view target,
                       std::string_view headers = {}, std::string_view body = {});

}  // namespace kelpo::platform::http::testing
