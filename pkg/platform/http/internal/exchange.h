// Internal: the shared state of one request and its answer. The Context, a Stream and the
// connection each hold it; the answer part is guarded by mu because a Stream may be written
// from any thread.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/stream.h"

namespace kelpo::platform::http::detail {

class Connection;
class WorkerPool;

struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(Request req, std::shared_ptr<Connection> conn, std::weak_ptr<WorkerPool> pool,
           size_t backlog_limit);

  // --- request side, owned by the chain's thread ---
  Request request;
  std::chrono::steady_clock::time_point start;
  const std::vector<Handler>* chain = nullptr;
  int index = -1;
  std::string full_path;
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, std::any>> values;
  std::vector<Error> errors;
  // Answer headers; edit through the members below once deferred. Released once they were
  // sent and the chain has returned.
  net::Headers headers;
  std::shared_ptr<CloseSignal> gone = std::make_shared<CloseSignal>();
  std::weak_ptr<WorkerPool> pool;
  std::weak_ptr<Stream> stream;  // set by Context::Defer

  // --- answer side ---
  // Appends body bytes; flush sends what is buffered as a chunk.
  kelpo::Status Write(std::string_view bytes, bool flush);
  void SetStatus(int code);
  int Status() const;
  void SetHeader(std::string name, std::string value);
  void AddHeader(std::string name, std::string value);
  bool BodyStarted() const;
  // Whole answer with a content length, when nothing was sent yet (else ignored). The body is
  // taken over, not copied, when nothing was written before it.
  void Complete(int code, std::string_view content_type, std::string body);
  // Ends the answer: sends the rest (with a content length when nothing went out yet).
  void Finish();
  // The chain has returned. Unless deferred, ends the answer. Either way the chain's state is
  // released: the stored values, the path parameters, the request's header fields, body and
  // form values, and the answer's headers once the head has gone out (see Request::
  // ReleaseContent). The status, the recorded errors and the request line stay.
  void ChainDone();
  // Marks the answer as deferred; returns false when it already was.
  bool MarkDeferred();
  bool Deferred() const;
  bool Ended() const;
  void OnEnd(std::function<void()> fn);
  void OnAnswered(std::function<void()> fn);
  // Called by the connection when it closes (peer gone, write failure, server stop).
  void ConnectionClosed();
  // Called by the connection as bytes reach the socket.
  void Written(size_t n);
  std::atomic<size_t> backlog{0};
  // Blocks until at most limit bytes of the answer wait to reach the socket; false once the
  // connection has closed.
  bool WaitBacklog(size_t limit);
  // Runs fn once: with true when the answer's last byte has reached the socket, with false
  // when the connection closed before (at once when either has happened).
  void OnWritten(std::function<void(bool)> fn);
  // Called by the connection (on its executor, outside its lock) once the last byte of the
  // answer reached the socket.
  void AnswerWritten();

  bool keep_alive = true;  // what the request allows; answers may turn it off
  bool head = false;
  int version = 11;
  // The target's path does not decode, or the Host header is not one valid host: 400.
  bool bad_target = false;

 private:
  // Sends buffered bytes; last ends the answer. Requires mu held.
  void sendLocked(bool last);
  std::string headerBlockLocked(bool last, size_t content_length);
  void runEndLocked(std::unique_lock<std::mutex>& lock);
  // On the chain's thread, once it has returned.
  void releaseChainState();
  // The answer's headers, once they were sent and the chain can no longer read them.
  void releaseHeadersLocked();
  // Replaces every field of that name by one at the end. Requires mu held.
  void setHeaderLocked(std::string name, std::string value);

  // A leaf lock for WaitBacklog's wake-ups (taken under the connection's lock).
  std::mutex drain_mu_;
  std::condition_variable drain_cv_;
  std::atomic<int> draining_{0};
  std::atomic<bool> connection_closed_{false};

  mutable std::mutex mu_;
  // Keeps the connection alive while the answer is open; released when it ends.
  std::shared_ptr<Connection> conn_;
  size_t backlog_limit_;
  int status_ = 200;
  std::string buffer_;
  size_t head_length_ = 0;
  bool body_started_ = false;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool close_delimited_ = false;
  bool ended_ = false;   // no more bytes may be sent
  bool closed_ = false;  // the connection is gone
  bool deferred_ = false;
  bool chain_done_ = false;
  bool answered_ = false;
  // The backlog limit drops only streams: answers whose holder flushed them on purpose.
  bool streamed_ = false;
  // Whether the answer reached the socket whole: unknown (0), yes (1), no (2).
  int written_ = 0;
  std::vector<std::function<void(bool)>> on_written_;
  std::vector<std::function<void()>> on_end_;
  std::vector<std::function<void()>> on_answered_;
};

}  // namespace kelpo::platform::http::detail
