#include "platform/http/internal/exchange.h"

#include <boost/beast/http/status.hpp>
#include <cctype>
#include <string_view>

#include "platform/encoding/httpdate.h"
#include "platform/encoding/text.h"
#include "platform/http/internal/connection.h"

namespace kelpo::platform::http::detail {

namespace {

// Streamed writes are gathered up to this size before they are sent as one chunk.
constexpr size_t kAutoFlush = 64 * 1024;

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// A header name is a token; anything else could end the line or the head.
bool tokenName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A value never breaks its line, wherever it came from: CR, LF and NUL go out as spaces.
void appendValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

void appendHex(std::string& out, size_t n) {
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%zx", n);
  out.append(buf, static_cast<size_t>(len));
}

}  // namespace

Exchange::Exchange(Request req, std::shared_ptr<Connection> conn, std::weak_ptr<WorkerPool> p,
                   size_t backlog_limit)
    : request(std::move(req)),
      start(std::chrono::steady_clock::now()),
      pool(std::move(p)),
      conn_(std::move(conn)),
      backlog_limit_(backlog_limit) {}

void Exchange::SetStatus(int code) {
  std::lock_guard lock(mu_);
  if (!body_started_ && !header_sent_) status_ = code;
}

int Exchange::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

bool Exchange::BodyStarted() const {
  std::lock_guard lock(mu_);
  return body_started_ || header_sent_;
}

bool Exchange::Deferred() const {
  std::lock_guard lock(mu_);
  return deferred_;
}

bool Exchange::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool Exchange::MarkDeferred() {
  std::lock_guard lock(mu_);
  if (deferred_) return false;
  deferred_ = true;
  return true;
}

void Exchange::SetHeader(std::string name, std::string value) {
  std::lock_guard lock(mu_);
  // Once the head went out and the chain returned, the storage is gone for good.
  if (chain_done_ && header_sent_) return;
  setHeaderLocked(std::move(name), std::move(value));
}

void Exchange::setHeaderLocked(std::string name, std::string value) {
  // A field set again goes to the end: an answer's fields go out in the order they were last
  // set.
  headers.Del(name);
  headers.Add(std::move(name), std::move(value));
}

void Exchange::AddHeader(std::string name, std::string value) {
  std::lock_guard lock(mu_);
  if (chain_done_ && header_sent_) return;
  headers.Add(std::move(name), std::move(value));
}

void Exchange::Written(size_t n) {
  backlog.fetch_sub(n);
  if (draining_.load() > 0) {
    std::lock_guard lock(drain_mu_);
    drain_cv_.notify_all();
  }
}

bool Exchange::WaitBacklog(size_t limit) {
  draining_++;
  bool ok = false;
  {
    // Only the leaf lock here: the connection's lock may be held by a writer that wakes us.
    std::unique_lock lock(drain_mu_);
    for (;;) {
      if (connection_closed_.load() || gone->Fired()) break;
      if (backlog.load() <= limit) {
        ok = true;
        break;
      }
      // Woken by every write to the socket and by the close; the time limit re-checks for a
      // client that has half closed.
      drain_cv_.wait_for(lock, std::chrono::milliseconds(200));
    }
  }
  draining_--;
  return ok;
}

void Exchange::OnWritten(std::function<void(bool)> fn) {
  std::unique_lock lock(mu_);
  if (written_ != 0) {
    const bool whole = written_ == 1;
    lock.unlock();
    fn(whole);
    return;
  }
  on_written_.push_back(std::move(fn));
}

void Exchange::AnswerWritten() {
  std::vector<std::function<void(bool)>> fns;
  {
    std::lock_guard lock(mu_);
    if (written_ != 0) return;
    written_ = 1;
    fns.swap(on_written_);
  }
  for (auto& fn : fns) fn(true);
}

kelpo::Status Exchange::Write(std::string_view bytes, bool flush) {
  std::unique_lock lock(mu_);
  if (closed_) return Fail("http: client connection closed");
  if (ended_) return Fail("http: answer already complete");
  if (flush) streamed_ = true;
  if (!bytes.empty()) {
    body_started_ = true;
    if (bodyAllowed(status_)) {
      if (head) {
        head_length_ += bytes.size();
      } else {
        buffer_.append(bytes);
      }
    }
  }
  if (flush || buffer_.size() >= kAutoFlush) sendLocked(false);
  return {};
}

void Exchange::Complete(int code, std::string_view content_type, std::string body) {
  std::unique_lock lock(mu_);
  if (ended_ || closed_) return;
  if (!body_started_ && !header_sent_) {
    status_ = code;
    if (!content_type.empty()) setHeaderLocked("Content-Type", std::string(content_type));
  }
  // Kept whole, however large, so that it goes out with its length when the answer ends.
  if (!body.empty()) {
    body_started_ = true;
    if (bodyAllowed(status_)) {
      if (head) {
        head_length_ += body.size();
      } else if (buffer_.empty()) {
        buffer_ = std::move(body);
      } else {
        buffer_.append(body);
      }
    }
  }
}

void Exchange::Finish() {
  std::unique_lock lock(mu_);
  if (ended_) return;
  sendLocked(true);
  runEndLocked(lock);
}

void Exchange::ChainDone() {
  {
    std::lock_guard lock(mu_);
    chain_done_ = true;
    if (!deferred_ && !ended_) sendLocked(true);
    releaseHeadersLocked();
  }
  releaseChainState();
  std::unique_lock lock(mu_);
  runEndLocked(lock);
}

// What only the chain used goes now: an open stream may last for hours, and the values its
// middleware stored (a repository with its keys, the user) are not for the stream to keep.
// Outside the lock: the values' destructors are outside code. The chain's thread owns these.
void Exchange::releaseChainState() {
  request.ReleaseContent();
  std::vector<std::pair<std::string, std::string>>().swap(params);
  // The values last: their destructors are the only outward sign of the release.
  auto chain_values = std::move(values);
  values = {};
  chain_values.clear();
}

void Exchange::releaseHeadersLocked() {
  if (chain_done_ && header_sent_) headers = net::Headers();
}

void Exchange::ConnectionClosed() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  ended_ = true;
  buffer_.clear();
  auto conn = std::move(conn_);
  std::vector<std::function<void(bool)>> written_fns;
  if (written_ == 0) {
    written_ = 2;
    written_fns.swap(on_written_);
  }
  lock.unlock();
  connection_closed_ = true;
  {
    std::lock_guard drain(drain_mu_);
    drain_cv_.notify_all();
  }
  conn.reset();
  gone->Fire();
  for (auto& fn : written_fns) fn(false);
  lock.lock();
  runEndLocked(lock);
}

void Exchange::OnEnd(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (ended_) {
    lock.unlock();
    fn();
    return;
  }
  on_end_.push_back(std::move(fn));
}

void Exchange::OnAnswered(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (answered_) {
    lock.unlock();
    fn();
    return;
  }
  on_answered_.push_back(std::move(fn));
}

// Runs the end and answered callbacks that are due, outside the lock.
void Exchange::runEndLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::function<void()>> end_fns;
  std::vector<std::function<void()>> answered_fns;
  if (ended_) end_fns.swap(on_end_);
  if (chain_done_ && !answered_ && (!deferred_ || ended_)) {
    answered_ = true;
    answered_fns.swap(on_answered_);
  }
  lock.unlock();
  for (auto& fn : end_fns) fn();
  for (auto& fn : answered_fns) fn();
}

std::string Exchange::headerBlockLocked(bool last, size_t content_length) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(status_);
  out += ' ';
  auto reason = boost::beast::http::obsolete_reason(
      boost::beast::http::int_to_status(static_cast<unsigned>(status_)));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  std::string connection = headers.Get("Connection");
  if (encoding::EqualFold(connection, "close")) keep_alive = false;
  bool has_length = false;
  for (const auto& [name, value] : headers.Entries()) {
    if (encoding::EqualFold(name, "Transfer-Encoding") || encoding::EqualFold(name, "Connection"))
      continue;
    if (!tokenName(name)) continue;
    if (encoding::EqualFold(name, "Content-Length")) {
      // Framing is ours; only HEAD answers may announce a length of their own.
      if (!head) continue;
      has_length = true;
    }
    out += name;
    out += ": ";
    appendValue(out, value);
    out += "\r\n";
  }
  if (!headers.Has("Date")) {
    out += "Date: ";
    out += encoding::HTTPDateNow();
    out += "\r\n";
  }
  if (bodyAllowed(status_)) {
    if (last) {
      if (!has_length) {
        out += "Content-Length: ";
        out += std::to_string(content_length);
        out += "\r\n";
      }
    } else if (head) {
      // A streamed HEAD answer announces no length and sends no body.
    } else if (version >= 11) {
      chunked_ = true;
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      close_delimited_ = true;
      keep_alive = false;
    }
  }
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

void Exchange::sendLocked(bool last) {
  if (closed_) {
    if (last) ended_ = true;
    return;
  }
  std::string head_block;  // goes out before out, in the same send
  std::string out;
  // Only a stream that is still being written once its answer has started is dropped for a
  // client that lags behind; what a handler had written before the first send is its answer.
  const bool continuing = header_sent_;
  if (!header_sent_) {
    head_block = headerBlockLocked(last, head ? head_length_ : buffer_.size());
    header_sent_ = true;
    releaseHeadersLocked();
  }
  if (!buffer_.empty()) {
    if (chunked_) {
      appendHex(out, buffer_.size());
      out += "\r\n";
      out += buffer_;
      out += "\r\n";
    } else {
      out.swap(buffer_);
    }
    // A long-lived stream should not keep the capacity of its largest write.
    std::string().swap(buffer_);
  }
  if (last) {
    if (chunked_) out += "0\r\n\r\n";
    ended_ = true;
  }
  if (head_block.empty() && out.empty() && !last) return;
  if (!conn_) {
    ended_ = true;
    return;
  }
  const size_t size = head_block.size() + out.size();
  size_t queued = backlog.fetch_add(size) + size;
  conn_->Send(shared_from_this(), std::move(head_block), std::move(out), last, keep_alive);
  if (!last && streamed_ && continuing && queued > backlog_limit_) conn_->Abort();
  if (last) conn_.reset();
}

}  // namespace kelpo::platform::http::detail
