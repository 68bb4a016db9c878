/*
 * Accepts connections on a loopback port chosen by the kernel and answers each request with what
 * the test's handler returns. One thread accepts and starts a serving thread for each connection,
 * which reads request after request, records each under mu_ and then calls the handler without the
 * lock. The handler may therefore run on several threads at once. The destructor wakes the threads
 * by shutting their sockets down and closes connections only after joining them.
 */
#include "test/docker_engine/fake_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kelpo::testing {

namespace {

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    default:
      return status >= 500 ? "Internal Server Error" : "Other";
  }
}

bool sendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

FakeEngine::FakeEngine(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_ = std::thread([this] {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      // The flag is checked and the connection listed under one lock, so the destructor either
      // finds the connection to shut down or this thread sees stopping_.
      std::lock_guard lock(mu_);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      conn_fds_.push_back(fd);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

FakeEngine::~FakeEngine() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_.join();
  ::close(listen_fd_);
  // Joined without mu_, which a serving thread may still need to record its request.
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  for (int fd : conn_fds_) ::close(fd);
}

std::string FakeEngine::Host() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

std::vector<FakeRequest> FakeEngine::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeEngine::serve(int fd) {
  std::string in;
  char buf[8192];
  for (;;) {
    std::size_t head_end;
    // Bytes left from the last read are searched first, since one recv can bring more than one
    // request.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = in.substr(0, head_end);
    in.erase(0, head_end + 4);

    FakeRequest req;
    std::size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    // In "GET /info HTTP/1.1" the spaces are at 3 and 9, so the target is the 5 characters from 4.
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t content_length = 0;
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      // The last field has no line end, because head stops before the blank line.
      if (e == std::string::npos) e = head.size();
      std::string field = head.substr(pos, e - pos);
      pos = e + 2;
      std::size_t colon = field.find(':');
      if (colon == std::string::npos) continue;
      if (lower(field.substr(0, colon)) == "content-length") {
        content_length = std::stoul(field.substr(colon + 1));
      }
    }
    while (in.size() < content_length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    req.body = in.substr(0, content_length);
    in.erase(0, content_length);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }

    FakeAnswer ans = handler_(req);
    std::string out = "HTTP/1.1 " + std::to_string(ans.status) + " " + reason(ans.status) + "\r\n";
    if (!ans.content_type.empty() && !ans.body.empty()) {
      out += "Content-Type: " + ans.content_type + "\r\n";
    }
    // HTTP gives 204 and 304 no body; bytes sent after them would be read as the next answer.
    if (ans.status != 204 && ans.status != 304) {
      out += "Content-Length: " + std::to_string(ans.body.size()) + "\r\n";
    }
    out += "\r\n";
    if (ans.status != 204 && ans.status != 304) out += ans.body;
    if (!sendAll(fd, out)) return;
  }
}

}  // namespace kelpo::testing
