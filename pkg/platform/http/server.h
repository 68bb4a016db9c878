// The plain-HTTP/1.1 server: a few threads, each running an Asio io_context, accept
// connections and read requests (keep-alive, pipelining, chunked and content-length bodies).
// Each complete request runs the root handler on the thread that read it, once the read
// handler has returned; when handlers block, threads are added, so handlers may block. Every
// connection keeps a read outstanding, so a departed peer is seen at once (Context::CloseNotify).
// Slow clients hold no thread: bodies are read before the handler runs and answers are queued,
// never waited for. Before any handler: a request whose Host header is not one valid host (or
// whose target's path does not decode) is answered 400, and one whose path holds a NUL byte
// 404 "404 page not found". No answer header is ever written with CR, LF or NUL in its value
// (they go out as spaces) or with a name that is not a token (it is left out).
//
//   http::Server server(router.Handler());
//   if (auto st = server.Listen("127.0.0.1:0"); !st) ...;
//   server.Start();                 // or server.Serve() to block until failure or Stop
//   ... server.Port() ...
//   server.Stop();                  // closes everything and joins every thread
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/handler.h"

namespace kelpo::platform::http {

struct ServerOptions {
  // Threads (each with its io_context) that always run; when all threads of a context are
  // inside blocking handlers for a few milliseconds another one joins it, up to max_threads
  // in all, and leaves after ten idle seconds.
  // 0 picks one per processor, at least 2 and at most 64.
  size_t threads = 0;
  size_t max_threads = 256;
  // The request line and header block together; beyond it the answer is 431.
  size_t max_header_bytes = 64 * 1024;
  // The request line alone; beyond it the answer is 414.
  size_t max_request_line = 16 * 1024;
  // A request body beyond it is answered 413.
  uint64_t max_body_bytes = 256ull << 20;
  // Requests read ahead on one connection while an earlier one is being answered.
  size_t max_pipelined = 16;
  // A stream whose client lags this many bytes behind is dropped as gone. Streams only: an
  // ordinary answer (whole, or written without Flush) is sent however large it is.
  size_t max_stream_backlog = 16u << 20;
  // A request's header must be complete this long after its first byte arrived (on a new
  // connection: after it was accepted); otherwise the connection closes.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(20);
  // A connection that waits for its next request closes after this long.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Connections at most; 0 takes the process's descriptor limit less a reserve (a tenth, at
  // least 64 and at most 4096) for the datastore, outgoing calls and files. When a new
  // connection would pass it, or accepting runs out of descriptors, the connection that has
  // waited longest for a request (idle, or with its header unfinished) is dropped to make room.
  // A connection whose request is being answered (an open stream, a waiting poll) never is.
  size_t max_connections = 0;
};

class Server {
 public:
  explicit Server(HandlerFunc root, ServerOptions options = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port", ":port" (every interface) or "" (every interface, port 80). Port 0
  // picks a free port (see Port()). The error reads "listen tcp <address>: <reason>".
  Status Listen(std::string_view address);
  // Starts the I/O threads and accepting; Listen first.
  void Start();
  // Listen (unless done), Start, then block until accepting fails (its error) or Stop.
  Status Serve(std::string_view address);
  // Blocks until accepting fails or Stop was called; returns the accept error if any.
  Status Wait();
  // Stops accepting, closes every connection (client-gone notices and stream ends fire),
  // waits for running handlers, joins every thread. Idempotent. Not from a handler.
  void Stop();

  uint16_t Port() const;
  // "127.0.0.1:<port>"-style address actually bound.
  std::string Address() const;
  // Open connections, and live server threads (for tests and benchmarks).
  size_t Connections() const;
  size_t WorkerThreads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelpo::platform::http
