/*
 * Sends raw requests over a single TCP connection and parses the answers out of one receive
 * buffer. Socket reads go through fill(), which appends to buf until a deadline; readLine and
 * readN take bytes from the front, so the start of a following answer waits there for the next
 * read. header() must run before piece(), because it sets the framing state that piece() follows.
 * Read runs both up to the end of the body, while ReadHeader and ReadSome offer the two steps
 * separately.
 */
#include "platform/http/testing/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/encoding/text.h"

namespace kelpo::platform::http::testing {

struct Client::Impl {
  int fd = -1;
  std::string buf;  // bytes read and not yet consumed
  bool eof = false;
  // Streaming state after ReadHeader.
  bool chunked = false;
  bool stream_done = false;
  int64_t remaining = -1;  // content-length left, -1 unknown

  using Clock = std::chrono::steady_clock;

  // Reads more bytes; false on timeout, EOF or error.
  bool fill(Clock::time_point deadline) {
    if (fd < 0 || eof) return false;
    auto now = Clock::now();
    if (now >= deadline) return false;
    // Each wait gets only what is left of the deadline: 4 s into a 10 s timeout, poll waits at
    // most 6 s.
    int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    // A hang-up also makes poll return a positive count, and recv then sets eof; a timeout leaves
    // eof false, which is how callers tell the two apart.
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof = true;
      return false;
    }
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  bool readLine(std::string& line, Clock::time_point deadline) {
    for (;;) {
      size_t eol = buf.find("\r\n");
      if (eol != std::string::npos) {
        line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        return true;
      }
      if (!fill(deadline)) return false;
    }
  }

  bool readN(size_t n, std::string& out, Clock::time_point deadline) {
    // Nothing is consumed until all n bytes are there, and a failure leaves out unchanged.
    while (buf.size() < n) {
      if (!fill(deadline)) return false;
    }
    out.append(buf, 0, n);
    buf.erase(0, n);
    return true;
  }

  Result<Response> header(Clock::time_point deadline) {
    Response r;
    std::string line;
    if (!readLine(line, deadline)) return Fail(eof ? "connection closed" : "timeout");
    // "HTTP/1.1 200 OK"
    if (line.size() < 12 || !line.starts_with("HTTP/1.")) return Fail("bad status line: " + line);
    // At least 12 characters were checked, the length of "HTTP/1.1 200", so positions 9 to 11
    // exist.
    r.status = std::stoi(line.substr(9, 3));
    for (;;) {
      if (!readLine(line, deadline)) return Fail("truncated header");
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) return Fail("bad header line: " + line);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      r.headers.Add(line.substr(0, colon), value);
    }
    r.keep_alive = !encoding::EqualFold(r.headers.Get("Connection"), "close");
    chunked = encoding::EqualFold(r.headers.Get("Transfer-Encoding"), "chunked");
    remaining = r.headers.Has("Content-Length") ? std::stoll(r.headers.Get("Content-Length")) : -1;
    // Cleared for each answer, or piece() would take the next body on this connection as already
    // finished.
    stream_done = false;
    return r;
  }

  // One piece of the body: a chunk, the rest of a length, or what arrives of a
  // close-delimited body. Empty with stream_done at the end.
  Result<std::string> piece(Clock::time_point deadline) {
    std::string out;
    if (stream_done) return out;
    if (chunked) {
      std::string line;
      if (!readLine(line, deadline)) return Fail(eof ? "connection closed" : "timeout");
      // The size is hexadecimal and parsing stops at the first other character: "1a" and "1a;x=y"
      // both give 26.
      size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) {
        // Trailer fields are read and dropped up to the blank line, so that the next answer starts
        // at the front of buf.
        std::string trailer;
        do {
          if (!readLine(trailer, deadline)) return Fail("truncated trailer");
        } while (!trailer.empty());
        stream_done = true;
        return out;
      }
      if (!readN(size, out, deadline)) return Fail("truncated chunk");
      std::string crlf;
      // The line end after the data must go too, or the next call would read an empty line as the
      // chunk size.
      if (!readN(2, crlf, deadline)) return Fail("truncated chunk end");
      return out;
    }
    if (remaining >= 0) {
      if (!readN(static_cast<size_t>(remaining), out, deadline)) return Fail("truncated body");
      remaining = 0;
      stream_done = true;
      return out;
    }
    // Without framing only the peer's close ends the body, so eof is success here and a timeout is
    // a failure.
    if (buf.empty() && !fill(deadline)) {
      if (eof) {
        stream_done = true;
        return out;
      }
      return Fail("timeout");
    }
    out.swap(buf);
    return out;
  }
};

Client::Client(uint16_t port) : impl_(std::make_unique<Impl>()) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  impl_->fd = fd;
}

Client::~Client() { Close(); }

bool Client::Connected() const { return impl_->fd >= 0; }

void Client::Close() {
  if (impl_->fd >= 0) ::close(impl_->fd);
  impl_->fd = -1;
}

void Client::ShutdownWrite() {
  if (impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_WR);
}

Status Client::Send(std::string_view bytes) {
  if (impl_->fd < 0) return Fail("not connected");
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. send may take
    // only part of the bytes, so the rest goes round again.
    ssize_t n = ::send(impl_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<Response> Client::Read(bool head, std::chrono::milliseconds timeout) {
  auto deadline = Impl::Clock::now() + timeout;
  auto r = impl_->header(deadline);
  if (!r) return r;
  // These answers end at their header even if it carries a Content-Length, so waiting for a body
  // would run into the timeout. An interim 1xx answer is returned by itself, and the final one
  // needs another Read.
  bool no_body = head || r->status / 100 == 1 || r->status == 204 || r->status == 304;
  if (no_body) return r;
  for (;;) {
    auto piece = impl_->piece(deadline);
    if (!piece) return std::unexpected(piece.error());
    r->body += *piece;
    if (impl_->stream_done) break;
  }
  return r;
}

Result<Response> Client::ReadHeader(std::chrono::milliseconds timeout) {
  return impl_->header(Impl::Clock::now() + timeout);
}

Result<std::string> Client::ReadSome(std::chrono::milliseconds timeout) {
  return impl_->piece(Impl::Clock::now() + timeout);
}

bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Impl::Clock::now() + timeout;
  while (!impl_->eof) {
    // Data that arrives before the close is kept in buf and the wait goes on; only a failed fill
    // without eof gives up.
    if (!impl_->fill(deadline) && !impl_->eof) return false;
  }
  return true;
}

Result<Response> Client::Do(std::string_view method, std::string_view target,
                            std::string_view headers, std::string_view body) {
  std::string req;
  req += method;
  req += ' ';
  req += target;
  req += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  req += headers;
  // An empty POST, PUT or PATCH still states a Content-Length of 0; an empty GET sends no such
  // line.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  if (auto st = Send(req); !st) return std::unexpected(st.error());
  return Read(method == "HEAD");
}

Result<Response> Fetch(uint16_t port, std::string_view method, std::string_view target,
                       std::string_view headers, std::string_view body) {
  Client c(port);
  if (!c.Connected()) return Fail("connect failed");
  return c.Do(method, target, headers, body);
}

}  // namespace kelpo::platform::http::testing
