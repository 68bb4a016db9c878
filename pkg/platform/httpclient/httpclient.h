// HTTP client on libcurl: plain requests and answers, streamed answers, cancellation.
//
//   namespace hc = kelpo::platform::httpclient;
//   hc::Request req{.method = "POST", .url = "https://api.example.com/x", .body = "{}"};
//   req.headers.Set("Content-Type", "application/json");
//   auto res = hc::DefaultClient().Do(req);        // Result<Response>
//   if (res) use(res->status, res->headers.Get("content-type"), res->body);
//
// An answer of any status is a Response, not an error: errors are for requests that got no
// answer (bad address, refused connection, TLS failure, time limit, cancellation). Through a
// Client they read `Post "https://api.example.com/x": <reason>`; the query of the address is
// never shown (it may carry a token). ErrorKind tells Timeout and Canceled apart.
//
// Streaming: Client::Stream (or Transport::Stream) hands body chunks to a callback as they
// arrive.
//   auto cancel = hc::CancelToken::New();          // share it with another thread
//   req.cancel = cancel;
//   client.Stream(req, [](std::string_view chunk) { ...; return true; });
//   ...elsewhere: cancel.Cancel();                  // the blocked call returns at once
// A cancelled call fails with ErrorKind::Canceled; a callback that returns false ends the read
// early without an error.
//
// Transports: DefaultTransport() is one process-wide TCP transport whose connections are kept
// and reused across requests and threads. A Transport of your own is needed only for other
// settings, such as a unix socket (the Docker Engine) or skipping TLS verification:
//   auto docker = std::make_shared<hc::Transport>(hc::TransportOptions{.unix_socket = path});
//   hc::Client client(docker);
//   client.Do({.url = "http://docker/v1.15/version"});
//
// TLS is verified against the system's trusted roots unless insecure_skip_verify is set. The
// proxy variables (http_proxy, https_proxy, no_proxy, ...) are honoured, except that loopback
// hosts and unix sockets are always reached directly. There is no time limit unless one is set
// on the transport or the request, and no limit on calls in flight unless the transport sets
// one (TransportOptions::max_active). Redirects are followed (at most 10), as browsers do.
// Requests carry "User-Agent: kelpo-server" unless they set their own, and libcurl's default
// form content type is never added: a body goes out with exactly the headers given.
//
// Every type here is safe to use from several threads at once, except that one Request or
// Response object must not be changed while another thread reads it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/net/headers.h"

namespace kelpo::platform::httpclient {

// A cancellation handle. Copies share one state: cancelling any copy cancels every request that
// carries one of them, now and later. A default-constructed handle is empty and never cancels;
// make a live one with CancelToken::New().
class CancelToken {
 public:
  CancelToken() = default;
  static CancelToken New();

  // Cancels; requests blocked on this handle return at once. Idempotent; callable any time and
  // from any thread. No effect on an empty handle.
  void Cancel() const;
  bool Canceled() const;
  explicit operator bool() const { return state_ != nullptr; }

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  net::Headers headers;
  std::string body;
  // Limit for the whole exchange, body included; zero means the transport's limit.
  std::chrono::milliseconds timeout{0};
  // Read at most this many body bytes; the rest is dropped without an error. Zero: no cap.
  size_t max_body = 0;
  // Cancellation handle; a request without one cannot be cancelled (but may time out).
  CancelToken cancel;
};

struct Response {
  int status = 0;
  std::string reason;    // reason phrase of the status line ("Not Found"); may be empty
  net::Headers headers;  // of the final answer (after redirects and 100 Continue)
  std::string body;

  // Status code and reason phrase as in "404 Not Found" (a standard phrase when the peer gave
  // none).
  std::string Status() const;
};

// The standard reason phrase of a status code ("Not Found"), "" for unknown codes.
std::string StatusText(int code);

using ChunkFn = std::function<bool(std::string_view chunk)>;
using HeadFn = std::function<bool(const Response& head)>;

// Something that sends one request and returns its answer. Its errors are the bare reason
// ("Connection refused"); Client adds the method and address.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(const Request& request) = 0;

  // Sends the request and passes the answer's body to on_chunk piece by piece as it arrives.
  // on_head, when given, is called once with status and headers before the first chunk (also
  // when there is no body); returning false from either ends the read early, without error.
  // The returned Response carries status and headers and an empty body. This default reads
  // the whole answer first; Transport streams for real.
  virtual Result<Response> Stream(const Request& request, const ChunkFn& on_chunk,
                                  const HeadFn& on_head = nullptr);
};

struct TransportOptions {
  // When set, every connection goes to this unix socket; the URL still names the Host header
  // and path (use "http://localhost/..." or any host name).
  std::string unix_socket{};
  // Accept any certificate and host name.
  bool insecure_skip_verify = false;
  // Limit for each whole exchange; zero means none.
  std::chrono::milliseconds timeout{0};
  // Limit for setting up a connection; zero means libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  bool follow_redirects = true;
  // Idle connection sets kept for reuse.
  size_t max_idle = 16;
  // Calls in flight at once; zero means no limit. A call beyond it waits for its turn within
  // its own time limit (the wait counts against it) and fails with ErrorKind::Timeout when its
  // time is up first; while max_waiting calls wait already, a further one fails at once the
  // same way. So a peer that hangs holds a bounded number of the callers' threads.
  size_t max_active = 0;
  size_t max_waiting = 0;
};

// The libcurl transport. Keeps a pool of connection sets so that sequential requests, also from
// different threads, reuse open connections.
class Transport : public RoundTripper, public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and reads the whole answer.
  Result<Response> RoundTrip(const Request& request) override;

  // Streams the answer's body as it arrives (see RoundTripper::Stream).
  Result<Response> Stream(const Request& request, const ChunkFn& on_chunk,
                          const HeadFn& on_head = nullptr) override;

  const TransportOptions& Options() const { return options_; }

 private:
  struct Slot;
  std::unique_ptr<Slot> Acquire();
  void Release(std::unique_ptr<Slot> slot);
  Result<Response> Perform(const Request& request, const ChunkFn* on_chunk, const HeadFn* on_head);

  TransportOptions options_;
  struct Pool;
  std::unique_ptr<Pool> pool_;
  struct Gate;
  std::unique_ptr<Gate> gate_;
};

// The process-wide default TCP transport (created on first use, never destroyed).
std::shared_ptr<Transport> DefaultTransport();

// Sends requests through a RoundTripper (the default transport when none is given).
class Client {
 public:
  Client() = default;
  explicit Client(std::shared_ptr<RoundTripper> transport) : transport_(std::move(transport)) {}

  // Errors read `Get "https://host/path": reason` (the query is never shown: it may hold
  // tokens) and keep the transport's ErrorKind.
  Result<Response> Do(const Request& request) const;
  Result<Response> Stream(const Request& request, const ChunkFn& on_chunk,
                          const HeadFn& on_head = nullptr) const;
  Result<Response> Get(const std::string& url) const;
  Result<Response> Post(const std::string& url, const std::string& content_type,
                        std::string body) const;

  // The transport in use (never null).
  std::shared_ptr<RoundTripper> Transport() const;

 private:
  std::shared_ptr<RoundTripper> transport_;
};

// A client over the default transport.
const Client& DefaultClient();

// The value of an "Authorization" header for HTTP basic authentication.
std::string BasicAuth(std::string_view user, std::string_view password);

}  // namespace kelpo::platform::httpclient
