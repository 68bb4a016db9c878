// Long-lived answers. A handler that cannot answer at once defers: it takes a Stream, keeps
// it (in a subscriber, a waiter, a timer) and returns, freeing its thread. Whoever
// holds the Stream later writes chunks or a whole answer and closes it. Writes are queued on
// the connection's strand and never block the caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/request.h"
#include "platform/sync/close_signal.h"

namespace kelpo::platform::http {

namespace detail {
struct Exchange;
}

// Fires once, when the peer's connection closes before the answer is complete (or the
// server stops). Callbacks run on the thread that notices (an I/O thread): keep them short
// and never block in them; hand heavier work to Stream::Post or a thread of your own.
using CloseSignal = platform::sync::CloseSignal;

// The deferred answer of one request. Thread-safe: any thread may call any member.
//
// Status and headers may change until the head goes out (with the first byte of the body, or
// at Write("")); later changes are ignored. Write sends its bytes at once as one chunk
// (chunked transfer on HTTP/1.1, a close-delimited body on HTTP/1.0). The whole-answer members
// (JSON, Text, Data, Finish) send a complete answer with a content length and end the stream;
// they do nothing once a chunk was written.
//
// The stream ends when its holder calls Close (or a whole-answer member), when the client
// goes away, when the server stops, or when the client falls more than the server's stream
// backlog behind (a whole answer is never cut for its size). Dropping the last reference to
// an open stream closes it.
class Stream {
 public:
  explicit Stream(std::shared_ptr<detail::Exchange> exchange);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The request line, host and peer address. Its header fields, body and form values are
  // released once the chain has returned: read them in the handler.
  const Request& Req() const;

  void SetStatus(int code);
  void SetHeader(std::string name, std::string value);
  void AddHeader(std::string name, std::string value);

  // Queues bytes for the client; with no bytes it sends the status and headers now (an
  // event stream's client then knows it is connected). Fails once the stream has ended.
  Status Write(std::string_view bytes);
  // Ends the answer normally (the connection may carry further requests).
  void Close();

  void JSON(int code, const nlohmann::json& value);
  void Text(int code, std::string_view text);
  void Data(int code, std::string_view content_type, std::string_view bytes);
  // A status with an empty body.
  void Finish(int code);

  // Runs fn once when the stream ends for any reason (at once when it already has). Runs on
  // the thread that ends it: keep it short.
  void OnClose(std::function<void()> fn);
  // Runs fn once the answer is over: with true when its last byte has been handed to the
  // client's connection, with false when the connection closed before (the client cannot have
  // all of it). At once when that is known already; otherwise on a server thread: keep it short.
  void OnWritten(std::function<void(bool whole)> fn);
  bool Closed() const;
  // The client-gone notice of the request.
  std::shared_ptr<CloseSignal> CloseNotify() const;

  // Runs fn on one of the server's threads, where blocking is allowed. False when the
  // server is stopping (fn is then not run).
  bool Post(std::function<void()> fn) const;

  // Bytes handed to the connection and not yet written to the socket.
  size_t Backlog() const;

 private:
  std::shared_ptr<detail::Exchange> ex_;
};

}  // namespace kelpo::platform::http
