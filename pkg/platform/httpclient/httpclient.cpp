/*
 * Sends HTTP requests through libcurl and collects or streams the answers. A call passes through
 * the gate that limits calls in flight, borrows a slot (an easy and a multi handle) from the pool,
 * drives the transfer in a poll loop, and gives the slot back. Meanwhile libcurl's callbacks fill
 * a Transfer on the caller's stack, which also records whether the read was ended on purpose.
 * Cancellation works through state shared by the copies of a token, which wakes the poll loop of
 * each registered transfer. Client sits on top and adds method and address to errors.
 */
#include "platform/httpclient/httpclient.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/encoding/base64.h"
#include "platform/encoding/text.h"

namespace kelpo::platform::httpclient {

// ---------------------------------------------------------------------------------------------
// Cancellation

struct CancelToken::State {
  // Atomic, so the transfer loop can read it without taking mu.
  std::atomic<bool> canceled{false};
  // Guards waiting. Cancel holds it while waking handles, so a handle cannot be unregistered
  // halfway through.
  std::mutex mu;
  std::vector<CURLM*> waiting;  // multi handles of requests blocked on this token
};

CancelToken CancelToken::New() {
  CancelToken t;
  t.state_ = std::make_shared<State>();
  return t;
}

// The flag is set before the wakeups, so a woken loop finds it set. A request that registers later
// sees the flag on its first check and needs no wakeup.
void CancelToken::Cancel() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->canceled = true;
  // curl_multi_wakeup is safe to call from another thread and interrupts curl_multi_poll.
  for (CURLM* m : state_->waiting) curl_multi_wakeup(m);
}

bool CancelToken::Canceled() const { return state_ && state_->canceled.load(); }

namespace {

// Registers a multi handle with a token for the duration of one transfer, so that a Cancel in
// another thread can wake it; unregistering under the token's lock means a wakeup never reaches
// a handle that went back to the pool.
class CancelWatch {
 public:
  // Holds its own reference to the state, so unregistering works even if the token is gone by
  // then. With an empty token nothing is registered and Canceled stays false.
  CancelWatch(const CancelToken& token, CURLM* multi) : state_(token.state()), multi_(multi) {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->waiting.push_back(multi_);
  }
  ~CancelWatch() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    std::erase(state_->waiting, multi_);
  }
  bool Canceled() const { return state_ && state_->canceled.load(); }

 private:
  std::shared_ptr<CancelToken::State> state_;
  CURLM* multi_;
};

// libcurl wants its global setup done before other use; call_once makes concurrent first callers
// wait until it has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The address without user information, query or fragment: safe to put in an error text,
// since queries may carry tokens.
std::string RedactedURL(std::string_view url) {
  // Cutting the query and fragment first keeps a '/' or '@' inside them out of the searches below.
  auto cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  std::string out(url);
  auto scheme = out.find("://");
  size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  auto slash = out.find('/', host_start);
  // The search for '@' runs backwards from the first slash after the host, so an '@' in the path
  // does not count. For "user:pw@host/path" the slash is at 12 and the '@' at 7, so 8 characters
  // go and "host/path" remains.
  auto at = out.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at != std::string::npos && at >= host_start) out.erase(host_start, at + 1 - host_start);
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  // libcurl's URL parser returns IPv6 hosts in brackets, so "[::1]" has to become "::1" before the
  // comparison.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (encoding::EqualFold(host, "localhost") || host == "::1") return true;
  return host.starts_with("127.");
}

// Returns "" when libcurl cannot parse the address. Perform then leaves the proxy settings alone,
// and the transfer itself reports the bad address.
std::string HostOf(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
      host = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  return host;
}

// Strips blanks and tabs at both ends, and line ends only at the back, where header lines carry
// their CRLF.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
  Response response;
  // Zero means no cap. Otherwise received never exceeds it, because OnBody cuts each chunk to the
  // room left.
  size_t max_body = 0;
  size_t received = 0;
  // Null means that the body is gathered in response.body.
  const ChunkFn* on_chunk = nullptr;
  const HeadFn* on_head = nullptr;
  bool follow = false;  // libcurl follows redirects: their heads are not the answer's
  bool head_sent = false;
  bool stopped = false;  // ended early on purpose (callback said stop, or body cap reached)

  // Calls on_head at most once, since head_sent is set before the call. Returns false only when
  // the callback asks to stop; callers must then set stopped, or the ended transfer would count as
  // a failure.
  bool SendHead() {
    if (head_sent) return true;
    head_sent = true;
    if (on_head && *on_head && !(*on_head)(response)) return false;
    return true;
  }
};

// libcurl calls this once for each header line, status lines and the closing blank line included.
// Returning len means the line was taken; any other value aborts the transfer with a write error.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or an interim 100 Continue): start afresh.
    t->response.headers.Clear();
    t->response.status = 0;
    t->response.reason.clear();
    // For "HTTP/1.1 404 Not Found" the first space is at 8, the digits give 404 and the trimmed
    // rest is "Not Found". Without a phrase the reason stays empty and Status() fills in a
    // standard one.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int code = 0;
      size_t i = 0;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
        code = code * 10 + (rest[i++] - '0');
      t->response.status = code;
      t->response.reason = Trim(rest.substr(i));
    }
    return len;
  }
  std::string trimmed = Trim(line);
  if (trimmed.empty()) {
    // The head is complete. A final answer's head goes to the caller now, not with the first
    // body bytes: a stream whose body comes late (a live log) is known to be open at once.
    const int status = t->response.status;
    // Interim heads and redirects that libcurl will follow are held back, as another status line
    // comes after them and resets the response.
    const bool interim = status < 200;
    const bool followed =
        t->follow && t->response.headers.Has("Location") &&
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
    if (!interim && !followed && !t->SendHead()) {
      t->stopped = true;
      return 0;  // ends the transfer (a write error, taken as the deliberate stop it is)
    }
    return len;
  }
  // The blank-line case has returned already, so line has a first character. The Empty check makes
  // fields.back() valid below.
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.Empty()) {
    // Obsolete line folding: the line continues the previous field's value.
    auto fields = t->response.headers.Entries();
    auto last = fields.back();
    fields.pop_back();
    // The list is rebuilt with the last value extended: "X-A: one" followed by " two" ends as "one
    // two".
    t->response.headers.Clear();
    for (auto& f : fields) t->response.headers.Add(f.first, f.second);
    t->response.headers.Add(last.first, last.second + " " + trimmed);
    return len;
  }
  // Only the first colon separates, so "X-Peer: a:80" keeps "a:80" as its value. A line without a
  // colon is skipped and the transfer goes on.
  auto colon = trimmed.find(':');
  if (colon == std::string::npos) return len;
  t->response.headers.Add(Trim(std::string_view(trimmed).substr(0, colon)),
                          Trim(std::string_view(trimmed).substr(colon + 1)));
  return len;
}

// Receives the body after libcurl has undone any content encoding it negotiated, so max_body
// counts decoded bytes. Returning CURL_WRITEFUNC_ERROR ends the transfer; stopped, set beforehand,
// tells Perform that this was deliberate.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Normally OnHeader has delivered the head already and this does nothing; it guarantees that
  // on_head runs before the first chunk.
  if (!t->SendHead()) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  std::string_view chunk(data, len);
  bool cap_reached = false;
  if (t->max_body > 0) {
    // Cannot wrap, because received is at most max_body. With a cap of 10 and 8 bytes received,
    // room is 2: a chunk of 5 is cut to 2 and the read stops.
    size_t room = t->max_body - t->received;
    // A chunk that fills the room exactly also stops the read, so there is no waiting for bytes
    // that would be dropped.
    if (chunk.size() >= room) {
      chunk = chunk.substr(0, room);
      cap_reached = true;
    }
  }
  t->received += chunk.size();
  if (t->on_chunk) {
    if (!chunk.empty() && !(*t->on_chunk)(chunk)) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response.body.append(chunk);
  }
  // Checked after the chunk was handed over, so the last bytes within the cap still reach the
  // caller.
  if (cap_reached) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// These methods take the body path even with an empty body, so that a length of zero is sent.
// Other methods take it only when they have a body.
bool HasBodyMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Transport

struct Transport::Slot {
  // Either handle may be null when libcurl cannot create it; Perform checks both before use.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    // The easy handle goes first; Perform has detached it from the multi handle by then.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// Idle slots. Each slot's multi handle keeps the connections its transfers opened, so taking
// the most recently returned slot first reuses a warm connection.
struct Transport::Pool {
  // Guards idle only. A slot taken out belongs to one call, which uses it without a lock.
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;
};

// Calls in flight and calls waiting for their turn (TransportOptions::max_active).
struct Transport::Gate {
  std::mutex mu;
  std::condition_variable turn;
  // Calls that hold a turn; Perform raises it only while it is below max_active.
  size_t active = 0;
  // Calls blocked on turn, bounded by max_waiting.
  size_t waiting = 0;
};

Transport::Transport(TransportOptions options)
    : options_(std::move(options)),
      pool_(std::make_unique<Pool>()),
      gate_(std::make_unique<Gate>()) {
  // Slots are made lazily in Acquire, so running the global setup here puts it ahead of every
  // handle of this transport.
  GlobalInit();
}

// Defined here because the header only declares Slot, Pool and Gate, and unique_ptr needs their
// full types to delete them.
Transport::~Transport() = default;

std::unique_ptr<Transport::Slot> Transport::Acquire() {
  {
    std::lock_guard lock(pool_->mu);
    if (!pool_->idle.empty()) {
      auto slot = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      return slot;
    }
  }
  // Built outside the lock, so creating handles does not hold up other calls. The pool limits idle
  // slots, not slots in use.
  return std::make_unique<Slot>();
}

// Takes back a slot whose easy handle is already detached from the multi handle. The reset clears
// the options, and with them the pointers to the finished call's stack and request, but leaves
// open connections alone.
void Transport::Release(std::unique_ptr<Slot> slot) {
  curl_easy_reset(slot->easy);
  // Declared before the lock and so destroyed after it is released: closing a surplus slot's
  // connections happens without blocking the pool.
  std::unique_ptr<Slot> drop;
  std::lock_guard lock(pool_->mu);
  if (pool_->idle.size() < options_.max_idle) {
    pool_->idle.push_back(std::move(slot));
  } else {
    drop = std::move(slot);
  }
}

Result<Response> Transport::RoundTrip(const Request& request) {
  return Perform(request, nullptr, nullptr);
}

Result<Response> Transport::Stream(const Request& request, const ChunkFn& on_chunk,
                                   const HeadFn& on_head) {
  return Perform(request, &on_chunk, on_head ? &on_head : nullptr);
}

// Shared by RoundTrip and Stream. Blocks until the answer is complete, the read is stopped, or the
// call fails, times out or is canceled.
Result<Response> Transport::Perform(const Request& request, const ChunkFn* on_chunk,
                                    const HeadFn* on_head) {
  auto fail = [](std::string what, ErrorKind kind = ErrorKind::Other) {
    return Fail(std::move(what), kind);
  };
  if (request.cancel.Canceled()) return fail("request canceled", ErrorKind::Canceled);

  // The time limit runs from here: a wait for a turn uses it up too.
  const auto started = std::chrono::steady_clock::now();
  // A positive request timeout replaces the transport's. If both are zero, limited is false and
  // deadline is not used.
  auto timeout = request.timeout.count() > 0 ? request.timeout : options_.timeout;
  const bool limited = timeout.count() > 0;
  const auto deadline = started + timeout;
  // Gives the turn back on every return path. gate stays null until a turn is really taken, so the
  // early failures below do not lower active.
  struct Turn {
    Gate* gate = nullptr;
    ~Turn() {
      if (!gate) return;
      std::lock_guard lock(gate->mu);
      --gate->active;
      // One finished call frees one turn, so waking one waiter is enough.
      gate->turn.notify_one();
    }
  } turn;
  if (options_.max_active > 0) {
    std::unique_lock lock(gate_->mu);
    if (gate_->active >= options_.max_active) {
      // With max_waiting at zero nobody queues: a call that finds all turns taken fails at once.
      if (gate_->waiting >= options_.max_waiting) {
        return fail("too many requests in flight", ErrorKind::Timeout);
      }
      ++gate_->waiting;
      // Checked again after each wakeup, since a newly arriving call may have taken the freed turn
      // first.
      auto free = [&] { return gate_->active < options_.max_active; };
      bool got = true;
      if (limited) {
        got = gate_->turn.wait_until(lock, deadline, free);
      } else {
        gate_->turn.wait(lock, free);
      }
      --gate_->waiting;
      if (!got)
        return fail("timed out waiting for a turn among the requests in flight",
                    ErrorKind::Timeout);
    }
    ++gate_->active;
    turn.gate = gate_.get();
  }
  // With a limit of 5000 ms and 1200 ms spent waiting, about 3800 ms are left for the transfer.
  if (limited) {
    // What is left of the limit, at least a millisecond (zero would mean none to libcurl).
    timeout = std::max(std::chrono::milliseconds(1),
                       std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now()));
  }

  auto slot = Acquire();
  // On failure the slot is destroyed here and does not enter the pool.
  if (!slot->multi || !slot->easy) return fail("cannot create a transfer handle");
  CURL* e = slot->easy;

  // t and errbuf live on this stack frame and libcurl keeps pointers to them, so the easy handle
  // must be reset before this method returns; Release does that.
  Transfer t;
  t.max_body = request.max_body;
  t.on_chunk = on_chunk;
  t.on_head = on_head;
  t.follow = options_.follow_redirects;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for timeouts, which do not mix with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // The second option applies the same restriction to redirect targets, so an answer cannot lead
  // the transfer to another scheme such as file.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  // A proxy's answer to CONNECT is no head of the answer: keep it from the header callback.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (options_.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  if (!options_.unix_socket.empty()) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket.c_str());
    // An empty string turns proxies off, including those named in the environment; leaving the
    // option unset would let the environment apply.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else if (IsLoopbackHost(HostOf(request.url))) {
    // Loopback peers are never reached through a proxy.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  if (options_.insecure_skip_verify) {
    // The two options cover different checks, the certificate chain and the host name, so
    // accepting any certificate takes both.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (limited) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(timeout.count()));
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(options_.connect_timeout.count()));
  }

  // The conditional yields a temporary string, whose lifetime the reference extends to the end of
  // the method.
  const std::string& method = request.method.empty() ? std::string("GET") : request.method;
  bool send_body = !request.body.empty() || HasBodyMethod(method);
  // NOBODY makes libcurl send HEAD and expect no body; only renaming the method would leave it
  // waiting for one. Coming first, this branch also means that a body set on a HEAD request is not
  // sent.
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    // libcurl does not copy these bytes, so request.body must stay unchanged until the transfer
    // ends. The explicit size lets bodies contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    // POSTFIELDS implies POST; the custom request replaces just the method word, for PUT or for a
    // GET that has a body.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers.Entries()) {
    // To libcurl "Name:" means removing a header and "Name;" means sending it with an empty value,
    // hence the two forms.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // Stops libcurl from adding "Expect: 100-continue" to larger bodies and then waiting for the
  // interim answer.
  if (!request.headers.Has("Expect")) list = curl_slist_append(list, "Expect:");
  if (send_body && !request.headers.Has("Content-Type")) {
    list = curl_slist_append(list, "Content-Type:");
  }
  if (!request.headers.Has("User-Agent")) curl_easy_setopt(e, CURLOPT_USERAGENT, "kelpo-server");
  // The empty string offers every encoding this libcurl supports and turns on decoding. A caller
  // who sets the header gets the body as it was sent.
  if (!request.headers.Has("Accept-Encoding")) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // libcurl keeps this pointer without copying the list, which is why the list is freed only after
  // the transfer.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  CURLcode code = CURLE_OK;
  bool canceled = false;
  bool multi_failed = false;
  curl_multi_add_handle(slot->multi, e);
  {
    // Registered before the first check in the loop: a Cancel that came earlier is seen by that
    // check, and a later one wakes the poll. The block ends the registration before the slot can
    // return to the pool.
    CancelWatch watch(request.cancel, slot->multi);
    for (;;) {
      if (watch.Canceled()) {
        canceled = true;
        break;
      }
      int running = 0;
      if (curl_multi_perform(slot->multi, &running) != CURLM_OK) {
        multi_failed = true;
        break;
      }
      if (running == 0) break;
      // Sleeps until there is socket activity, a libcurl timer, a wakeup or one second has passed.
      // A wakeup sent just before the call is not lost, as it makes the next poll return at once.
      curl_multi_poll(slot->multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    // The result has to be read before the handle is removed, since removal invalidates its
    // messages. After a cancel there may be none, and code stays CURLE_OK.
    while (CURLMsg* msg = curl_multi_info_read(slot->multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
    }
  }
  // Also halts a transfer still in progress after a cancel.
  curl_multi_remove_handle(slot->multi, e);
  curl_slist_free_all(list);

  long status = 0;
  // Status and error text are read before Release, after which another thread may own the handle.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  Release(std::move(slot));

  // Tested before code, which still says CURLE_OK when the loop was left early.
  if (canceled) return fail("request canceled", ErrorKind::Canceled);
  if (multi_failed) return fail("transfer failed");
  // A write error counts as success only when a callback set stopped; a timeout or connection
  // failure is reported even then.
  if (code != CURLE_OK && !(t.stopped && code == CURLE_WRITE_ERROR)) {
    return fail(Trim(detail),
                code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Other);
  }
  if (t.response.status == 0) t.response.status = int(status);
  // Delivers a head that OnHeader held back and that no later answer replaced, so on_head still
  // runs once for a successful call.
  if (!t.stopped && !t.SendHead()) t.stopped = true;
  // A member is not moved implicitly on return; without std::move the whole body would be copied.
  return std::move(t.response);
}

std::shared_ptr<Transport> DefaultTransport() {
  // The shared_ptr is allocated and never freed, so the transport stays usable for threads and
  // static objects still active during process exit.
  static auto* transport = new std::shared_ptr<Transport>(std::make_shared<Transport>());
  return *transport;
}

// ---------------------------------------------------------------------------------------------
// Client and helpers

std::shared_ptr<RoundTripper> Client::Transport() const {
  // Resolved on each call, so creating a Client without a transport does not yet create the
  // default one.
  if (transport_) return transport_;
  return DefaultTransport();
}

namespace {

// Transport failures read as `Get "https://host/path": reason`, without the query.
Error Wrap(const Request& request, const Error& error) {
  std::string op = request.method.empty() ? "GET" : request.method;
  // Turns "POST" into "Post", and an empty method, sent as GET, into "Get".
  if (!op.empty()) op = op.substr(0, 1) + encoding::ToLower(std::string_view(op).substr(1));
  return Error(fmt::format("{} \"{}\": {}", op, RedactedURL(request.url), error.Message()),
               error.Kind());
}

}  // namespace

// Fallback for transports that cannot stream: the whole body is held in memory and passed on as
// one chunk. The result of on_chunk is ignored because nothing is left to stop.
Result<Response> RoundTripper::Stream(const Request& request, const ChunkFn& on_chunk,
                                      const HeadFn& on_head) {
  auto res = RoundTrip(request);
  if (!res) return res;
  // Moved out before on_head runs, so the callback sees status and headers with an empty body, as
  // it does when streaming.
  std::string body = std::move(res->body);
  res->body.clear();
  if (on_head && !on_head(*res)) return res;
  if (!body.empty() && on_chunk) on_chunk(body);
  return res;
}

// Only failures are rewritten; an answer such as 404 or 500 passes through as a success.
Result<Response> Client::Do(const Request& request) const {
  auto res = Transport()->RoundTrip(request);
  if (!res) return Fail(Wrap(request, res.error()));
  return res;
}

Result<Response> Client::Stream(const Request& request, const ChunkFn& on_chunk,
                                const HeadFn& on_head) const {
  auto res = Transport()->Stream(request, on_chunk, on_head);
  if (!res) return Fail(Wrap(request, res.error()));
  return res;
}

// Leaves timeout at zero, so the transport's limit applies.
Result<Response> Client::Get(const std::string& url) const {
  Request r;
  r.url = url;
  return Do(r);
}

Result<Response> Client::Post(const std::string& url, const std::string& content_type,
                              std::string body) const {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers.Set("Content-Type", content_type);
  r.body = std::move(body);
  return Do(r);
}

// Holds no transport of its own and therefore uses DefaultTransport() on each call. The static is
// initialised once, even with concurrent first callers.
const Client& DefaultClient() {
  static const Client client;
  return client;
}

// The receiver splits at the first colon, so user must not contain one; password may.
std::string BasicAuth(std::string_view user, std::string_view password) {
  return "Basic " + encoding::Base64Encode(std::string(user) + ":" + std::string(password));
}

// The peer's own phrase wins over the standard one. Status 404 without a phrase gives "404 Not
// Found"; 599 has no entry in StatusText and gives just "599".
std::string Response::Status() const {
  std::string text = reason.empty() ? StatusText(status) : reason;
  return text.empty() ? std::to_string(status) : std::to_string(status) + " " + text;
}

std::string StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // Status() relies on the empty string to leave out the phrase and the space before it.
    default:
      return "";
  }
}

}  // namespace kelpo::platform::httpclient
