/*
 * Sends an agent's HTTP requests to a server over short-lived blocking sockets, and streams the
 * live output of jobs to readers that connect back. Requests go through send(), which opens a
 * socket bound to the agent's address, writes one request, reads one answer and drops the
 * connection. On the serving side, the handler set up in listen() finds a job's LiveLog and
 * attaches a deferred response to it; Raw() then feeds that response and End() completes it.
 * Start() settles the address first, because both sides depend on it.
 */
#include "test/fakes/agent/fake_agent.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <random>
#include <thread>
#include <utility>

#include "platform/encoding/percent.h"
#include "platform/http/context.h"
#include "platform/http/server.h"
#include "platform/http/stream.h"

namespace kelpo::fakes::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

nlohmann::json Answer::JSON() const {
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// Stdout("hello\n") has a 6-byte payload, so the header is 01 00 00 00 00 00 00 06. A payload of
// 300 bytes ends its header with 00 00 01 2c.
std::string Frame(uint8_t stream, std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out;
  out.reserve(8 + payload.size());
  out.push_back(static_cast<char>(stream));
  out.append(3, '\0');
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(payload);
  return out;
}

// --- live logs ---

void LiveLog::Raw(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Output given after End() is dropped, so every reader that attaches later is sent the same
  // bytes.
  if (ended_) return;
  bytes_.append(bytes);
  // Nothing removes a reader at the moment its connection closes. It stays in the list until the
  // next Raw() prunes it here, or End() empties the list.
  std::erase_if(readers_, [](const auto& r) { return r->Closed(); });
  // Writes are queued on the connection and never block.
  for (const auto& r : readers_) (void)r->Write(bytes);
}

void LiveLog::End() {
  std::vector<std::shared_ptr<platform::http::Stream>> readers;
  {
    std::lock_guard lock(mu_);
    // ended_ is set in the same locked section that takes the readers. A reader attaching at that
    // moment is either in the swapped list, or sees ended_ in attach() and is closed there.
    ended_ = true;
    readers.swap(readers_);
  }
  for (const auto& r : readers) r->Close();
}

int LiveLog::Open() const {
  std::lock_guard lock(counts_->mu);
  return counts_->open;
}

int LiveLog::Served() const {
  std::lock_guard lock(counts_->mu);
  return counts_->served;
}

bool LiveLog::WaitOpen(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(counts_->mu);
  // The test is equality, not "at least": n = 0 waits until all readers have gone, and a count
  // that passes through n quickly may be missed. A timeout returns false.
  return counts_->cv.wait_for(lock, timeout, [&] { return counts_->open == n; });
}

void LiveLog::attach(const std::shared_ptr<platform::http::Stream>& stream) {
  {
    // The reader is counted before any byte is written, so a client that has received output is
    // already included in Served().
    std::lock_guard lock(counts_->mu);
    ++counts_->served;
    ++counts_->open;
    counts_->cv.notify_all();
  }
  // The callback holds the shared counters rather than this, because a stream may close after the
  // LiveLog is gone.
  stream->OnClose([counts = counts_] {
    std::lock_guard lock(counts->mu);
    --counts->open;
    counts->cv.notify_all();
  });
  // mu_ stays held from the replay until the reader is registered. Raw() takes the same lock, so
  // no bytes are lost, repeated or sent ahead of the replay.
  std::lock_guard lock(mu_);
  stream->SetStatus(200);
  stream->SetHeader("Content-Type", "application/octet-stream");
  // The head goes out at once, with what the job wrote so far.
  (void)stream->Write(bytes_);
  if (ended_) {
    stream->Close();
  } else {
    readers_.push_back(stream);
  }
}

// --- the agent's requests ---

namespace {

// The socket of a request in progress, so that another thread can drop the connection.
struct connection {
  std::mutex mu;
  int fd = -1;
  bool abandoned = false;

  void Set(int new_fd) {
    std::lock_guard lock(mu);
    fd = new_fd;
    // Covers an Abandon() that came before the socket was registered: it found no descriptor, so
    // the shutdown happens here.
    if (abandoned && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void Abandon() {
    std::lock_guard lock(mu);
    abandoned = true;
    // shutdown() wakes a read blocked in send() but leaves the descriptor open. Closing it remains
    // the job of the socket object on the sending thread.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

Result<std::pair<asio::ip::address, uint16_t>> parseHostPort(const std::string& text) {
  // The last colon separates the port, so "[::1]:8000" gives "[::1]" and 8000, and the brackets
  // are then removed for make_address(). Host names are not looked up; only literal addresses
  // pass.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return Fail("no port in " + text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  const std::string port_text = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number: an empty port, "80x" and 65536 are all refused.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Fail("bad port in " + text);
  }
  boost::system::error_code err;
  auto ip = asio::ip::make_address(host, err);
  if (err) return Fail("bad address " + host + ": " + err.message());
  return std::make_pair(ip, static_cast<uint16_t>(port));
}

// Only address, socket and protocol errors give a failed Result; an HTTP error status is an
// ordinary Answer. conn may be null when no other thread needs to cut the request short.
Result<Answer> send(const Options& options, std::string_view method, std::string_view target,
                    std::string_view content_type, std::string_view body, connection* conn) {
  auto server = parseHostPort(options.server);
  if (!server) return Fail(server.error());
  boost::system::error_code ec;
  const auto local = asio::ip::make_address(options.address, ec);
  if (ec) return Fail("bad local address " + options.address + ": " + ec.message());

  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.open(server->first.is_v6() ? tcp::v6() : tcp::v4(), ec);
  if (ec) return Fail("socket: " + ec.message());
  // Leave from the agent's own address, so the server sees it as the peer.
  socket.bind(tcp::endpoint(local, 0), ec);
  if (ec) return Fail("bind " + options.address + ": " + ec.message());
  socket.connect(tcp::endpoint(server->first, server->second), ec);
  if (ec) return Fail("connect " + options.server + ": " + ec.message());
  if (conn) conn->Set(socket.native_handle());
  // Declared after the socket, so it is destroyed first on every return. The descriptor is
  // withdrawn before it is closed, and a late Abandon() cannot shut down an unrelated socket that
  // reuses its number.
  struct unset {
    connection* c;
    ~unset() {
      if (c) c->Set(-1);
    }
  } clear{conn};

  namespace http = beast::http;
  http::request<http::string_body> req;
  req.method_string(beast::string_view(method.data(), method.size()));
  req.target(beast::string_view(target.data(), target.size()));
  req.version(11);
  req.set(http::field::host, options.server);
  req.set(http::field::user_agent, "kelpo-fake-agent");
  req.set(http::field::connection, "close");
  if (!content_type.empty()) {
    req.set(http::field::content_type,
            beast::string_view(content_type.data(), content_type.size()));
  }
  req.body() = std::string(body);
  req.prepare_payload();
  http::write(socket, req, ec);
  if (ec) return Fail("write: " + ec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Lifts Beast's default limit on body size, so a large answer does not end as a read error.
  parser.body_limit(boost::none);
  http::read(socket, buffer, parser, ec);
  if (ec) return Fail("read: " + ec.message());
  const auto& res = parser.get();
  Answer answer;
  answer.status = static_cast<int>(res.result_int());
  answer.content_type = std::string(res[http::field::content_type]);
  answer.body = res.body();
  return answer;
}

std::string escapeSegment(std::string_view s) { return platform::encoding::PathEscape(s); }

}  // namespace

struct FakeAgent::PendingPoll::State {
  connection conn;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Answer>> result;
  std::thread thread;
};

// Abandon() comes before join(), which would otherwise block until the server answers the poll.
// Joining is required, since destroying a joinable std::thread ends the program.
FakeAgent::PendingPoll::~PendingPoll() {
  if (!state_) return;
  Abandon();
  if (state_->thread.joinable()) state_->thread.join();
}

std::optional<Result<Answer>> FakeAgent::PendingPoll::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // An empty optional means the time ran out; a failed Result inside it means the request itself
  // failed. The result is copied out, so Wait() may be called again.
  if (!state_->cv.wait_for(lock, timeout, [&] { return state_->result.has_value(); })) {
    return std::nullopt;
  }
  return state_->result;
}

void FakeAgent::PendingPoll::Abandon() { state_->conn.Abandon(); }

std::unique_ptr<FakeAgent::PendingPoll> FakeAgent::StartPoll() {
  auto poll = std::make_unique<PendingPoll>();
  poll->state_ = std::make_shared<PendingPoll::State>();
  auto state = poll->state_;
  const std::string target = "/api/queue/pull" + TokenQuery();
  // The thread works on copies of the options and target and shares only the state, so it never
  // touches the FakeAgent. state->mu is taken after send() returns, which lets Wait() time out
  // meanwhile.
  state->thread = std::thread([state, options = options_, target] {
    auto result = send(options, "POST", target, {}, {}, &state->conn);
    std::lock_guard lock(state->mu);
    state->result = std::move(result);
    state->cv.notify_all();
  });
  return poll;
}

Result<Answer> FakeAgent::Poll() {
  return send(options_, "POST", "/api/queue/pull" + TokenQuery(), {}, {}, nullptr);
}

Result<Answer> FakeAgent::PushBuild(std::string_view owner, std::string_view name,
                                    const nlohmann::json& build) {
  const std::string target =
      "/api/queue/push/" + escapeSegment(owner) + "/" + escapeSegment(name) + TokenQuery();
  return send(options_, "POST", target, "application/json", build.dump(), nullptr);
}

Result<Answer> FakeAgent::PushJob(std::string_view owner, std::string_view name,
                                  std::string_view build, const nlohmann::json& job) {
  const std::string target = "/api/queue/push/" + escapeSegment(owner) + "/" + escapeSegment(name) +
                             "/" + escapeSegment(build) + TokenQuery();
  return send(options_, "POST", target, "application/json", job.dump(), nullptr);
}

Result<Answer> FakeAgent::PushLogs(std::string_view owner, std::string_view name,
                                   std::string_view build, std::string_view job,
                                   std::string_view log) {
  const std::string target = "/api/queue/push/" + escapeSegment(owner) + "/" + escapeSegment(name) +
                             "/" + escapeSegment(build) + "/" + escapeSegment(job) + "/logs" +
                             TokenQuery();
  return send(options_, "POST", target, "application/octet-stream", log, nullptr);
}

Result<Answer> FakeAgent::Request(std::string_view method, std::string_view target,
                                  std::string_view content_type, std::string_view body) {
  return send(options_, method, target, content_type, body, nullptr);
}

std::string FakeAgent::TokenQuery() const {
  return "?token=" + platform::encoding::QueryEscape(options_.secret);
}

// --- the live-log service ---

std::string FakeAgent::LogAddress() const {
  const std::string port = std::to_string(options_.log_port);
  // A colon marks an IPv6 address, which needs brackets: "::1" becomes "[::1]:1999".
  if (options_.address.find(':') != std::string::npos) {
    return "[" + options_.address + "]:" + port;
  }
  return options_.address + ":" + port;
}

// Whoever asks first, test or reader, creates the log, so a reader may connect before the test
// writes anything. It locks mu_, which callers must not already hold.
std::shared_ptr<LiveLog> FakeAgent::Job(int64_t job_id) {
  std::lock_guard lock(mu_);
  auto& log = jobs_[job_id];
  if (!log) log = std::make_shared<LiveLog>();
  return log;
}

void FakeAgent::AnswerStatus(int64_t job_id, int status) {
  std::lock_guard lock(mu_);
  statuses_[job_id] = status;
}

std::vector<std::string> FakeAgent::LogRequests() const {
  std::lock_guard lock(mu_);
  return log_requests_;
}

Status FakeAgent::listen() {
  logs_ = std::make_unique<platform::http::Server>([this](platform::http::Context& c) {
    const auto& req = c.Req();
    {
      // Recorded before any check, so refused requests are listed too.
      std::lock_guard lock(mu_);
      log_requests_.push_back(req.Target());
    }
    constexpr std::string_view prefix = "/stream/";
    const std::string& path = req.Path();
    int64_t id = 0;
    // min() keeps the pointer inside a path shorter than the prefix; the prefix itself is checked
    // below. "/stream/42" gives 42, while "/stream/" and "/stream/42x" get 404.
    const char* first = path.data() + std::min(path.size(), prefix.size());
    const char* last = path.data() + path.size();
    auto [end, ec] = std::from_chars(first, last, id);
    if (req.Method() != "GET" || path.rfind(prefix, 0) != 0 || ec != std::errc() || end != last) {
      c.SetStatus(404);
      return;
    }
    if (c.Query("token") != options_.secret) {
      c.SetStatus(401);
      return;
    }
    {
      // The lock has its own scope because Job() below locks mu_ again, which would deadlock if it
      // were still held.
      std::lock_guard lock(mu_);
      if (auto it = statuses_.find(id); it != statuses_.end()) {
        c.SetStatus(it->second);
        return;
      }
    }
    Job(id)->attach(c.Defer());
  });
  const std::string host = options_.address.find(':') != std::string::npos
                               ? "[" + options_.address + "]"
                               : options_.address;
  auto st = logs_->Listen(host + ":" + std::to_string(options_.log_port));
  if (!st) {
    // Dropping the failed server lets Start() call listen() again with another address.
    logs_.reset();
    return st;
  }
  logs_->Start();
  return {};
}

Result<std::unique_ptr<FakeAgent>> FakeAgent::Start(Options options) {
  // Must be read before options is moved from.
  const bool pick = options.address.empty();
  std::unique_ptr<FakeAgent> agent(new FakeAgent(std::move(options)));
  if (!pick) {
    if (agent->options_.serve_logs) {
      if (auto st = agent->listen(); !st) return Fail(st.error());
    }
    return agent;
  }
  // A loopback address no other test uses now: 127.0.0.0/8 is all local, and the log port is
  // fixed, so the address is what keeps agents of parallel tests apart.
  std::random_device seed;
  std::mt19937 rng(seed());
  // Starting each octet at 2 keeps the choice clear of 127.0.0.1.
  std::uniform_int_distribution<int> octet(2, 254);
  Error last("no free loopback address");
  for (int attempt = 0; attempt < 64; ++attempt) {
    agent->options_.address = "127." + std::to_string(octet(rng)) + "." +
                              std::to_string(octet(rng)) + "." + std::to_string(octet(rng));
    // Without a log server nothing is bound here, so the first address drawn is used. Otherwise a
    // successful listen() is the proof that the address is free, and the last error is returned
    // after 64 failures.
    if (!agent->options_.serve_logs) return agent;
    auto st = agent->listen();
    if (st) return agent;
    last = st.error();
  }
  return Fail(last);
}

FakeAgent::~FakeAgent() {
  // The handler uses mu_, jobs_ and other members that are destroyed before logs_, so the server
  // is stopped while they still exist.
  if (logs_) logs_->Stop();
}

}  // namespace kelpo::fakes::agent
