// HTTP platform load driver (figures only, no assertions).
//
//   kelpo_http_bench serve [threads]      serve GET /api/bench (a 1 KiB JSON answer through a
//                                          (0: the server's default number of threads)
//                                          nine-step chain behind recovery and the request
//                                          log) on 127.0.0.1, print "PORT <n>", run until
//                                          standard input closes
//   kelpo_http_bench streams [count]       hold <count> open event streams from a client
//                                          process, report memory and threads before and
//                                          after, and the time to write one event to all
//
// scripts/bench-http runs both, with wrk and nginx for the request rate comparison.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/sse.h"
#include "platform/log/log.h"

namespace http = kelpo::platform::http;
using Clock = std::chrono::steady_clock;

namespace {

// Reads one numeric field of this process's own status file. std::stol skips the blanks after the
// colon and stops at the unit, so VmRSS and VmHWM come back in KiB while Threads is a plain count;
// -1 means no such field.
long statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(name);
  while (std::getline(in, line)) {
    // The colon test makes the match exact: "Vm" alone would not match "VmRSS:". The length check
    // comes first so that line[n] is a character of the line.
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') {
      return std::stol(line.substr(n + 1));
    }
  }
  return -1;
}

// Lifts the soft descriptor limit to the hard one, which a process may do without privileges. Each
// stream costs one descriptor on the server side and one on the client side, so both processes
// call this.
void raiseFileLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// Stand-ins for the API chain's steps: headers, seven service injections, the caller.
struct Service {
  int id;
};

// Builds the nine steps in the order they run. Every step ends with c.Next(), which passes control
// on to the route's handler; a step that left it out would change what is being measured.
std::vector<http::Handler> apiChain() {
  std::vector<http::Handler> steps;
  steps.push_back(http::Named("SetHeaders", [](http::Context& c) {
    c.AddHeader("Access-Control-Allow-Origin", "*");
    c.AddHeader("X-Frame-Options", "DENY");
    c.AddHeader("X-Content-Type-Options", "nosniff");
    c.AddHeader("X-XSS-Protection", "1; mode=block");
    c.AddHeader("Cache-Control", "no-cache");
    c.AddHeader("Cache-Control", "no-store");
    c.AddHeader("Cache-Control", "max-age=0");
    c.AddHeader("Cache-Control", "must-revalidate");
    c.SetHeader("Expires", "Thu, 01 Jan 1970 00:00:00 GMT");
    c.Next();
  }));
  // The keys are string literals, so the captured pointers stay valid after the loop. Each Service
  // is allocated once, when the chain is built, and its shared_ptr is captured by the step, so
  // requests share it instead of creating their own.
  for (const char* key : {"bus", "datastore", "remote", "queue", "config", "session"}) {
    auto service = std::make_shared<Service>(Service{1});
    steps.push_back(http::Named(key, [key, service](http::Context& c) {
      c.Set<std::shared_ptr<Service>>(key, service);
      c.Next();
    }));
  }
  steps.push_back(http::Named("SetUser", [](http::Context& c) {
    // The user is stored only for requests that carry the header; the client of the streams mode
    // sends none and skips this store.
    if (!c.Req().Header("Authorization").empty()) c.Set<std::string>("user", "someone");
    c.Next();
  }));
  auto runner = std::make_shared<Service>(Service{2});
  steps.push_back(http::Named("runner", [runner](http::Context& c) {
    c.Set<std::shared_ptr<Service>>("runner", runner);
    c.Next();
  }));
  return steps;
}

// Pads the message so that the encoded object comes to 1023 bytes. Were the encoding with an empty
// message 52 bytes, size would be 53 and 1024 - 53 = 971 letters would be added, giving 52 + 971 =
// 1023. The letter x needs no escaping, so each one adds exactly one byte.
nlohmann::json kiloJSON() {
  nlohmann::json j = {{"id", 42}, {"number", 7}, {"status", "success"}, {"message", ""}};
  size_t size = http::EncodeJSON(j).size() + 1;
  j["message"] = std::string(1024 - size, 'x');
  return j;
}

int serve(int threads) {
  kelpo::platform::log::SetLevel(kelpo::platform::log::Level::Warning);
  http::Router router(http::RouterOptions{.debug = false});
  router.Use(http::Recovery(), http::Logger());
  auto api = router.Group("/api", apiChain());
  // Built once and kept in the handler's capture, so the padding is not part of the cost of a
  // request.
  auto body = kiloJSON();
  api.GET("/bench", [body](http::Context& c) {
    if (!c.Get<std::shared_ptr<Service>>("datastore")) c.AbortWithStatus(500);
    c.JSON(200, body);
  });
  http::ServerOptions options;
  options.threads = static_cast<size_t>(threads);
  http::Server server(router.AsHandler(), options);
  // Port 0 lets the kernel choose a free port, so the number can be read from server.Port() only
  // after Listen has succeeded.
  if (auto st = server.Listen("127.0.0.1:0"); !st) {
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  server.Start();
  // std::endl flushes; with plain newlines a script reading through a pipe could wait for a port
  // that still sits in the output buffer.
  std::cout << "THREADS " << server.WorkerThreads() << std::endl;
  std::cout << "PORT " << server.Port() << std::endl;
  std::string line;
  // The lines themselves are ignored. The loop only blocks the main thread until end of file, so a
  // caller stops the server by closing the pipe, or simply by exiting.
  while (std::getline(std::cin, line)) {
  }
  server.Stop();
  return 0;
}

// --- streams ---

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The client side, in its own process: open count streams, report "ready" when every
// answer's header arrived, then "done" once each stream has received one event.
[[noreturn]] void clientProcess(uint16_t port, int count, int report_fd) {
  raiseFileLimit();
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  // One index i ties together fds[i], seen[i], state[i] and the number stored in the epoll event,
  // so fds must be filled in connection order.
  std::vector<std::string> seen(static_cast<size_t>(count));
  std::vector<int> state(static_cast<size_t>(count), 0);  // 0 header pending, 1 open, 2 got event
  const std::string request = "GET /api/stream HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(port);
    if (fd < 0) {
      std::fprintf(stderr, "connect %d failed: %s\n", i, std::strerror(errno));
      // This is a forked copy of the benchmark, so it leaves by _exit: a normal exit would run the
      // parent's exit handlers and flush its copied output buffers a second time.
      _exit(1);
    }
    (void)!::write(fd, request.data(), request.size());
    // Made non-blocking only after the blocking connect and the small request, so that a read in
    // the loop below cannot stall on one stream.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  int headers = 0;
  int events = 0;
  std::vector<epoll_event> ready(1024);
  char buf[4096];
  bool announced = false;
  while (events < count) {
    // The 10 seconds limit the silence between two wake-ups, not the whole run; any arriving data
    // starts the wait afresh.
    int n = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 10000);
    if (n <= 0) {
      std::fprintf(stderr, "client: timed out (%d headers, %d events)\n", headers, events);
      _exit(1);
    }
    for (int k = 0; k < n; ++k) {
      size_t i = ready[static_cast<size_t>(k)].data.u32;
      // Epoll is level-triggered here, so one read per wake-up is enough: whatever does not fit
      // into buf is reported again by the next epoll_wait.
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got <= 0) continue;
      seen[i].append(buf, static_cast<size_t>(got));
      // The search runs over all bytes so far because the blank line may be split between two
      // reads. Erasing the header leaves only body bytes, including those that came in the same
      // read.
      if (state[i] == 0 && seen[i].find("\r\n\r\n") != std::string::npos) {
        state[i] = 1;
        seen[i].erase(0, seen[i].find("\r\n\r\n") + 4);
        headers++;
      }
      // A separate if rather than an else, so that one read holding both the header and the event
      // takes the stream from 0 through 1 to 2. State 2 matches neither test, which keeps a stream
      // from being counted twice.
      if (state[i] == 1 && seen[i].find("data: ") != std::string::npos &&
          seen[i].find("\n\n") != std::string::npos) {
        state[i] = 2;
        events++;
      }
    }
    if (!announced && headers == count) {
      announced = true;
      (void)!::write(report_fd, "R", 1);
    }
  }
  (void)!::write(report_fd, "D", 1);
  // Hold the connections until the parent is done measuring.
  char c;
  (void)!::read(report_fd, &c, 1);
  // The read before this returns on the parent's byte, or at end of file if the parent is gone, as
  // this process closed its copy of the parent's end. Exiting then closes all the streams
  // together.
  _exit(0);
}

// The server runs in this process and the clients in a forked child, so the figures from
// /proc/self leave out the clients' memory. The two keep step over a socket pair: the child sends
// R when all headers have arrived and D when all events have, and the parent answers with one byte
// that lets it go.
int streams(int count) {
  raiseFileLimit();
  kelpo::platform::log::SetLevel(kelpo::platform::log::Level::Warning);

  std::mutex mu;
  // Shared by the handlers, the close callbacks and the measuring code below, so every access
  // takes mu. Its entries keep the deferred streams alive after their handlers have returned.
  std::vector<std::shared_ptr<http::Stream>> open;
  http::Router router(http::RouterOptions{.debug = false});
  router.Use(http::Recovery(), http::Logger());
  auto api = router.Group("/api", apiChain());
  api.GET("/stream", [&](http::Context& c) {
    c.SetHeader("Content-Type", std::string(http::kContentEventStream));
    auto s = c.Defer();
    (void)s->Write({});  // status and headers now
    // Used only for comparison and never dereferenced. Capturing s instead would give the callback
    // a share in the stream's ownership.
    http::Stream* raw = s.get();
    s->OnClose([&mu, &open, raw] {
      std::lock_guard lock(mu);
      std::erase_if(open, [&](const auto& p) { return p.get() == raw; });
    });
    std::lock_guard lock(mu);
    open.push_back(std::move(s));
  });
  http::Server server(router.AsHandler());
  if (auto st = server.Listen("127.0.0.1:0"); !st) {
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  // Let the threads settle before measuring.
  server.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  long rss_before = statusField("VmRSS");
  long threads_before = statusField("Threads");

  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  // The child has only the calling thread, so the server's workers go on in the parent alone. It
  // goes straight into clientProcess, which never returns, so nothing below runs twice.
  pid_t pid = fork();
  if (pid == 0) {
    ::close(sv[0]);
    clientProcess(server.Port(), count, sv[1]);
  }
  ::close(sv[1]);
  char c = 0;
  auto t_open = Clock::now();
  // The parent has closed its copy of sv[1], so a client that exits early makes this read return 0
  // instead of blocking for good.
  if (::read(sv[0], &c, 1) != 1 || c != 'R') {
    std::cerr << "client failed\n";
    return 1;
  }
  double open_s = std::chrono::duration<double>(Clock::now() - t_open).count();
  // Let the last handlers return before measuring.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      // A handler sends its headers before it adds the stream to open, so R can arrive while the
      // list is still short. The wait is bounded: 100 rounds of 10 ms, about one second.
      if (open.size() == static_cast<size_t>(count)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long rss_after = statusField("VmRSS");
  long threads_after = statusField("Threads");
  size_t held;
  {
    std::lock_guard lock(mu);
    held = open.size();
  }

  // One event to every stream, as the event bus relay would write it.
  std::string build = http::EncodeJSON(kiloJSON());
  auto t0 = Clock::now();
  std::vector<std::shared_ptr<http::Stream>> targets;
  {
    std::lock_guard lock(mu);
    // The pointers are copied under the lock and the writes happen outside it, since a close
    // callback needs mu as well. The copies also keep each stream alive until its write is done.
    targets = open;
  }
  for (auto& s : targets) (void)http::WriteEvent(*s, "", "message", build);
  auto t1 = Clock::now();
  if (::read(sv[0], &c, 1) != 1 || c != 'D') {
    std::cerr << "client failed to receive\n";
    return 1;
  }
  // Taken once the client has reported D, so t2 - t0 includes its reads, whereas t1 - t0 covers
  // only copying the list and handing over the writes.
  auto t2 = Clock::now();
  // Drops the extra references before the client closes its connections, so that this list does
  // not hold closed streams in memory.
  targets.clear();
  long rss_peak = statusField("VmHWM");

  (void)!::write(sv[0], "x", 1);
  int status = 0;
  waitpid(pid, &status, 0);
  ::close(sv[0]);
  server.Stop();
  {
    std::lock_guard lock(mu);
    held = std::max(held, open.size());
  }

  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("open event streams        %d (held by the server: %zu, opened in %.2f s)\n", count,
              held, open_s);
  // The fields are in KiB, hence one division by 1024 for MB and none for the figure per stream: a
  // growth of 20480 over 10000 streams prints as +20.0 MB and 2.05 KB.
  std::printf(
      "resident memory           before %.1f MB, with streams %.1f MB (%+.1f MB, %.2f KB "
      "per stream), peak %.1f MB\n",
      rss_before / 1024.0, rss_after / 1024.0, (rss_after - rss_before) / 1024.0,
      static_cast<double>(rss_after - rss_before) / count, rss_peak / 1024.0);
  std::printf("threads                   before %ld, with streams %ld\n", threads_before,
              threads_after);
  std::printf("one 1 KiB event to all    queued in %.2f ms, received by every client in %.2f ms\n",
              ms(t1 - t0), ms(t2 - t0));
  return 0;
}

// A loopback port free at the moment, for peers the script starts (nginx).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 1;
  }
  std::printf("%d\n", ntohs(addr.sin_port));
  ::close(fd);
  return 0;
}

}  // namespace

// An unknown or absent mode prints the usage and returns 2, while 1 stands for a run that failed.
// A thread count that is not a number becomes 0 through atoi and so selects the server's default.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "freeport") return freePort();
  if (mode == "serve") return serve(argc > 2 ? std::atoi(argv[2]) : 0);
  if (mode == "streams") return streams(argc > 2 ? std::atoi(argv[2]) : 10000);
  std::cerr << "usage: kelpo_http_bench serve [threads] | streams [count] | freeport\n";
  return 2;
}
