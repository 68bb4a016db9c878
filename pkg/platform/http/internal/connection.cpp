/*
 * Turns bytes read from a client's socket into requests, runs them one by one and writes their
 * answers, while the shared core keeps lists of connections waiting for a request so that overdue
 * ones can be found. Data goes from onReadable through parseSome into pending_; dispatchNextLocked
 * makes the front one active_ and defers its handler to the pool, and the answer returns through
 * Send and enqueueLocked. When its last item is written, itemDoneLocked frees active_ and
 * dispatches again. Locks nest as read_mu_, then mu_, then a shard's mu; the core's mu is not
 * taken under mu_ here.
 */
#include "platform/http/internal/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/http/context.h"
#include "platform/log/log.h"

namespace kelpo::platform::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

void ServerCore::Register(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  connections.emplace(c.get(), c);
}

// Runs from the destructor, when weak pointers to c have already expired but the shard lists may
// still hold its raw pointer. Expired and Longest keep mu while they follow those pointers, so the
// destructor waits here and the memory stays valid until they finish.
void ServerCore::Unregister(Connection* c) {
  std::lock_guard lock(mu);
  {
    std::lock_guard shard_lock(c->shard.mu);
    unlinkLocked(c->shard, c);
  }
  connections.erase(c);
}

void ServerCore::unlinkLocked(WaitShard& shard, Connection* c) {
  if (c->wait.kind == WaitKind::kNone) return;
  // A missing neighbour means c is at that end of the list, so the list's own front or back is
  // patched instead. Taking B out of A, B, C sets A's next to C and C's prev to A; taking out a
  // sole member leaves both ends null.
  auto& list = c->wait.kind == WaitKind::kIdle ? shard.idle : shard.header;
  (c->wait.prev ? c->wait.prev->wait.next : list.front) = c->wait.next;
  (c->wait.next ? c->wait.next->wait.prev : list.back) = c->wait.prev;
  c->wait.prev = c->wait.next = nullptr;
  c->wait.kind = WaitKind::kNone;
}

void ServerCore::SetWaiting(Connection* c, WaitKind kind) {
  WaitShard& shard = c->shard;
  std::lock_guard lock(shard.mu);
  // Staying in the same kind keeps the old start time, so a client that sends its header in small
  // pieces cannot put off the header timeout.
  if (c->wait.kind == kind) return;
  unlinkLocked(shard, c);
  if (kind == WaitKind::kNone) return;
  auto& list = kind == WaitKind::kIdle ? shard.idle : shard.header;
  c->wait.prev = list.back;
  (list.back ? list.back->wait.next : list.front) = c;
  list.back = c;
  c->wait.kind = kind;
  // The clock is read under the shard's lock, after linking at the back, which keeps each list
  // sorted by start time; Expired and Longest depend on that.
  c->wait.since = std::chrono::steady_clock::now();
}

std::vector<ServerCore::Victim> ServerCore::Expired(std::chrono::steady_clock::time_point now) {
  std::vector<Victim> out;
  std::lock_guard lock(mu);
  auto collect = [&](const WaitShard::List& list, std::chrono::milliseconds limit) {
    // A limit of zero or less turns this timeout off.
    if (limit.count() <= 0) return;
    for (Connection* c = list.front; c; c = c->wait.next) {
      // The list is sorted, so the first young entry ends the walk. With a limit of 5 s and waits
      // of 7, 5 and 3 s, the first two are taken and the third stops it. Nothing is unlinked here:
      // each start time goes along so that DropIfWaiting can tell whether it is still the same
      // wait.
      if (now - c->wait.since < limit) break;
      if (auto it = connections.find(c); it != connections.end()) {
        out.push_back({it->second, c->wait.since});
      }
    }
  };
  for (auto& shard : shards) {
    std::lock_guard shard_lock(shard->mu);
    collect(shard->idle, options.idle_timeout);
    collect(shard->header, options.header_timeout);
  }
  return out;
}

std::optional<ServerCore::Victim> ServerCore::Longest() {
  std::lock_guard lock(mu);
  std::optional<Victim> longest;
  auto consider = [&](Connection* c) {
    // Only the two fronts of each shard need comparing, as each is the oldest of its list. On
    // equal times the one found first stays.
    if (!c || (longest && longest->since <= c->wait.since)) return;
    if (auto it = connections.find(c); it != connections.end()) {
      longest = Victim{it->second, c->wait.since};
    }
  };
  for (auto& shard : shards) {
    std::lock_guard shard_lock(shard->mu);
    consider(shard->idle.front);
    consider(shard->header.front);
  }
  return longest;
}

size_t ServerCore::Count() {
  std::lock_guard lock(mu);
  return connections.size();
}

namespace {

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kMaxReadChunk = 256 * 1024;
// Counted in items; each gives up to two buffers (head and bytes), so one write gathers at most
// 128.
constexpr size_t kMaxWriteBatch = 64;

// An IPv4 client seen through an IPv6 socket is printed as plain IPv4, so its text does not depend
// on the kind of listener. Real IPv6 addresses get brackets to keep their colons apart from the
// port's.
std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" +
             std::to_string(ep.port());
    }
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// A Host value as HTTP allows it: a host (a name, an IPv4 address or a bracketed IPv6 one)
// and an optional port, or nothing at all.
bool validHost(std::string_view host) {
  // The cast matters: a plain char may be negative, which isxdigit does not accept.
  auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    // Only the characters are checked, not the address's structure. For "[::1]:8080" end is 4, the
    // inner text is "::1" and the port "8080".
    for (char c : host.substr(1, end - 1)) {
      if (!isHex(c) && c != ':' && c != '.' && c != 'v' && c != 'V') return false;
    }
    if (end == 1) return false;
    std::string_view rest = host.substr(end + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    // Splitting at the last colon leaves earlier ones in the name, where they are refused:
    // "a:b:80" gives the name "a:b" and fails.
    const size_t colon = host.rfind(':');
    std::string_view name = host.substr(0, colon);
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
    for (size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      if (std::isalnum(static_cast<unsigned char>(c))) continue;
      if (std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) continue;
      // An escape needs both hex digits inside the name: "%41" passes, while "a%2" fails because i
      // + 2 is 3, the name's size.
      if (c == '%' && i + 2 < name.size() && isHex(name[i + 1]) && isHex(name[i + 2])) {
        i += 2;
        continue;
      }
      return false;
    }
  }
  // An empty port passes, so "example:" is accepted, and so is an empty host.
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Connection::Connection(std::shared_ptr<ServerCore> core, WaitShard& shard, tcp::socket socket,
                       Executor executor)
    : shard(shard),
      core_(std::move(core)),
      socket_(std::move(socket)),
      executor_(std::move(executor)) {
  // Failures are reported through ec rather than thrown; if the peer is already gone, remote_addr_
  // just stays empty.
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_addr_ = endpointText(ep);
  socket_.set_option(tcp::no_delay(true), ec);
  // onReadable reads while holding mu_, so a read that finds nothing must return would_block
  // instead of stalling every thread that wants this connection.
  socket_.non_blocking(true, ec);
}

Connection::~Connection() { core_->Unregister(this); }

void Connection::Accepted() {
  Lock lock(mu_);
  updateWaitingLocked();
}

void Connection::Start() { waitRead(); }

// Works the state out afresh from the flags, so it must be called after any change to them. A body
// still arriving counts as no wait. The core is told only of changes, which spares the shard's
// lock otherwise.
void Connection::updateWaitingLocked() {
  WaitKind kind = WaitKind::kNone;
  if (!closed_ && !closing_ && !rejected_ && !read_eof_ && !active_ && pending_.empty()) {
    if (read_state_ == ReadState::kHeader || (!served_ && read_state_ == ReadState::kNothing)) {
      kind = WaitKind::kHeader;
    } else if (read_state_ == ReadState::kNothing) {
      kind = WaitKind::kIdle;
    }
  }
  if (kind == waiting_) return;
  waiting_ = kind;
  core_->SetWaiting(this, kind);
}

bool Connection::waitsSinceLocked(std::chrono::steady_clock::time_point since) {
  if (closed_ || closing_) return false;
  std::lock_guard shard_lock(shard.mu);
  // The start time identifies the wait: a connection that served a request since then waits again
  // with a new time and is left alone.
  return wait.kind != WaitKind::kNone && wait.since == since;
}

bool Connection::DropIfWaiting(std::chrono::steady_clock::time_point since) {
  Lock lock(mu_);
  if (!waitsSinceLocked(since)) return false;
  // A waiting connection has no answer in progress, so nothing is told of the close.
  closeLocked();
  return true;
}

void Connection::waitRead() {
  Lock lock(mu_);
  // reading_ allows a single outstanding wait. When paused_ is what stops reading,
  // dispatchNextLocked clears it and calls here again.
  if (reading_ || closed_ || closing_ || paused_ || read_eof_ || rejected_) return;
  reading_ = true;
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](boost::system::error_code ec) {
                       std::lock_guard read(self->read_mu_);
                       self->onReadable(ec);
                     });
}

void Connection::onReadable(boost::system::error_code ec) {
  {
    Lock lock(mu_);
    reading_ = false;
    if (closed_ || closing_) return;
    if (!ec) {
      // Bytes land in the thread's buffer first and only what came is kept, so a request read
      // whole costs its own size, not a buffer of the largest read. A read that filled the
      // buffer is followed by a larger one: a body is on its way.
      thread_local std::unique_ptr<char[]> scratch(new char[kMaxReadChunk]);
      // With 40 KiB waiting, the first read takes 16 KiB and fills its buffer, the second may take
      // 256 KiB and gets the other 24, and the one after is back to 16.
      const size_t want = last_read_full_ ? kMaxReadChunk : kReadChunk;
      const size_t n = socket_.read_some(asio::buffer(scratch.get(), want), ec);
      last_read_full_ = !ec && n == want;
      if (!ec) in_.commit(asio::buffer_copy(in_.prepare(n), asio::buffer(scratch.get(), n)));
    }
  }
  // Readiness can be reported with nothing to read; that is no failure, so just wait again.
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    waitRead();
    return;
  }
  if (ec == asio::error::eof) {
    peerFinished();
    return;
  }
  if (ec) {
    close();
    return;
  }
  parse();
  waitRead();
}

// The peer shut its sending side. A request still being answered is told its client left;
// answers for requests already read still go out, then the connection closes.
void Connection::peerFinished() {
  parser_.reset();
  std::shared_ptr<Exchange> active;
  {
    Lock lock(mu_);
    // From here on waitRead starts nothing, and dispatchNextLocked closes the connection once no
    // request is left.
    read_eof_ = true;
    active = active_;
  }
  if (!active || active->Deferred()) {
    close();
    return;
  }
  active->gone->Fire();
}

void Connection::parse() {
  parseSome();
  ReadState state = ReadState::kNothing;
  if (parser_ && parser_->is_header_done()) {
    state = ReadState::kBody;
  } else if (in_.size() > 0) {
    state = ReadState::kHeader;
  }
  Lock lock(mu_);
  read_state_ = state;
  updateWaitingLocked();
}

void Connection::parseSome() {
  // Declared outside the scope of the locks below, so the exchanges it collects are released after
  // mu_ is free.
  std::vector<std::shared_ptr<Exchange>> drop;
  while (in_.size() > 0) {
    {
      Lock lock(mu_);
      if (closed_ || closing_ || rejected_) return;
      // Holds back a client that pipelines faster than it is answered: neither parsing nor reading
      // goes on until a request leaves pending_.
      if (pending_.size() >= core_->options.max_pipelined) {
        paused_ = true;
        return;
      }
    }
    if (!parser_) {
      parser_.emplace();
      parser_->eager(true);
      // The parser's limit has 32 bits; without the cap an option of 5 GiB would wrap to 1 GiB.
      parser_->header_limit(static_cast<std::uint32_t>(
          std::min<size_t>(core_->options.max_header_bytes, 0xffffffffu)));
      parser_->body_limit(core_->options.max_body_bytes);
      continue_sent_ = false;
    }
    if (!parser_->is_header_done()) {
      std::string_view data(static_cast<const char*>(in_.data().data()), in_.size());
      // With no line end yet, all the buffered bytes count as request line, so an endless one is
      // refused early. With a limit of 100, a line of exactly 100 bytes before its CRLF passes and
      // 101 do not.
      size_t eol = data.find("\r\n");
      size_t limit = core_->options.max_request_line;
      if ((eol == std::string_view::npos && data.size() > limit) ||
          (eol != std::string_view::npos && eol > limit)) {
        reject("414 URI Too Long");
        return;
      }
    }
    beast::error_code ec;
    size_t used = parser_->put(in_.data(), ec);
    in_.consume(used);
    // Not an error: the parser keeps its state and goes on when more bytes arrive.
    if (ec == bhttp::error::need_more) break;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        reject("431 Request Header Fields Too Large");
      } else if (ec == bhttp::error::body_limit) {
        reject("413 Request Entity Too Large");
      } else {
        reject("400 Bad Request");
      }
      return;
    }
    if (parser_->is_done()) {
      Message msg = parser_->release();
      // Bytes left in in_ belong to the next pipelined request, which gets a fresh parser on the
      // next turn of the loop.
      parser_.reset();
      Lock lock(mu_);
      pending_.push_back(std::move(msg));
      dispatchLocked(drop);
    } else if (used == 0) {
      break;
    }
  }
  if (in_.size() == 0) in_.shrink_to_fit();
  maybeContinue();
}

// A client that asked to send its body only after "100 Continue" gets it once its request
// is next in line.
void Connection::maybeContinue() {
  if (!parser_ || continue_sent_) return;
  if (!parser_->is_header_done() || parser_->is_done()) return;
  auto expect = parser_->get()[bhttp::field::expect];
  if (!beast::iequals(expect, "100-continue")) return;
  std::vector<std::shared_ptr<Exchange>> drop;
  Lock lock(mu_);
  // Sent now, the interim reply would land among the answers to earlier requests. The flag makes
  // dispatchNextLocked call back here when they are done.
  if (closed_ || closing_ || active_ || !pending_.empty()) {
    expect_waiting_ = true;
    return;
  }
  expect_waiting_ = false;
  continue_sent_ = true;
  // last is false, so writing this does not count as the end of an answer.
  enqueueLocked(OutItem{nullptr, "HTTP/1.1 100 Continue\r\n\r\n", false, true, {}}, drop);
}

void Connection::reject(std::string_view text) {
  std::string body = std::string(text) + "\n";
  std::string out = "HTTP/1.1 " + std::string(text) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  // The position in the stream is lost after a bad request, so the remaining input is thrown away;
  // rejected_ stops further reading and parsing.
  parser_.reset();
  in_.consume(in_.size());
  std::vector<std::shared_ptr<Exchange>> drop;
  Lock lock(mu_);
  rejected_ = true;
  rejection_ = std::move(out);
  dispatchLocked(drop);
}

std::shared_ptr<Exchange> Connection::makeExchange(Message msg) {
  net::Headers headers;
  int hosts = 0;
  bool bad_host = false;
  for (const auto& field : msg) {
    if (field.name() == bhttp::field::host) {
      // One Host, and a valid one: it names this server in the addresses it hands out.
      bad_host = bad_host || ++hosts > 1 ||
                 !validHost(std::string_view(field.value().data(), field.value().size()));
    }
    headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  bool ok = true;
  Request req = Request::Make(std::string(msg.method_string()), std::string(msg.target()),
                              std::move(headers), std::move(msg.body()), &ok);
  req.SetProto(msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1");
  req.SetRemoteAddr(remote_addr_);
  auto ex = std::make_shared<Exchange>(std::move(req), shared_from_this(), core_->pool,
                                       core_->options.max_stream_backlog);
  // Called with mu_ held, which read_eof_ needs. After the peer's end of input no further request
  // can come, so the answer does not offer to keep the connection.
  ex->keep_alive = msg.keep_alive() && !read_eof_;
  ex->version = static_cast<int>(msg.version());
  ex->head = msg.method() == bhttp::verb::head;
  ex->bad_target = !ok || bad_host || !validHost(ex->request.URLHost());
  if (read_eof_) ex->gone->Fire();
  return ex;
}

void Connection::dispatchLocked(std::vector<std::shared_ptr<Exchange>>& drop) {
  dispatchNextLocked(drop);
  updateWaitingLocked();
}

void Connection::dispatchNextLocked(std::vector<std::shared_ptr<Exchange>>& drop) {
  // The order of the cases below keeps answers in request order: whole requests first, then the
  // rejection, then the close after end of input, and last a postponed "100 Continue".
  if (closed_ || closing_ || active_) return;
  if (!pending_.empty()) {
    served_ = true;
    Message msg = std::move(pending_.front());
    pending_.erase(pending_.begin());
    auto ex = makeExchange(std::move(msg));
    active_ = ex;
    auto core = core_;
    // The task holds the core and the exchange, not the connection itself. Every branch reaches
    // ChainDone, also after an exception.
    bool posted = core_->pool->Defer([core, ex] {
      if (ex->bad_target) {
        ex->SetHeader("Connection", "close");
        ex->keep_alive = false;
        ex->Complete(400, "text/plain; charset=utf-8", "400 Bad Request\n");
      } else if (ex->request.Path().find('\0') != std::string::npos) {
        // No file, route or page has a NUL in its name, and code that takes the path as a C
        // string would see only its beginning.
        ex->Complete(404, "text/plain; charset=utf-8", "404 page not found\n");
      } else {
        Context ctx(ex);
        try {
          core->root(ctx);
        } catch (const std::exception& e) {
          log::Error("http: handler failed: {}", e.what());
          // Once the body has started the status can no longer be changed.
          if (!ex->BodyStarted()) ex->SetStatus(500);
        } catch (...) {
          log::Error("http: handler failed");
          if (!ex->BodyStarted()) ex->SetStatus(500);
        }
      }
      ex->ChainDone();
    });
    if (!posted) requestCloseLocked();
    if (paused_ && pending_.size() < core_->options.max_pipelined) {
      paused_ = false;
      // Posted because parsing needs read_mu_, which comes before the mu_ held here.
      asio::post(executor_, [self = shared_from_this()] {
        std::lock_guard read(self->read_mu_);
        self->parse();
        self->waitRead();
      });
    }
    return;
  }
  if (rejected_) {
    if (!rejection_queued_) {
      rejection_queued_ = true;
      // Marked last and not keep-alive, so itemDoneLocked closes the connection once it is
      // written.
      enqueueLocked(OutItem{nullptr, std::move(rejection_), true, false, {}}, drop);
    }
    return;
  }
  if (read_eof_) {
    requestCloseLocked();
    return;
  }
  if (expect_waiting_) {
    expect_waiting_ = false;
    asio::post(executor_, [self = shared_from_this()] {
      std::lock_guard read(self->read_mu_);
      self->maybeContinue();
    });
  }
}

void Connection::Send(const std::shared_ptr<Exchange>& ex, std::string head, std::string bytes,
                      bool last, bool keep_alive) {
  std::vector<std::shared_ptr<Exchange>> drop;
  Lock lock(mu_);
  enqueueLocked(OutItem{ex, std::move(bytes), last, keep_alive, std::move(head)}, drop);
  lock.unlock();
}

void Connection::enqueueLocked(OutItem item, std::vector<std::shared_ptr<Exchange>>& drop) {
  if (closed_ || closing_) return;
  // Sending directly past a running write or queued items would mix up the order of bytes. An item
  // of size 0 skips the loop and is done at once.
  if (!writing_ && out_.empty()) {
    // Nothing ahead of it: try to send at once, without blocking.
    const size_t size = item.size();
    size_t sent = 0;
    while (sent < size) {
      // The unsent rest of the head, then of the bytes.
      iovec parts[2];
      int count = 0;
      if (sent < item.head.size()) {
        parts[count++] = {item.head.data() + sent, item.head.size() - sent};
      }
      // With a head of 200 bytes, a body of 1000 and 500 sent, the head is finished and the next
      // part is the 700 body bytes from offset 300.
      const size_t body_sent = sent > item.head.size() ? sent - item.head.size() : 0;
      if (body_sent < item.bytes.size()) {
        parts[count++] = {item.bytes.data() + body_sent, item.bytes.size() - body_sent};
      }
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = static_cast<size_t>(count);
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the process.
      ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        requestCloseLocked();
        return;
      }
    }
    // Only what went out now is reported. The item is then cut down to its rest, whose size
    // onWrite reports, so the two add up to the whole.
    if (item.ex) item.ex->Written(sent);
    if (sent == size) {
      itemDoneLocked(item, drop);
      return;
    }
    if (sent < item.head.size()) {
      item.head.erase(0, sent);
    } else {
      item.bytes.erase(0, sent - item.head.size());
      item.head.clear();
    }
  }
  out_.push_back(std::move(item));
  if (!writing_) {
    // Set before posting, so that a later Send queues its bytes and starts no second write.
    writing_ = true;
    asio::post(executor_, [self = shared_from_this()] { self->doWrite(); });
  }
}

void Connection::itemDoneLocked(OutItem& item, std::vector<std::shared_ptr<Exchange>>& drop) {
  if (!item.last) return;
  // Whoever waits for the answer to have gone out whole hears it outside this lock.
  if (item.ex) asio::post(executor_, [ex = item.ex] { ex->AnswerWritten(); });
  // Ownership goes to drop because releasing the exchange may run outside code, which must not
  // happen under mu_.
  drop.push_back(std::move(active_));
  active_.reset();
  if (!item.keep_alive) {
    ::shutdown(socket_.native_handle(), SHUT_WR);
    requestCloseLocked();
    return;
  }
  dispatchLocked(drop);
}

void Connection::doWrite() {
  Lock lock(mu_);
  if (closed_ || closing_ || out_.empty()) {
    writing_ = false;
    return;
  }
  size_t count = std::min(out_.size(), kMaxWriteBatch);
  // The buffers below point into these strings, so the items must stay in inflight_ until onWrite.
  // They are moved before the buffers are made, since moving a short string also moves its
  // characters.
  inflight_.assign(std::make_move_iterator(out_.begin()),
                   std::make_move_iterator(out_.begin() + static_cast<long>(count)));
  out_.erase(out_.begin(), out_.begin() + static_cast<long>(count));
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(2 * count);
  for (const auto& item : inflight_) {
    if (!item.head.empty()) buffers.emplace_back(asio::buffer(item.head));
    if (!item.bytes.empty()) buffers.emplace_back(asio::buffer(item.bytes));
  }
  asio::async_write(
      socket_, buffers,
      [self = shared_from_this()](boost::system::error_code ec, size_t) { self->onWrite(ec); });
}

void Connection::onWrite(boost::system::error_code ec) {
  std::vector<OutItem> batch = std::move(inflight_);
  inflight_.clear();
  std::vector<std::shared_ptr<Exchange>> drop;
  {
    Lock lock(mu_);
    if (closed_) return;
    if (ec) {
      // close takes mu_ itself, and the mutex is not recursive.
      lock.unlock();
      close();
      return;
    }
    for (auto& item : batch) {
      if (item.ex) item.ex->Written(item.size());
      // writing_ is still set here, so whatever this dispatches is queued behind the batch rather
      // than sent directly.
      itemDoneLocked(item, drop);
      if (closing_) break;
    }
    writing_ = false;
    if (!out_.empty() && !closing_) {
      writing_ = true;
      asio::post(executor_, [self = shared_from_this()] { self->doWrite(); });
    }
  }
  batch.clear();
}

void Connection::requestCloseLocked() {
  if (closed_ || closing_) return;
  // Stops new work at once; the close itself is posted, since it locks mu_ and informs the
  // exchange without it.
  closing_ = true;
  updateWaitingLocked();
  asio::post(executor_, [self = shared_from_this()] { self->close(); });
}

void Connection::Abort() {
  Lock lock(mu_);
  requestCloseLocked();
}

void Connection::close() {
  std::shared_ptr<Exchange> active;
  std::vector<OutItem> out;
  std::vector<Message> pending;
  {
    Lock lock(mu_);
    if (closed_) return;
    // Moved out under the lock and destroyed after it. The early return on closed_ means the
    // active exchange hears of the close at most once.
    active = std::move(active_);
    out.swap(out_);
    pending.swap(pending_);
    closeLocked();
  }
  if (active) active->ConnectionClosed();
}

void Connection::closeLocked() {
  closed_ = true;
  closing_ = true;
  // With the flags already set this takes the connection off its waiting list.
  updateWaitingLocked();
  boost::system::error_code ec;
  // Ends an outstanding wait with an error; its handler then sees closed_ and lets go of its
  // reference to the connection.
  socket_.cancel(ec);
  socket_.close(ec);
}

void Connection::CloseNow() { close(); }

}  // namespace kelpo::platform::http::detail
