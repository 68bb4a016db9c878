// Load driver for the real kelpo-server binary (figures only, no assertions). Every mode starts
// a fake GitHub in this process and the server as a child with a temporary configuration that
// points at it (test/e2e/harness), signs in through the OAuth flow, activates
// Codertocat/Hello-World (its hook address is read back from the fake) and talks to the server
// over loopback.
//
//   kelpo_server_bench serve [--engine E] [--builds N]
//       seed N builds (hook deliveries, drained by agent polls), make a personal token, print
//       URL, TOKEN (the personal token), SESSION, BUILDS, PID and idle figures, then answer
//       "stats" lines on standard input until it closes (wrk runs beside it)
//   kelpo_server_bench hooks [--engine E] [--senders N] [--seconds S]
//       N senders post the real push payload with the installed hook address on keep-alive
//       connections; agent polls drain the queue
//   kelpo_server_bench streams [--streams N] [--polls M]
//       hold N repository event streams and M waiting agent polls from one epoll loop; memory
//       and threads of the server before and after; one build state pushed by an agent, timed
//       until every stream has it
//   kelpo_server_bench startup [--engine E] [--runs N]
//       time from the start of the process to an accepted connection, fresh and existing
//       database; resident memory of the idle server
//   kelpo_server_bench idle [--conns N] [--seconds S] [--helpers H]
//       N connections (held by H child processes, so the driver's own descriptor limit is no
//       bound) each send half a request line and nothing more, while new clients ask for
//       GET /api/user every 50 ms: their answers and latency, the server's descriptors, and how
//       many of the half requests the server dropped
//   kelpo_server_bench slowloris [--conns N] [--seconds S]
//       N connections send one byte of a request header every second: when the server closes
//       each
//   kelpo_server_bench stalled [--readers N] [--seconds S]
//       an agent (a log source in this process, on port 1999 of a loopback address of its own)
//       prints as fast as it is read; N readers open the job's live log and never read: the
//       server's resident memory meanwhile and after they leave, and how much the agent wrote
//   kelpo_server_bench freeport
//
// E is sqlite (default) or postgres (needs KELPO_TEST_POSTGRES: scripts/with-postgres).
// Builds never execute: the server runs with an agent secret.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/site.h"
#include "test/e2e/harness.h"

extern char** environ;

namespace {

namespace e2e = kelpo::e2e;
using kelpo::fakes::github::FakeGitHub;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using e2e::Engine;

using kelpo::bench::kFullName;
using kelpo::bench::kGitHubToken;
using kelpo::bench::kName;
using kelpo::bench::kOwner;
using kelpo::bench::ReadFile;
using kelpo::bench::Site;
constexpr const char* kAgentSecret = "bench-agent-secret";
constexpr const char* kYaml =
    "build:\n"
    "  image: golang:1.4\n"
    "  commands:\n"
    "    - go test\n";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void raiseFileLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// VmRSS (kB) and Threads of a process.
struct ProcStats {
  long rss_kb = -1;
  long threads = -1;
};

ProcStats procStats(pid_t pid) {
  ProcStats st;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) st.rss_kb = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) st.threads = std::stol(line.substr(8));
  }
  return st;
}

double mb(long kb) { return kb / 1024.0; }

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
  };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  p.max = v.back();
  return p;
}

// from: a loopback address to send from ("" for any).
int connectTo(uint16_t port, const std::string& from = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// --- one blocking keep-alive connection ---

struct Answer {
  int status = 0;
  std::string body;
};

class Conn {
 public:
  explicit Conn(uint16_t port, const std::string& from = {})
      : port_(port), fd_(connectTo(port, from)) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Ok() const { return fd_ >= 0; }
  // Unblocks a read in progress on another thread.
  void Shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  std::optional<Answer> Do(const std::string& method, const std::string& target,
                           const std::string& headers = {}, const std::string& body = {}) {
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + headers +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!sendAll(fd_, req)) return std::nullopt;
    return read();
  }

 private:
  bool fill() {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  std::optional<Answer> read() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    Answer a;
    if (head.size() < 12) return std::nullopt;
    a.status = std::atoi(head.c_str() + 9);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    size_t cl = lower.find("\r\ncontent-length:");
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
        if (size == 0) {
          // Last chunk; no trailers are sent.
          while (buf_.size() < eol + 4) {
            if (!fill()) return std::nullopt;
          }
          buf_.erase(0, eol + 4);
          return a;
        }
        while (buf_.size() < eol + 2 + size + 2) {
          if (!fill()) return std::nullopt;
        }
        a.body.append(buf_, eol + 2, size);
        buf_.erase(0, eol + 2 + size + 2);
      }
    }
    if (cl != std::string::npos) {
      size_t len = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
      while (buf_.size() < len) {
        if (!fill()) return std::nullopt;
      }
      a.body = buf_.substr(0, len);
      buf_.erase(0, len);
    }
    return a;
  }

  uint16_t port_;
  int fd_;
  std::string buf_;
};

// --- the site: fake GitHub, the server, a signed-in administrator, activated repositories ---

// The push of repository `repo` (round robin) to its installed hook address.
std::optional<Answer> deliver(const Site& site, Conn& conn, size_t repo = 0) {
  const auto& r = site.repos[repo % site.repos.size()];
  return conn.Do("POST", r.hook_target,
                 "X-GitHub-Event: push\r\nContent-Type: application/json\r\n", r.push);
}

// The server with an agent secret (builds never execute) and `repositories` repositories.
bool setUp(Site& site, Engine engine, int repositories = 1) {
  e2e::Options options;
  options.engine = engine;
  options.agent_secret = kAgentSecret;
  return kelpo::bench::SetUp(site, options, kYaml, repositories);
}

// Seeds n builds through the hook, as GitHub would deliver them, from a few senders at once;
// agent polls take the works off the queue meanwhile (it holds 999 waiting works, and a
// full queue holds the hook's answer back).
bool seedBuilds(Site& site, int n, int senders = 4, int pollers = 2);
// Whether the agent endpoints are routed: a poll with a wrong token meets the agent gate (401)
// rather than the router's 405.
bool agentRoutes(Site& site) {
  Conn conn(site.Port());
  auto a = conn.Do("POST", "/api/queue/pull?token=not-the-secret");
  return a && a->status == 401;
}

std::string pullTarget() { return std::string("/api/queue/pull?token=") + kAgentSecret; }

bool seedBuilds(Site& site, int n, int senders, int pollers) {
  std::atomic<int> next{0};
  std::atomic<int> delivered{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Conn>> poll_conns;
  std::vector<std::thread> poll_threads;
  for (int i = 0; i < pollers; ++i) {
    poll_conns.push_back(std::make_unique<Conn>(site.Port()));
    Conn* c = poll_conns.back().get();
    poll_threads.emplace_back([c, &stop] {
      while (!stop.load()) {
        if (!c->Do("POST", pullTarget())) return;
      }
    });
  }
  std::vector<std::thread> threads;
  for (int s = 0; s < std::max(1, senders); ++s) {
    threads.emplace_back([&] {
      Conn conn(site.Port());
      while (!failed.load() && next.fetch_add(1) < n) {
        auto a = deliver(site, conn);
        if (!a || a->status != 200) {
          std::cerr << "bench: seeding hook answered " << (a ? a->status : 0) << "\n";
          failed = true;
          return;
        }
        delivered++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The last works reach the pollers; a poll left waiting is ended by closing its connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  for (auto& c : poll_conns) c->Shutdown();
  for (auto& t : poll_threads) t.join();
  return !failed.load() && delivered.load() == n;
}

// Takes every waiting work off the queue (one poll each; the last poll would wait, so the
// number to take is known: seeded).
int drainWorks(Site& site, int n) {
  int taken = 0;
  Conn conn(site.Port());
  for (int i = 0; i < n; ++i) {
    auto a = conn.Do("POST", pullTarget());
    if (!a || a->status != 200) break;
    taken++;
  }
  return taken;
}

// --- arguments ---

struct Args {
  std::map<std::string, std::string> opts;
  std::string Get(const std::string& name, const std::string& def) const {
    auto it = opts.find(name);
    return it == opts.end() ? def : it->second;
  }
  int Int(const std::string& name, int def) const {
    auto it = opts.find(name);
    return it == opts.end() ? def : std::atoi(it->second.c_str());
  }
};

Args parseArgs(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i < argc; ++i) {
    std::string k = argv[i];
    if (k.starts_with("--") && i + 1 < argc) a.opts[k.substr(2)] = argv[++i];
  }
  return a;
}

// --- serve: the server with n builds, for wrk ---

int serve(const Args& args) {
  auto engine = kelpo::bench::ParseEngine(args.Get("engine", "sqlite"));
  if (!engine) return 2;
  Site site;
  if (!setUp(site, *engine)) return 1;
  const int builds = args.Int("builds", 20);
  auto t_seed = Clock::now();
  if (!seedBuilds(site, builds)) return 1;
  const double seed_s = std::chrono::duration<double>(Clock::now() - t_seed).count();
  // API clients sign their requests with a personal token.
  Conn conn(site.Port());
  auto made = conn.Do("POST", "/api/user/tokens",
                      site.Bearer() + "Content-Type: application/json\r\n", R"({"label":"bench"})");
  Json made_json = made ? Json::parse(made->body, nullptr, false) : Json();
  if (!made || made->status != 200 || !made_json.is_object() || !made_json.contains("hash")) {
    std::cerr << "bench: POST /api/user/tokens answered " << (made ? made->status : 0) << "\n";
    return 1;
  }
  const std::string token = made_json["hash"].get<std::string>();
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  const std::string target = std::string("/api/repos/") + kFullName + "/builds";
  auto list = conn.Do("GET", target, bearer);
  Json listed = list ? Json::parse(list->body, nullptr, false) : Json();
  auto me = conn.Do("GET", "/api/user", bearer);
  if (!list || list->status != 200 || !listed.is_array() || !me || me->status != 200) {
    std::cerr << "bench: the build list or the user did not answer 200\n";
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ProcStats idle = procStats(site.Pid());
  std::cout << "URL " << site.kelpo->URL() << "\n"
            << "TOKEN " << token << "\n"
            << "SESSION " << site.session << "\n"
            << "BUILDS " << target << " " << listed.size() << " " << list->body.size() << " "
            << builds << "\n"
            << "USER /api/user " << me->body.size() << "\n"
            << "SEEDED " << builds << " " << seed_s << "\n"
            << "PID " << site.Pid() << "\n"
            << "STATS " << idle.rss_kb << " " << idle.threads << "\n"
            << "READY" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stats") {
      ProcStats st = procStats(site.Pid());
      std::cout << "STATS " << st.rss_kb << " " << st.threads << std::endl;
    }
  }
  return 0;
}

// --- hooks: concurrent senders, the queue drained by agent polls ---

int hooks(const Args& args) {
  auto engine = kelpo::bench::ParseEngine(args.Get("engine", "sqlite"));
  if (!engine) return 2;
  const int senders = args.Int("senders", 16);
  const int seconds = args.Int("seconds", 10);
  const int pollers = args.Int("pollers", 4);
  const int repositories = std::max(1, args.Int("repos", 1));
  Site site;
  if (!setUp(site, *engine, repositories)) return 1;
  const bool drain = agentRoutes(site);
  // Without agent endpoints nothing takes works off the queue (older builds blocked the sender
  // at 999 waiting works): the run is cut short below that.
  const int cap = drain ? 0 : 990;
  auto statusCount = [&] {
    size_t n = 0;
    for (const auto& r : site.repos) n += site.gh.Statuses(kOwner, r.name).size();
    return n;
  };

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::atomic<int> taken{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(senders));
  std::vector<int> failures(static_cast<size_t>(senders), 0);
  std::vector<std::map<int, int>> statuses(static_cast<size_t>(senders));

  std::vector<std::unique_ptr<Conn>> poll_conns;
  std::vector<std::thread> poll_threads;
  if (drain) {
    for (int i = 0; i < pollers; ++i) {
      poll_conns.push_back(std::make_unique<Conn>(site.Port()));
      Conn* c = poll_conns.back().get();
      poll_threads.emplace_back([c, &stop, &taken] {
        while (!stop.load()) {
          auto a = c->Do("POST", pullTarget());
          if (!a) return;
          if (a->status == 200) taken++;
        }
      });
    }
  }

  // A short warm-up on one connection (caches, statement preparation, the pool).
  const int warmup = 20;
  {
    Conn warm(site.Port());
    for (int i = 0; i < warmup; ++i) (void)deliver(site, warm, static_cast<size_t>(i));
  }
  // The warm-up's works leave the queue before the count starts.
  for (int i = 0; drain && i < 200 && taken.load() < warmup; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const size_t statuses_before = statusCount();
  const int taken_before = taken.load();

  auto t0 = Clock::now();
  const auto deadline = t0 + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      Conn conn(site.Port());
      if (!conn.Ok()) {
        failures[static_cast<size_t>(s)]++;
        return;
      }
      while (Clock::now() < deadline) {
        if (cap && sent.fetch_add(1) >= cap - warmup) break;
        auto t = Clock::now();
        auto a = deliver(site, conn, static_cast<size_t>(s));
        if (!a) {
          failures[static_cast<size_t>(s)]++;
          return;
        }
        latencies[static_cast<size_t>(s)].push_back(ms(Clock::now() - t));
        statuses[static_cast<size_t>(s)][a->status]++;
      }
    });
  }
  for (auto& t : threads) t.join();
  auto t1 = Clock::now();

  std::vector<double> all;
  std::map<int, int> by_status;
  int broken = 0;
  for (int s = 0; s < senders; ++s) {
    all.insert(all.end(), latencies[static_cast<size_t>(s)].begin(),
               latencies[static_cast<size_t>(s)].end());
    for (auto [k, v] : statuses[static_cast<size_t>(s)]) by_status[k] += v;
    broken += failures[static_cast<size_t>(s)];
  }
  const int accepted = by_status[200];

  // Every accepted hook's status reaches the fake before its handler returns; the works may
  // still be on their way to the pollers.
  size_t posted = 0;
  for (int i = 0; i < 200; ++i) {
    posted = statusCount() - statuses_before;
    if (posted >= static_cast<size_t>(accepted) &&
        (!drain || taken.load() - taken_before >= accepted)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  stop = true;
  for (auto& c : poll_conns) c->Shutdown();
  for (auto& t : poll_threads) t.join();

  // Builds stored during the run: the numbers reached, less the warm-up's.
  int64_t stored = -warmup;
  if (auto store = site.kelpo->OpenStore()) {
    for (const auto& r : site.repos) {
      auto repo = (*store)->RepoName(kOwner, r.name);
      if (!repo) continue;
      if (auto last = (*store)->BuildLast(*repo, "master")) stored += (*last)->Number;
    }
  }

  const double secs = std::chrono::duration<double>(t1 - t0).count();
  Percentiles p = percentiles(all);
  std::string others;
  for (auto [k, v] : by_status) {
    if (k != 200) others += " " + std::to_string(k) + " x" + std::to_string(v);
  }
  std::printf(
      "hooks: %d senders on %d repositor%s, %.1f s%s; accepted (200) %d, other "
      "answers:%s, broken connections %d\n",
      senders, repositories, repositories == 1 ? "y" : "ies", secs,
      cap ? " (cut at 990: no agent endpoint drains the queue)" : "", accepted,
      others.empty() ? " none" : others.c_str(), broken);
  std::printf(
      "hooks: %lld builds stored, %zu commit statuses posted to the fake, %s works "
      "queued and taken by %d agent polls\n",
      static_cast<long long>(stored), posted,
      drain ? std::to_string(taken.load() - taken_before).c_str() : "?", drain ? pollers : 0);
  std::printf("RESULT hooks/s %.0f p50 %.2fms p99 %.2fms max %.2fms\n", accepted / secs, p.p50,
              p.p99, p.max);
  return 0;
}

// --- streams: event streams and waiting polls held by one epoll loop ---

struct Peer {
  int fd = -1;
  int state = 0;  // 0 waiting for the answer's header, 1 open, 2 got the event, 3 failed
  int status = 0;
  std::string buf;
};

class Holder {
 public:
  explicit Holder(uint16_t port) : port_(port), ep_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~Holder() {
    for (auto& p : peers_) {
      if (p.fd >= 0) ::close(p.fd);
    }
    ::close(ep_);
  }

  // Opens n connections sending request, keeping at most window whose answer header has not
  // come yet (so the listen queue never overflows); expect_header: wait for a header at all.
  // Returns the number opened.
  size_t Open(size_t n, const std::string& request, size_t window, bool expect_header) {
    size_t first = peers_.size();
    peers_.reserve(first + n);
    size_t opened = 0;
    while (opened < n) {
      while (opened < n && (!expect_header || pending_ < window)) {
        int fd = connectTo(port_);
        if (fd < 0) {
          std::fprintf(stderr, "bench: connect %zu failed: %s\n", first + opened,
                       std::strerror(errno));
          return opened;
        }
        sendAll(fd, request);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        peers_.emplace_back().fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = peers_.size() - 1;
        epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
        opened++;
        if (expect_header) pending_++;
        if (!expect_header && opened % window == 0) break;
      }
      Pump(expect_header ? 50 : 1);
    }
    return opened;
  }

  // Waits for input up to timeout_ms, handling what arrives.
  void Pump(int timeout_ms) {
    epoll_event ready[1024];
    int n = epoll_wait(ep_, ready, 1024, timeout_ms);
    char buf[8192];
    for (int k = 0; k < n; ++k) {
      Peer& p = peers_[ready[k].data.u64];
      for (;;) {
        ssize_t got = ::read(p.fd, buf, sizeof buf);
        if (got > 0) {
          p.buf.append(buf, static_cast<size_t>(got));
          continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          if (p.state < 3) {
            if (p.state == 0) pending_--;
            p.state = 3;
            closed_++;
          }
          epoll_ctl(ep_, EPOLL_CTL_DEL, p.fd, nullptr);
        }
        break;
      }
      advance(p);
    }
  }

  size_t Count(int state) const {
    size_t n = 0;
    for (const auto& p : peers_) n += p.state == state;
    return n;
  }
  size_t Answered() const { return answered_; }
  size_t Closed() const { return closed_; }
  // Answers received by status.
  std::map<int, int> Statuses() const {
    std::map<int, int> m;
    for (const auto& p : peers_) {
      if (p.status) m[p.status]++;
    }
    return m;
  }

 private:
  void advance(Peer& p) {
    if (p.state == 0 || (p.state == 3 && p.status == 0)) {
      size_t end = p.buf.find("\r\n\r\n");
      if (end == std::string::npos) return;
      p.status = p.buf.size() > 12 ? std::atoi(p.buf.c_str() + 9) : 0;
      p.buf.erase(0, end + 4);
      answered_++;
      if (p.state == 0) {
        pending_--;
        p.state = p.status == 200 ? 1 : 3;
      }
    }
    if (p.state == 1) {
      size_t data = p.buf.find("data: ");
      if (data != std::string::npos && p.buf.find("\n\n", data) != std::string::npos) {
        p.state = 2;
        p.buf.clear();
      }
    }
  }

  uint16_t port_;
  int ep_;
  std::vector<Peer> peers_;
  size_t pending_ = 0;
  size_t answered_ = 0;
  size_t closed_ = 0;
};

int streams(const Args& args) {
  raiseFileLimit();
  const int nstreams = args.Int("streams", 10000);
  const int npolls = args.Int("polls", 2000);
  // Requests in flight while the streams open; a browser crowd arrives over time, not at once.
  const size_t window = static_cast<size_t>(std::max(1, args.Int("window", 64)));
  // Seconds to wait, streams and polls still open, for the request pool to shed the threads
  // the opening burst added.
  const int settle = args.Int("settle", 0);
  Site site;
  if (!setUp(site, Engine::SQLite)) return 1;
  if (!agentRoutes(site)) {
    std::printf(
        "streams: the agent endpoints are not routed by this server (POST "
        "/api/queue/pull answers 405); nothing measured\n");
    return 0;
  }
  // One build, taken by an agent (so its work is not waiting for the polls below).
  if (!seedBuilds(site, 1, 1, 0) || drainWorks(site, 1) != 1) {
    std::cerr << "bench: the seeded build could not be taken\n";
    return 1;
  }
  const std::string host = "Host: 127.0.0.1:" + std::to_string(site.Port()) + "\r\n";
  const std::string stream_req = std::string("GET /api/stream/") + kFullName +
                                 "?access_token=" + site.session + " HTTP/1.1\r\n" + host + "\r\n";
  {
    Holder probe(site.Port());
    probe.Open(1, stream_req, 1, true);
    for (int i = 0; i < 100 && probe.Count(0); ++i) probe.Pump(20);
    if (probe.Count(1) != 1) {
      auto st = probe.Statuses();
      std::printf(
          "streams: GET /api/stream/%s does not open a stream (answer %d); nothing "
          "measured\n",
          kFullName, st.empty() ? 0 : st.begin()->first);
      return 0;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ProcStats before = procStats(site.Pid());

  Holder holder(site.Port());
  auto t_open = Clock::now();
  holder.Open(static_cast<size_t>(nstreams), stream_req, window, true);
  for (int i = 0; i < 1000 && holder.Count(0); ++i) holder.Pump(20);
  const double open_s = std::chrono::duration<double>(Clock::now() - t_open).count();
  const size_t open_streams = holder.Count(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  holder.Pump(0);
  ProcStats with_streams = procStats(site.Pid());

  // Waiting polls: no answer comes; each logs its "polling" line before it waits.
  const std::string poll_line = "agent connected and polling builds at";
  const size_t logged_before = countOf(site.kelpo->Output(), poll_line);
  const std::string poll_req =
      "POST " + pullTarget() + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n";
  Holder polls(site.Port());
  auto t_polls = Clock::now();
  polls.Open(static_cast<size_t>(npolls), poll_req, window, false);
  size_t waiting = 0;
  for (int i = 0; i < 300; ++i) {
    waiting = countOf(site.kelpo->Output(), poll_line) - logged_before;
    if (waiting >= static_cast<size_t>(npolls)) break;
    polls.Pump(20);
  }
  const double polls_s = std::chrono::duration<double>(Clock::now() - t_polls).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  polls.Pump(0);
  holder.Pump(0);
  ProcStats with_both = procStats(site.Pid());

  // One build state from the agent: through the updater, the datastore, the fake's commit
  // status and the bus, to every stream.
  Json report = {{"number", 1},
                 {"status", "running"},
                 {"started_at", static_cast<int64_t>(std::time(nullptr))},
                 {"finished_at", 0}};
  Conn agent(site.Port());
  auto t0 = Clock::now();
  auto pushed =
      agent.Do("POST", std::string("/api/queue/push/") + kFullName + "?token=" + kAgentSecret,
               "Content-Type: application/json\r\n", report.dump());
  auto t_answer = Clock::now();
  const auto give_up = t0 + std::chrono::seconds(30);
  while (holder.Count(2) < open_streams && Clock::now() < give_up) holder.Pump(10);
  auto t_all = Clock::now();
  const size_t reached = holder.Count(2);
  polls.Pump(0);
  const size_t polls_answered = polls.Answered();

  std::printf("event streams: %zu of %d open (%.2f s to open), %zu failed\n", open_streams,
              nstreams, open_s, holder.Count(3));
  std::printf("agent polls:   %zu of %d waiting (%.2f s), %zu answered early\n", waiting, npolls,
              polls_s, polls_answered);
  std::printf(
      "server RSS:    before %.1f MB, with streams %.1f MB (%+.1f MB, %.2f KB/stream), "
      "with streams and polls %.1f MB (polls %+.1f MB, %.2f KB/poll)\n",
      mb(before.rss_kb), mb(with_streams.rss_kb), mb(with_streams.rss_kb - before.rss_kb),
      static_cast<double>(with_streams.rss_kb - before.rss_kb) / std::max<size_t>(open_streams, 1),
      mb(with_both.rss_kb), mb(with_both.rss_kb - with_streams.rss_kb),
      static_cast<double>(with_both.rss_kb - with_streams.rss_kb) / std::max<size_t>(waiting, 1));
  std::printf("server threads: before %ld, with streams %ld, with streams and polls %ld\n",
              before.threads, with_streams.threads, with_both.threads);
  std::printf(
      "one build event (agent push answered %d in %.1f ms): reached %zu of %zu streams "
      "in %.1f ms\n",
      pushed ? pushed->status : 0, ms(t_answer - t0), reached, open_streams, ms(t_all - t0));
  ProcStats settled;
  if (settle > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    holder.Pump(0);
    polls.Pump(0);
    settled = procStats(site.Pid());
    std::printf(
        "after %d s more, still holding %zu streams and %zu polls: %ld threads, RSS "
        "%.1f MB\n",
        settle, holder.Count(1) + holder.Count(2), polls.Count(0), settled.threads,
        mb(settled.rss_kb));
  }
  std::printf(
      "RESULT streams_mb %.1f polls_mb %.1f threads_before %ld threads_after %ld "
      "event_ms %.1f\n",
      mb(with_streams.rss_kb - before.rss_kb), mb(with_both.rss_kb - with_streams.rss_kb),
      before.threads, with_both.threads, ms(t_all - t0));
  return 0;
}

// --- idle: half requests that never end, beside clients that want an answer ---

// Open descriptors of a process, and its soft limit on them.
long fdCount(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    n++;
  }
  return n;
}

long fdLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Max open files")) return std::atol(line.c_str() + 26);
  }
  return -1;
}

// One request on a new connection, answered within timeout_ms: the time to the answer's
// header in ms and its status, or a negative time when it did not come.
double timedRequest(uint16_t port, const std::string& request, int timeout_ms, int* status) {
  *status = 0;
  const auto t0 = Clock::now();
  const auto deadline = t0 + std::chrono::milliseconds(timeout_ms);
  auto left = [&] {
    return static_cast<int>(std::max<long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  double result = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, left()) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
        err == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd r{fd, POLLIN, 0};
        if (::poll(&r, 1, left()) != 1) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      if (got.find("\r\n\r\n") != std::string::npos && got.size() > 12) {
        *status = std::atoi(got.c_str() + 9);
        result = ms(Clock::now() - t0);
      }
    }
  }
  ::close(fd);
  return result;
}

// A child process holding n connections that each sent `line` and nothing more. It reads the
// server's port from `in`, reports "begun connected closed failed" lines on `out` every 200 ms,
// and ends when `in` closes. Forked before the driver starts any thread.
[[noreturn]] void holdHalfRequests(int in, int out, size_t n, const std::string& line) {
  char portbuf[16] = {};
  if (::read(in, portbuf, sizeof portbuf - 1) <= 0) _exit(0);
  const uint16_t port = static_cast<uint16_t>(std::atoi(portbuf));
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ctl{};
  ctl.events = EPOLLIN | EPOLLHUP;
  ctl.data.u64 = n;
  epoll_ctl(ep, EPOLL_CTL_ADD, in, &ctl);
  std::vector<int> fds(n, -1);
  std::vector<char> state(n, 0);  // 0 connecting, 1 sent, 2 closed by the server, 3 failed
  size_t begun = 0, connected = 0, closed = 0, failed = 0, connecting = 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto last_report = Clock::now() - std::chrono::seconds(1);
  epoll_event ready[1024];
  char buf[4096];
  for (;;) {
    // A few hundred handshakes at a time, so the listen queue is not what refuses them.
    while (begun < n && connecting < 256) {
      size_t i = begun++;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0 || (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                     errno != EINPROGRESS)) {
        if (fd >= 0) ::close(fd);
        state[i] = 3;
        failed++;
        continue;
      }
      fds[i] = fd;
      epoll_event ev{};
      ev.events = EPOLLOUT | EPOLLRDHUP;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      connecting++;
    }
    int k = epoll_wait(ep, ready, 1024, 50);
    for (int j = 0; j < k; ++j) {
      size_t i = ready[j].data.u64;
      if (i == n) _exit(0);  // the driver is done
      const uint32_t evs = ready[j].events;
      if (state[i] == 0) {
        connecting--;
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len);
        if (err || (evs & (EPOLLERR | EPOLLHUP)) ||
            ::send(fds[i], line.data(), line.size(), MSG_NOSIGNAL) < 0) {
          state[i] = 3;
          failed++;
          epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
          ::close(fds[i]);
          continue;
        }
        state[i] = 1;
        connected++;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_MOD, fds[i], &ev);
      } else if (state[i] == 1) {
        // Whatever comes (an end, a reset, an error answer) means the server let it go.
        (void)::recv(fds[i], buf, sizeof buf, 0);
        state[i] = 2;
        closed++;
        epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
        ::close(fds[i]);
      }
    }
    if (Clock::now() - last_report >= std::chrono::milliseconds(200)) {
      last_report = Clock::now();
      char line_out[128];
      int len = std::snprintf(line_out, sizeof line_out, "%zu %zu %zu %zu\n", begun, connected,
                              closed, failed);
      if (::write(out, line_out, static_cast<size_t>(len)) < 0) _exit(0);
    }
  }
}

struct HalfRequestHolder {
  pid_t pid = -1;
  int to = -1, from = -1;
  std::string pending;
  size_t begun = 0, connected = 0, closed = 0, failed = 0;

  void Update() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
    }
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::sscanf(pending.c_str(), "%zu %zu %zu %zu", &begun, &connected, &closed, &failed);
      pending.erase(0, end + 1);
    }
  }
};

int idle(const Args& args) {
  raiseFileLimit();
  const size_t conns = static_cast<size_t>(std::max(1, args.Int("conns", 20000)));
  const int seconds = std::max(1, args.Int("seconds", 10));
  const size_t helpers = static_cast<size_t>(std::clamp(args.Int("helpers", 4), 1, 64));
  // The holders first, while this process runs no other thread.
  const std::string half = "GET /api/us";
  std::vector<HalfRequestHolder> holders(helpers);
  for (size_t h = 0; h < helpers; ++h) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return 1;
    const size_t n = conns / helpers + (h < conns % helpers ? 1 : 0);
    pid_t pid = fork();
    if (pid == 0) {
      ::close(to[1]);
      ::close(from[0]);
      holdHalfRequests(to[0], from[1], n, half);
    }
    ::close(to[0]);
    ::close(from[1]);
    fcntl(from[0], F_SETFL, O_NONBLOCK);
    holders[h].pid = pid;
    holders[h].to = to[1];
    holders[h].from = from[0];
  }
  auto stopHolders = [&] {
    for (auto& h : holders) {
      if (h.to >= 0) ::close(h.to);
      h.to = -1;
    }
    for (auto& h : holders) {
      if (h.pid > 0) waitpid(h.pid, nullptr, 0);
      h.pid = -1;
    }
  };

  Site site;
  if (!setUp(site, Engine::SQLite)) {
    stopHolders();
    return 1;
  }
  const uint16_t port = site.Port();
  const std::string probe = "GET /api/user HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\n" + site.Bearer() + "\r\n";
  auto probeRound = [&](std::vector<double>& latencies, int& ok, int& failed, int count) {
    for (int i = 0; i < count; ++i) {
      int status = 0;
      double t = timedRequest(port, probe, 2000, &status);
      if (t >= 0 && status == 200) {
        ok++;
        latencies.push_back(t);
      } else {
        failed++;
      }
    }
  };
  std::vector<double> quiet;
  int quiet_ok = 0, quiet_failed = 0;
  probeRound(quiet, quiet_ok, quiet_failed, 40);
  const long fds_before = fdCount(site.Pid());

  // A new client every 50 ms for the whole run, each on a connection of its own and not
  // waiting for the ones before it.
  struct Probe {
    Clock::time_point start;
    double ms = -1;
    int status = 0;
  };
  std::atomic<bool> stop{false};
  std::mutex probes_mu;
  std::vector<Probe> probes;
  std::vector<std::thread> probe_threads;
  std::thread prober([&] {
    while (!stop.load()) {
      auto start = Clock::now();
      probe_threads.emplace_back([&, start] {
        Probe p;
        p.start = start;
        p.ms = timedRequest(port, probe, 2000, &p.status);
        std::lock_guard lock(probes_mu);
        probes.push_back(p);
      });
      std::this_thread::sleep_until(start + std::chrono::milliseconds(50));
    }
    for (auto& t : probe_threads) t.join();
  });

  const std::string port_text = std::to_string(port) + "\n";
  for (auto& h : holders) (void)!::write(h.to, port_text.data(), port_text.size());
  const auto t0 = Clock::now();
  long fds_peak = fds_before;
  double all_sent_s = -1;
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fds_peak = std::max(fds_peak, fdCount(site.Pid()));
    size_t connected = 0, closed = 0, failed = 0;
    for (auto& h : holders) {
      h.Update();
      connected += h.connected;
      closed += h.closed;
      failed += h.failed;
    }
    if (all_sent_s < 0 && connected + failed >= conns) {
      all_sent_s = std::chrono::duration<double>(Clock::now() - t0).count();
    }
  }
  stop = true;
  prober.join();
  const long fds_end = fdCount(site.Pid());
  size_t connected = 0, closed = 0, failed = 0;
  for (auto& h : holders) {
    h.Update();
    connected += h.connected;
    closed += h.closed;
    failed += h.failed;
  }
  stopHolders();

  // The probes that began once every half request was in (or, when they never all got in,
  // after the first second).
  const auto settled =
      t0 + std::chrono::milliseconds(static_cast<long>(std::max(1.0, all_sent_s) * 1000));
  std::vector<double> busy;
  int busy_ok = 0, busy_failed = 0;
  for (const auto& p : probes) {
    if (p.start < settled) continue;
    if (p.ms >= 0 && p.status == 200) {
      busy_ok++;
      busy.push_back(p.ms);
    } else {
      busy_failed++;
    }
  }
  Percentiles q = percentiles(quiet), b = percentiles(busy);
  std::printf(
      "half requests (\"%s\", never finished) from %zu processes: %zu of %zu connected%s, %zu "
      "failed to connect, %zu closed by the server within %d s\n",
      half.c_str(), helpers, connected, conns,
      all_sent_s < 0 ? " (the rest still waiting at the end)"
                     : (" in " + std::to_string(all_sent_s).substr(0, 4) + " s").c_str(),
      failed, closed, seconds);
  std::printf("server descriptors: before %ld, peak %ld, at the end %ld (its limit %ld)\n",
              fds_before, fds_peak, fds_end, fdLimit(site.Pid()));
  std::printf(
      "new clients, GET /api/user on a connection each (2 s limit): before %d of %d answered "
      "200, p50 %.2f ms, p99 %.2f ms; once the half requests were in, %d of %d answered 200, "
      "p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
      quiet_ok, quiet_ok + quiet_failed, q.p50, q.p99, busy_ok, busy_ok + busy_failed, b.p50, b.p99,
      b.max);
  std::printf(
      "RESULT idle_answered %d idle_probes %d idle_p99_ms %.2f server_fds_peak %ld "
      "half_closed %zu\n",
      busy_ok, busy_ok + busy_failed, b.p99, fds_peak, closed);
  return 0;
}

// --- slowloris: headers that trickle in ---

int slowloris(const Args& args) {
  const int conns = std::max(1, args.Int("conns", 10));
  const int seconds = std::max(1, args.Int("seconds", 30));
  Site site;
  if (!setUp(site, Engine::SQLite)) return 1;
  const uint16_t port = site.Port();
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = connectTo(port);
    if (fd < 0) continue;
    sendAll(fd, "GET /api/user HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Trickle: ");
    fds.push_back(fd);
  }
  std::vector<double> closed_at(fds.size(), -1);
  const auto t0 = Clock::now();
  size_t open = fds.size();
  while (open > 0 && Clock::now() - t0 < std::chrono::seconds(seconds)) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (closed_at[i] >= 0) continue;
      pollfd p{fds[i], POLLIN | POLLRDHUP, 0};
      bool gone = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR));
      if (!gone) gone = ::send(fds[i], "a", 1, MSG_NOSIGNAL) != 1;
      if (gone) {
        closed_at[i] = std::chrono::duration<double>(Clock::now() - t0).count();
        open--;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::vector<double> when;
  for (double t : closed_at) {
    if (t >= 0) when.push_back(t);
  }
  for (int fd : fds) ::close(fd);
  Percentiles p = percentiles(when);
  std::printf(
      "slowloris: %zu connections sending one header byte a second: %zu closed by the server "
      "within %d s (first after %.0f s, last after %.0f s), %zu still open\n",
      fds.size(), when.size(), seconds,
      when.empty() ? 0.0 : *std::min_element(when.begin(), when.end()), p.max, open);
  std::printf("RESULT slowloris_closed %zu slowloris_open %zu slowloris_last_s %.0f\n", when.size(),
              open, p.max);
  return 0;
}

// --- stalled: live-log readers that never read, of a job that prints a lot ---

// A remote agent's live-log end on port 1999 of its own loopback address: each reader gets a
// 200 answer whose body is docker frames, written as fast as the reader takes them.
class PrintingAgent {
 public:
  explicit PrintingAgent(std::string address) : address_(std::move(address)) {}
  ~PrintingAgent() { Stop(); }

  bool Listen() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1999);
    inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 128) != 0) {
      return false;
    }
    accepter_ = std::thread([this] { acceptLoop(); });
    return true;
  }

  void Stop() {
    if (stop_.exchange(true)) return;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    std::vector<std::thread> writers;
    {
      std::lock_guard lock(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
      writers.swap(writers_);
    }
    for (auto& t : writers) t.join();
    if (fd_ >= 0) ::close(fd_);
  }

  uint64_t Written() const { return written_.load(); }
  int Readers() const { return readers_.load(); }
  int Dropped() const { return dropped_.load(); }

 private:
  void acceptLoop() {
    while (!stop_.load()) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      writers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    readers_++;
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    // Sixteen frames of 4 KiB of log lines per write.
    std::string line = "Step 3/7 : RUN go test ./... ok  github.com/octocat/hello 0.012s\n";
    std::string payload;
    while (payload.size() + line.size() <= 4096) payload += line;
    std::string frame(8, '\0');
    frame[0] = 1;
    frame[4] = static_cast<char>((payload.size() >> 24) & 0xff);
    frame[5] = static_cast<char>((payload.size() >> 16) & 0xff);
    frame[6] = static_cast<char>((payload.size() >> 8) & 0xff);
    frame[7] = static_cast<char>(payload.size() & 0xff);
    frame += payload;
    std::string batch;
    for (int i = 0; i < 16; ++i) batch += frame;
    if (!sendAll(c, out)) return;
    while (!stop_.load()) {
      if (!sendAll(c, batch)) {
        if (!stop_.load()) dropped_++;
        return;
      }
      written_ += batch.size();
    }
  }

  std::string address_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> writers_;
  std::atomic<uint64_t> written_{0};
  std::atomic<int> readers_{0};
  std::atomic<int> dropped_{0};
};

int stalled(const Args& args) {
  raiseFileLimit();
  const int readers = std::max(1, args.Int("readers", 20));
  const int seconds = std::max(1, args.Int("seconds", 10));
  Site site;
  if (!setUp(site, Engine::SQLite)) return 1;
  if (!agentRoutes(site)) {
    std::printf("stalled: the agent endpoints are not routed by this server; nothing measured\n");
    return 0;
  }
  Conn hook(site.Port());
  auto delivered = deliver(site, hook);
  Json build = delivered ? Json::parse(delivered->body, nullptr, false) : Json();
  if (!delivered || delivered->status != 200 || !build.is_object() || build["jobs"].empty()) {
    std::cerr << "bench: the hook did not store a build with a job\n";
    return 1;
  }
  const int64_t number = build["number"].get<int64_t>();
  const int64_t job = build["jobs"][0]["number"].get<int64_t>();
  // An address of the agent's own, so another run on this machine does not meet it.
  std::mt19937 rng(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  const std::string address = "127." + std::to_string(100 + rng() % 150) + "." +
                              std::to_string(rng() % 250) + "." + std::to_string(2 + rng() % 250);
  PrintingAgent agent(address);
  if (!agent.Listen()) {
    std::cerr << "bench: cannot listen on " << address << ":1999\n";
    return 1;
  }
  Conn poller(site.Port(), address);
  auto work = poller.Do("POST", pullTarget());
  if (!work || work->status != 200) {
    std::cerr << "bench: the agent's poll answered " << (work ? work->status : 0) << "\n";
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ProcStats before = procStats(site.Pid());

  const std::string request = "GET /api/stream/" + std::string(kFullName) + "/" +
                              std::to_string(number) + "/" + std::to_string(job) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(site.Port()) +
                              "\r\n" + site.Bearer() + "\r\n";
  std::vector<int> fds;
  for (int i = 0; i < readers; ++i) {
    int fd = connectTo(site.Port());
    if (fd < 0 || !sendAll(fd, request)) continue;
    fds.push_back(fd);
  }
  const auto t0 = Clock::now();
  long peak = before.rss_kb;
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peak = std::max(peak, procStats(site.Pid()).rss_kb);
  }
  const ProcStats during = procStats(site.Pid());
  const uint64_t written = agent.Written();
  const int agent_readers = agent.Readers();
  const int agent_dropped = agent.Dropped();
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const ProcStats after = procStats(site.Pid());
  agent.Stop();

  std::printf(
      "stalled live-log readers: %zu readers of one job's live log that never read, %d s; the "
      "agent (4 KiB frames as fast as they are taken) served %d of them and wrote %.1f MB "
      "(%.1f MB a reader)\n",
      fds.size(), seconds, agent_readers, written / 1e6,
      written / 1e6 / std::max<size_t>(fds.size(), 1));
  std::printf("streams the server ended meanwhile (closing the agent's answer): %d of %zu\n",
              agent_dropped, fds.size());
  std::printf(
      "server RSS: before %.1f MB, peak %.1f MB (%+.1f MB), at the end %.1f MB, 2 s after the "
      "readers left %.1f MB (%+.1f MB kept)\n",
      mb(before.rss_kb), mb(peak), mb(peak - before.rss_kb), mb(during.rss_kb), mb(after.rss_kb),
      mb(after.rss_kb - before.rss_kb));
  std::printf("RESULT stalled_rss_growth_mb %.1f stalled_rss_kept_mb %.1f agent_mb %.1f ended %d\n",
              mb(peak - before.rss_kb), mb(after.rss_kb - before.rss_kb), written / 1e6,
              agent_dropped);
  return 0;
}

// --- startup: time to listening, idle memory ---

pid_t spawnServer(const std::string& dir, const std::string& config) {
  std::string bin = e2e::ServerBinary();
  std::string out = dir + "/output.log";
  std::vector<std::string> env_s;
  for (char** e = environ; e && *e; ++e) {
    if (!std::string(*e).starts_with("KELPO_")) env_s.emplace_back(*e);
  }
  std::vector<char*> env;
  for (auto& s : env_s) env.push_back(s.data());
  env.push_back(nullptr);
  std::string a0 = bin, a1 = "-config", a2 = config;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || chdir(dir.c_str()) != 0) _exit(127);
  for (int i = 3; i < 1024; ++i) close(i);
  execve(argv[0], argv, env.data());
  _exit(127);
}

bool canConnect(uint16_t port) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int startup(const Args& args) {
  auto engine = kelpo::bench::ParseEngine(args.Get("engine", "sqlite"));
  if (!engine) return 2;
  const int runs = args.Int("runs", 5);
  FakeGitHub gh;
  std::vector<double> fresh, existing;
  std::vector<long> rss, threads;
  // The first runs each get a new database (schema made at start-up); the others reuse the
  // database of the last of those.
  std::unique_ptr<e2e::TempDir> dir;
  std::unique_ptr<kelpo::platform::sql::testing::TempDatabase> db;
  for (int round = 0; round < 2 * runs; ++round) {
    const bool is_fresh = round < runs;
    if (is_fresh) {
      dir = std::make_unique<e2e::TempDir>();
      db.reset();
    }
    std::string driver = "sqlite3", source = dir->Path() + "/kelpo.sqlite";
    if (*engine == Engine::Postgres) {
      if (!db) db = kelpo::platform::sql::testing::TempDatabase::Create(Engine::Postgres);
      if (!db) {
        std::cerr << "bench: no PostgreSQL (run under scripts/with-postgres)\n";
        return 1;
      }
      driver = "postgres";
      source = db->Address().substr(db->Address().find("://") + 3);
    }
    const uint16_t port = e2e::FreePort();
    std::ostringstream toml;
    toml << "[server]\naddr = \"127.0.0.1:" << port << "\"\n\n[database]\ndriver = \"" << driver
         << "\"\ndatasource = \"" << source << "\"\n\n[session]\nsecret = \"bench-secret\"\n\n"
         << "[auth]\nclient = \"c\"\nsecret = \"s\"\nauthorize = \"" << gh.AuthorizeURL()
         << "\"\naccess_token = \"" << gh.TokenURL() << "\"\n\n[remote]\nbase = \"" << gh.URL()
         << "\"\n";
    std::string config = dir->Write("kelpo.toml", toml.str());
    auto t0 = Clock::now();
    pid_t pid = spawnServer(dir->Path(), config);
    bool up = false;
    while (Clock::now() - t0 < std::chrono::seconds(30)) {
      if (canConnect(port)) {
        up = true;
        break;
      }
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto t1 = Clock::now();
    if (!up) {
      std::cerr << "bench: the server did not listen:\n" << ReadFile(dir->Path() + "/output.log");
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return 1;
    }
    (is_fresh ? fresh : existing).push_back(ms(t1 - t0));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ProcStats st = procStats(pid);
    rss.push_back(st.rss_kb);
    threads.push_back(st.threads);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  Percentiles f = percentiles(fresh), e = percentiles(existing);
  std::sort(rss.begin(), rss.end());
  std::sort(threads.begin(), threads.end());
  auto minOf = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  std::printf(
      "start-up to listening (%s, %d runs each): new database median %.1f ms (min %.1f), "
      "existing database median %.1f ms (min %.1f)\n",
      *engine == Engine::SQLite ? "SQLite" : "PostgreSQL", runs, f.p50, minOf(fresh), e.p50,
      minOf(existing));
  std::printf("idle server 1 s after start-up: RSS median %.1f MB, %ld threads\n",
              mb(rss[rss.size() / 2]), threads[threads.size() / 2]);
  std::printf("RESULT startup_new_ms %.1f startup_existing_ms %.1f idle_rss_mb %.1f threads %ld\n",
              f.p50, e.p50, mb(rss[rss.size() / 2]), threads[threads.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  Args args = parseArgs(argc, argv, 2);
  if (mode == "freeport") {
    std::printf("%d\n", e2e::FreePort());
    return 0;
  }
  if (mode == "serve") return serve(args);
  if (mode == "hooks") return hooks(args);
  if (mode == "streams") return streams(args);
  if (mode == "startup") return startup(args);
  if (mode == "idle") return idle(args);
  if (mode == "slowloris") return slowloris(args);
  if (mode == "stalled") return stalled(args);
  std::cerr << "usage: kelpo_server_bench "
               "serve|hooks|streams|startup|idle|slowloris|stalled|freeport [--option value]\n";
  return 2;
}
