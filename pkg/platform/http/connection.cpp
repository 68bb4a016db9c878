/*
 * Runs one HTTP/1 connection: bytes are read into in_, parsed into pending_, handed one request at
 * a time to the handler pool, and the answers are written from out_. Socket callbacks, Send and
 * Abort go through the strand, so they do not touch the connection's state at the same time.
 * active_ is the request being answered; when the last piece of its answer is written, answerDone
 * either closes or starts the next. Callbacks hold a shared_ptr to the connection, which keeps it
 * alive until they have run.
 */
#include "platform/http/connection.h"

#include <algorithm>

#include "platform/http/context.h"
#include "platform/log/log.h"

namespace kelpo::platform::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

void ServerCore::Register(const std::shared_ptr<Connection>& c) {
  // The raw pointer is the key so that the destructor can still unregister, when no shared_ptr to
  // the connection can be made any more.
  std::lock_guard lock(mu);
  connections.emplace(c.get(), c);
}

void ServerCore::Unregister(Connection* c) {
  std::lock_guard lock(mu);
  connections.erase(c);
}

namespace {

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kMaxReadChunk = 256 * 1024;
constexpr size_t kMaxWriteBatch = 64;

// An IPv4 client on a dual-stack socket shows up as a mapped IPv6 address and is written in its
// IPv4 form. Brackets keep the colons of other IPv6 addresses apart from the one before the port.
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

}  // namespace

Connection::Connection(std::shared_ptr<ServerCore> core, tcp::socket socket)
    : core_(std::move(core)), socket_(std::move(socket)), strand_(socket_.get_executor()) {
  // The error-code overloads keep the constructor from throwing when the peer has already gone;
  // the address text is then not set.
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_addr_ = endpointText(ep);
  socket_.set_option(tcp::no_delay(true), ec);
  // Without this, read_some in onReadable could block a thread that also serves other connections.
  socket_.non_blocking(true, ec);
}

Connection::~Connection() { core_->Unregister(this); }

void Connection::Start() { waitRead(); }

void Connection::waitRead() {
  // reading_ allows one wait at a time, so callers may call this freely after any step.
  if (reading_ || closed_ || paused_ || read_eof_ || rejected_) return;
  reading_ = true;
  // Waiting for readiness before preparing a buffer means an idle connection holds no read space.
  socket_.async_wait(tcp::socket::wait_read,
                     asio::bind_executor(strand_, [self = shared_from_this()](
                                                      boost::system::error_code ec) {
                       self->onReadable(ec);
                     }));
}

void Connection::onReadable(boost::system::error_code ec) {
  reading_ = false;
  if (closed_) return;
  if (ec) {
    close();
    return;
  }
  boost::system::error_code aec;
  size_t avail = socket_.available(aec);
  // With 40 KiB waiting it reads 40 KiB, with 1 MiB only 256 KiB. The lower bound matters at the
  // end of the stream: nothing is available then, and a read into an empty buffer would not report
  // eof.
  size_t want = std::clamp<size_t>(avail, kReadChunk, kMaxReadChunk);
  size_t n = socket_.read_some(in_.prepare(want), ec);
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
  in_.commit(n);
  parse();
  waitRead();
}

// The peer shut its sending side. A request still being answered is told its client left;
// answers for requests already read still go out, then the connection closes.
void Connection::peerFinished() {
  read_eof_ = true;
  // A half-read request can never be completed now.
  parser_.reset();
  if (!active_) {
    if (pending_.empty()) close();
    return;
  }
  if (active_->Deferred()) {
    close();
    return;
  }
  active_->gone->Fire();
}

void Connection::parse() {
  while (in_.size() > 0 && !rejected_ && !closed_) {
    if (pending_.size() >= core_->options.max_pipelined) {
      paused_ = true;
      return;
    }
    if (!parser_) {
      parser_.emplace();
      // Eager parsing lets one put go on from the header into the body.
      parser_->eager(true);
      parser_->header_limit(static_cast<std::uint32_t>(
          std::min<size_t>(core_->options.max_header_bytes, 0xffffffffu)));
      parser_->body_limit(core_->options.max_body_bytes);
      continue_sent_ = false;
    }
    // This runs before put so that an overlong request line is answered with 414, not with the
    // header limit's 431. A line without an end is refused once more than the limit is buffered,
    // so it cannot grow while waiting for its end.
    if (!parser_->is_header_done()) {
      std::string_view data(static_cast<const char*>(in_.data().data()), in_.size());
      size_t eol = data.find("\r\n");
      size_t limit = core_->options.max_request_line;
      if ((eol == std::string_view::npos && data.size() > limit) ||
          (eol != std::string_view::npos && eol > limit)) {
        reject(414, "414 URI Too Long");
        return;
      }
    }
    beast::error_code ec;
    size_t used = parser_->put(in_.data(), ec);
    in_.consume(used);
    // The loop is left, not the method, because requests completed earlier in this call must still
    // be started below.
    if (ec == bhttp::error::need_more) break;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        reject(431, "431 Request Header Fields Too Large");
      } else if (ec == bhttp::error::body_limit) {
        reject(413, "413 Request Entity Too Large");
      } else {
        reject(400, "400 Bad Request");
      }
      return;
    }
    if (parser_->is_done()) {
      pending_.push_back(parser_->release());
      // Bytes left in in_ belong to the next request, which needs a fresh parser.
      parser_.reset();
    } else if (used == 0) {
      // Nothing was consumed, so another round with the same bytes would loop forever.
      break;
    }
  }
  if (in_.size() == 0) in_.shrink_to_fit();
  startNext();
  maybeContinue();
}

// A client that asked to send its body only after "100 Continue" gets it once the request
// is next in line.
void Connection::maybeContinue() {
  if (!parser_ || continue_sent_ || active_ || !pending_.empty() || closed_) return;
  if (!parser_->is_header_done() || parser_->is_done()) return;
  const auto& msg = parser_->get();
  auto expect = msg[bhttp::field::expect];
  if (expect.size() == 12 && beast::iequals(expect, "100-continue")) {
    continue_sent_ = true;
    // It belongs to no exchange and is not marked last, so onWrite does not take it for the end of
    // an answer.
    enqueue(OutItem{nullptr, "HTTP/1.1 100 Continue\r\n\r\n", false, true});
  }
}

// Stores the error answer; startNext sends it only after the requests read before it are answered,
// which keeps answers in request order. The text serves as status line and body: "400 Bad Request"
// with its newline gives a Content-Length of 16.
void Connection::reject(int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  std::string out = "HTTP/1.1 " + std::string(text) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  rejection_ = std::move(out);
  rejected_ = true;
  parser_.reset();
  // After a refused request the start of the next one is unknown, so the remaining bytes are
  // dropped.
  in_.consume(in_.size());
  startNext();
}

void Connection::startNext() {
  if (active_ || closed_) return;
  if (pending_.empty()) {
    if (rejected_) {
      // startNext may run again while the rejection is still being written; the flag queues it
      // once.
      if (!rejection_queued_) {
        rejection_queued_ = true;
        enqueue(OutItem{nullptr, std::move(rejection_), true, false});
      }
      return;
    }
    if (read_eof_) {
      close();
      return;
    }
    if (paused_) {
      paused_ = false;
      parse();
      waitRead();
    }
    return;
  }
  auto msg = std::move(pending_.front());
  pending_.pop_front();

  Headers headers;
  for (const auto& field : msg) {
    headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  bool ok = true;
  Request req = Request::Make(std::string(msg.method_string()), std::string(msg.target()),
                              std::move(headers), std::move(msg.body()), &ok);
  req.SetProto(msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1");
  req.SetRemoteAddr(remote_addr_);

  // The exchange gets only a weak pointer, because active_ owns the exchange and a strong one
  // would form a cycle.
  auto ex = std::make_shared<Exchange>(std::move(req), weak_from_this(), core_->pool,
                                       core_->options.max_stream_backlog);
  ex->keep_alive = msg.keep_alive() && !read_eof_;
  ex->version = static_cast<int>(msg.version());
  ex->head = msg.method() == bhttp::verb::head;
  active_ = ex;
  if (read_eof_) ex->gone->Fire();

  // A request that could not be built skips the handler, but its exchange is still completed and
  // ended with ChainDone.
  if (!ok) {
    ex->SetHeader("Connection", "close");
    ex->keep_alive = false;
    ex->Complete(400, "text/plain; charset=utf-8", "400 Bad Request\n");
    ex->ChainDone();
    return;
  }

  auto core = core_;
  // The task holds the core and the exchange, not the connection, so a handler may run on after
  // the connection is gone.
  bool posted = core_->pool->Post([core, ex] {
    Context ctx(ex);
    try {
      core->root(ctx);
    } catch (const std::exception& e) {
      log::Error("http: handler failed: {}", e.what());
      // The status precedes the body on the wire, so it can be replaced only before the body has
      // started.
      if (!ex->BodyStarted()) ex->SetStatus(500);
    } catch (...) {
      log::Error("http: handler failed");
      if (!ex->BodyStarted()) ex->SetStatus(500);
    }
    ex->ChainDone();
  });
  // Without a pool task nobody would answer this request.
  if (!posted) close();
  // Taking a request freed a place. The bytes held back in in_ are parsed first, since they may
  // already hold whole requests and no new readable event would announce them.
  if (paused_ && pending_.size() < core_->options.max_pipelined) {
    paused_ = false;
    parse();
    waitRead();
  }
}

void Connection::Send(std::shared_ptr<Exchange> ex, std::string bytes, bool last,
                      bool keep_alive) {
  // Handlers run on pool threads, so the piece is moved into the strand, where enqueue drops it if
  // the connection has closed.
  asio::post(strand_, [self = shared_from_this(), item = OutItem{std::move(ex), std::move(bytes),
                                                                 last, keep_alive}]() mutable {
    self->enqueue(std::move(item));
  });
}

void Connection::Abort() {
  asio::post(strand_, [self = shared_from_this()] { self->close(); });
}

void Connection::enqueue(OutItem item) {
  if (closed_) return;
  out_.push_back(std::move(item));
  // A nonzero count means a write is under way; two writes at once could interleave on the socket,
  // so onWrite picks up the new item later.
  if (writing_count_ == 0) doWrite();
}

void Connection::doWrite() {
  std::vector<asio::const_buffer> buffers;
  size_t count = 0;
  // The buffers point into items of out_, which therefore stay queued until onWrite. An item
  // without bytes adds no buffer but is counted, so an empty last piece still ends its answer.
  for (auto& item : out_) {
    if (count == kMaxWriteBatch) break;
    ++count;
    if (!item.bytes.empty()) buffers.emplace_back(asio::buffer(item.bytes));
    // Stopping here makes answerDone the final step of onWrite's loop, so a write it starts is not
    // mixed up with items of this batch.
    if (item.last) break;
  }
  writing_count_ = count;
  asio::async_write(socket_, buffers,
                    asio::bind_executor(strand_, [self = shared_from_this()](
                                                     boost::system::error_code ec, size_t n) {
                      self->onWrite(ec, n);
                    }));
}

void Connection::onWrite(boost::system::error_code ec, size_t) {
  size_t count = writing_count_;
  // Cleared before the loop because answerDone may start a new write; the check after the loop
  // then sees it and starts no second one.
  writing_count_ = 0;
  if (closed_) return;
  if (ec) {
    close();
    return;
  }
  for (size_t i = 0; i < count && !out_.empty(); ++i) {
    OutItem item = std::move(out_.front());
    out_.pop_front();
    if (item.ex) item.ex->Written(item.bytes.size());
    if (item.last) {
      answerDone(item.keep_alive);
      if (closed_) return;
    }
  }
  if (!out_.empty() && writing_count_ == 0) doWrite();
}

void Connection::answerDone(bool keep_alive) {
  active_.reset();
  if (!keep_alive) {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    close();
    return;
  }
  startNext();
  maybeContinue();
  if (!closed_ && !active_) waitRead();
}

void Connection::close() {
  if (closed_) return;
  // Set first so that a nested call returns at once and callbacks cancelled below find the
  // connection closed.
  closed_ = true;
  boost::system::error_code ec;
  socket_.cancel(ec);
  socket_.close(ec);
  pending_.clear();
  parser_.reset();
  // active_ is emptied before the exchange is told, so the connection is already fully closed if
  // the exchange calls back into it.
  auto active = std::move(active_);
  out_.clear();
  writing_count_ = 0;
  if (active) active->ConnectionClosed();
}

// Closes on the calling thread without posting, unlike Abort, so nothing else may be running on
// this connection's strand meanwhile.
void Connection::CloseNow() { close(); }

}  // namespace kelpo::platform::http::detail
