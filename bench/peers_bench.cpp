// Load driver for the real kelpo-server binary when its peers fail (figures only, no
// assertions): a fake GitHub in this process, the server as a child (test/e2e/harness), all on
// loopback. KELPO_SERVER_BINARY names another binary than the one built (before and after).
//
//   kelpo_peers_bench hung [--deliveries N] [--engine E]
//       GitHub accepts calls and never answers (the configuration and the commit status of a
//       push): N hook deliveries at once, each waiting up to 30 s for its answer; meanwhile
//       GET /api/user, a badge and / every 200 ms. Answer times of the hooks, latency of the
//       others before and during, the server's threads and descriptors at their peak.
//   kelpo_peers_bench crash [--engine E]
//       the embedded runner on the Docker Engine of KELPO_TEST_DOCKER: one build running (a
//       finished job and a running one), two waiting; kill -9 of the server, then a start on
//       the same database: builds left pending or running, containers of their jobs left.
//
// E is sqlite (default) or postgres (needs KELPO_TEST_POSTGRES: scripts/with-postgres).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/site.h"
#include "platform/docker/client.h"
#include "platform/sql/sql.h"
#include "test/e2e/harness.h"

namespace {

namespace e2e = kelpo::e2e;
namespace sql = kelpo::platform::sql;
using kelpo::fakes::github::FakeGitHub;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using e2e::Engine;
using namespace std::chrono_literals;

using kelpo::bench::kFullName;
using kelpo::bench::kGitHubToken;
using kelpo::bench::kName;
using kelpo::bench::kOwner;
using kelpo::bench::Site;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The unit is the caller's: milliseconds for the probes, seconds for the hook deliveries. The
// zeros are what gets printed when there were no samples.
struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};
// Takes a copy, so sorting leaves the caller's samples in order. The values are picked by index
// without interpolation: of 300 samples p50 is v[150] and p99 is v[297]. With 60 samples the p99
// index is 59, the last one, so p99 equals the maximum.
Percentiles percentiles(std::vector<double> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  p.p50 = v[v.size() / 2];
  p.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  p.max = v.back();
  return p;
}

long threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The 8 is the length of "Threads:"; std::stol skips the tab behind it. The -1 for a process
    // that is gone never wins against a peak that starts at 0.
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}
// Counts the entries of the process's fd directory. The error_code forms end the loop instead of
// throwing when the process or its directory disappears, so the result is then the count so far,
// or 0 if the directory could not be opened.
long descriptorsOf(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// One request on a fresh connection, waiting at most limit for the whole answer (Connection:
// close, so the answer ends with the connection). The status, or nullopt without an answer.
std::optional<int> request(uint16_t port, const std::string& method, const std::string& target,
                           const std::string& headers, const std::string& body,
                           std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{};
  // Splits the limit into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. The
  // limit must be above zero, because a zero timeval means no timeout at all.
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // The headers go in as they are, directly before Content-Length, so the argument must be empty
  // or consist of complete lines that each end in CRLF.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  size_t off = 0;
  while (off < req.size()) {
    // A send may take only part of the request, so off moves on by what was accepted. MSG_NOSIGNAL
    // turns a closed connection into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    off += static_cast<size_t>(n);
  }
  const auto deadline = Clock::now() + limit;
  std::string got;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    // Zero means the server closed the connection, the normal end of an answer. A negative result
    // ends the loop too, except for a call interrupted by a signal, which is repeated while the
    // deadline has not passed; a receive timeout shows up as a different error and stops here.
    if (n == 0 || Clock::now() >= deadline) break;
    if (errno != EINTR) break;
  }
  ::close(fd);
  // Twelve bytes are "HTTP/1.1 " (nine) and a three-digit status, so the number starts at offset
  // 9: "HTTP/1.1 200 OK" yields 200.
  if (got.size() < 12 || !got.starts_with("HTTP/1.1 ")) return std::nullopt;
  return std::atoi(got.c_str() + 9);
}

// Options keyed by name without the leading dashes, as main stores them. An absent option gives
// the default, whereas a value that is not a number reads as 0 through atoi.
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

// The site with Codertocat/Hello-World activated (public) and yaml as its configuration.
bool setUp(Site& site, const e2e::Options& options, const std::string& yaml) {
  return kelpo::bench::SetUp(site, options, yaml);
}

// Holds every request given to it until released.
struct Hang {
  // Guards released and held, which the waiting handlers and the benchmark's thread share. The
  // wait gives the mutex up, so many requests can be held at the same time.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int held = 0;
  kelpo::fakes::github::Answer Wait() {
    std::unique_lock lock(mu);
    ++held;
    // The predicate lets a request that arrives after Release through at once. The 120 s lie well
    // beyond the 30 s a sender waits, so a sender gives up before a held call ends by itself.
    cv.wait_for(lock, 120s, [&] { return released; });
    return {.status = 500, .body = Json{{"message", "released"}}};
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// --- hung: GitHub never answers ---

int hung(const Args& args) {
  auto engine = kelpo::bench::ParseEngine(args.Get("engine", "sqlite"));
  if (!engine) return 2;
  const int deliveries = args.Int("deliveries", 300);
  constexpr auto kWait = 30s;
  Site site;
  e2e::Options options;
  options.engine = *engine;
  options.agent_secret = "bench-agent-secret";  // nothing runs builds: only requests meet GitHub
  if (!setUp(site, options, "build:\n  image: golang:1.4\n  commands:\n    - go test\n")) return 1;
  const uint16_t port = site.Port();
  const pid_t pid = site.kelpo->Pid();
  const std::vector<std::pair<std::string, std::string>> others = {
      {"/api/user", site.Bearer()},
      {std::string("/api/badges/") + kFullName + "/status.svg", ""},
      {"/", ""}};
  // Sends the three requests one after another, so a slow one delays the next. A failed request
  // still adds its time to the samples, and both a missing answer and any status other than 200
  // count as failed.
  auto probe = [&](std::vector<double>& times, int& failed) {
    for (const auto& [target, headers] : others) {
      const auto t0 = Clock::now();
      auto status = request(port, "GET", target, headers, "", kWait);
      times.push_back(ms(Clock::now() - t0));
      if (!status || *status != 200) ++failed;
    }
  };
  std::vector<double> before;
  int before_failed = 0;
  // 20 rounds of three requests give 60 samples. They must be taken before the hanging handlers
  // are installed, or the baseline would not show an undisturbed server.
  for (int i = 0; i < 20; ++i) probe(before, before_failed);

  // Shared with the handlers, because site is declared earlier and so destroyed later than this
  // variable: the fake GitHub's handlers may outlive it and must keep the Hang alive.
  auto hang = std::make_shared<Hang>();
  const std::string repo = std::string("/repos/") + kFullName;
  site.gh.Handle("GET", repo + "/contents/.kelpo.yml",
                 [hang](const kelpo::fakes::github::Recorded&) { return hang->Wait(); });
  site.gh.Handle("POST", repo + "/statuses/" + site.sha,
                 [hang](const kelpo::fakes::github::Recorded&) { return hang->Wait(); });

  // Sized in advance so that each sender writes only its own element: no lock is needed and no
  // reallocation can move the data. The results are read after the joins.
  std::vector<std::optional<int>> statuses(static_cast<size_t>(deliveries));
  std::vector<double> times(static_cast<size_t>(deliveries), 0);
  std::atomic<int> done{0};
  std::vector<std::thread> senders;
  const auto t0 = Clock::now();
  for (int i = 0; i < deliveries; ++i) {
    // Only i is captured by value, since the loop changes it; the locals taken by reference
    // outlive the threads because these are joined further down.
    senders.emplace_back([&, i] {
      const auto start = Clock::now();
      statuses[i] = request(port, "POST", site.repos[0].hook_target,
                            "X-GitHub-Event: push\r\nContent-Type: application/json\r\n",
                            site.repos[0].push, kWait);
      times[i] = ms(Clock::now() - start) / 1000.0;
      // Counted last, after the status and the time are stored, so that the loop below ends only
      // when the senders have their results or 35 s have passed.
      ++done;
    });
  }
  std::vector<double> during;
  int during_failed = 0;
  long peak_threads = 0, peak_fds = 0;
  while (done.load() < deliveries && Clock::now() - t0 < kWait + 5s) {
    probe(during, during_failed);
    // Sampled once after each round of probes, so a peak is the highest value seen at those
    // moments. The 200 ms are a pause after the round and not a fixed rate; slow probes stretch
    // the interval.
    peak_threads = std::max(peak_threads, threadsOf(pid));
    peak_fds = std::max(peak_fds, descriptorsOf(pid));
    std::this_thread::sleep_for(200ms);
  }
  // Joined before Release, so that GitHub stays silent until the last sender has its answer or has
  // given up. Releasing earlier would let waiting hooks finish and shorten the measured times.
  for (auto& t : senders) t.join();
  const double all_done = ms(Clock::now() - t0) / 1000.0;
  // Lets the held handlers return now; otherwise they would sit out the rest of their 120 s.
  hang->Release();

  int in_time = 0, late = 0, none = 0;
  std::map<int, int> by_status;
  std::vector<double> answered;
  for (int i = 0; i < deliveries; ++i) {
    // Deliveries without an answer are counted apart and left out of the percentiles, which
    // therefore describe only those that got a status, whichever it was.
    if (!statuses[i]) {
      ++none;
      continue;
    }
    ++by_status[*statuses[i]];
    answered.push_back(times[i]);
    (times[i] < 10.0 ? in_time : late)++;
  }
  auto h = percentiles(answered);
  auto b = percentiles(before);
  auto d = percentiles(during);
  std::printf("%d hook deliveries at once while GitHub never answers (each waits up to %lld s)\n",
              deliveries, static_cast<long long>(kWait.count()));
  std::printf("  answered within 10 s: %d, later: %d, no answer: %d; last one after %.1f s\n",
              in_time, late, none, all_done);
  std::printf("  answer time of those answered: p50 %.2f s, p99 %.2f s, max %.2f s; statuses:",
              h.p50, h.p99, h.max);
  for (const auto& [status, n] : by_status) std::printf(" %d x%d", status, n);
  std::printf("\n");
  std::printf("GET /api/user, badge and / beside them (%zu before, %zu during):\n", before.size(),
              during.size());
  std::printf("  before: p50 %.1f ms, p99 %.1f ms, max %.1f ms, failed %d\n", b.p50, b.p99, b.max,
              before_failed);
  std::printf("  during: p50 %.1f ms, p99 %.1f ms, max %.1f ms, failed %d\n", d.p50, d.p99, d.max,
              during_failed);
  std::printf("server at its peak: %ld threads, %ld descriptors\n", peak_threads, peak_fds);
  return 0;
}

// --- crash: kill -9 mid-build, then a start on the same database ---

// Containers are named after job identifiers on the shared engine: this run's start high.
bool raiseJobIDs(const e2e::Kelpo& kelpo, Engine engine, int64_t base) {
  // Moves the jobs counter up to base, after which the next job gets base + 1 on either engine. It
  // has to run before the first delivery, so that no job has a low identifier.
  const std::string& address = kelpo.DatabaseAddress();
  const bool lite = engine == Engine::SQLite;
  auto db = sql::DB::Open(lite ? "sqlite3" : "postgres",
                          lite ? address.substr(std::string("sqlite3://").size()) : address);
  if (!db) return false;
  if (lite) {
    // The sqlite_sequence table has no unique key on name, so an upsert is not possible. Deleting
    // first and then inserting works whether or not the table already had a row for jobs.
    return (*db)->Exec("DELETE FROM sqlite_sequence WHERE name = 'jobs'") &&
           (*db)->Exec("INSERT INTO sqlite_sequence (name, seq) VALUES ('jobs', ?)",
                       {sql::Value(base)});
  }
  return static_cast<bool>((*db)->Query(
      "SELECT setval(pg_get_serial_sequence('jobs', 'job_id'), $1)", {sql::Value(base)}));
}

// The state of the three builds at one moment. Whatever is not pending, running or killed falls
// under other, including a build that could not be read.
struct Tally {
  int pending = 0, running = 0, killed = 0, other = 0;
  std::vector<int64_t> jobs;  // every job's identifier
};

Tally tally(Site& site) {
  Tally t;
  // The numbers match the three deliveries crash makes on a new site. Going through them in order
  // puts the jobs of build 1 first, which crash relies on when it picks jobs[1].
  for (int n = 1; n <= 3; ++n) {
    auto res = site.kelpo->Do(
        "GET", std::string("/api/repos/") + kFullName + "/builds/" + std::to_string(n),
        site.Bearer());
    // Parsing without exceptions turns a bad body into a discarded value, which is not an object;
    // such a build ends up in other and adds no jobs.
    Json b = res ? Json::parse(res->body, nullptr, false) : Json();
    const std::string status = b.is_object() ? b.value("status", "") : "";
    if (status == "pending") {
      ++t.pending;
    } else if (status == "running") {
      ++t.running;
    } else if (status == "killed") {
      ++t.killed;
    } else {
      ++t.other;
    }
    if (b.is_object() && b.contains("jobs")) {
      for (const auto& j : b["jobs"]) t.jobs.push_back(j.value("id", int64_t{0}));
    }
  }
  return t;
}

// Counts the jobs whose container the engine can still inspect, whether it is running or stopped;
// an inspection that fails for any reason counts as none.
int containersOf(kelpo::platform::docker::Client& client, const std::vector<int64_t>& jobs) {
  int n = 0;
  for (int64_t id : jobs)
    n += static_cast<bool>(client.InspectContainer("kelpo-" + std::to_string(id)));
  return n;
}

// Brings the server to a known point (the second job of build 1 running), records it, restarts the
// server and records again. Both container counts use the identifiers noted before the crash, so
// they speak of the same containers.
int crash(const Args& args) {
  auto engine = kelpo::bench::ParseEngine(args.Get("engine", "sqlite"));
  if (!engine) return 2;
  const char* docker = std::getenv("KELPO_TEST_DOCKER");
  if (!docker || !*docker) {
    std::cout << "no test Docker Engine (KELPO_TEST_DOCKER); skipped\n";
    return 0;
  }
  auto client = kelpo::platform::docker::Client::New(docker);
  if (!client) return 1;
  Site site;
  e2e::Options options;
  options.engine = *engine;
  options.docker_host = docker;
  // The two matrix entries make two jobs per build: the first ends quickly, the second sleeps for
  // 300 s, longer than the 120 s allowed for the start, so it is still busy when the server is
  // killed.
  if (!setUp(site, options,
             "build:\n  image: golang:1.4\n  commands:\n    - go test\n"
             "matrix:\n  KELPO_TEST:\n    - out=first-job-done\n"
             "    - out=second-job-runs sleep=300\n")) {
    return 1;
  }
  // Gives each process identifier its own range of 10,000 job numbers: process 1234 starts at
  // 2,012,340,000. The sum is done in 64 bits because large process identifiers take it past the
  // range of an int.
  const int64_t base = 2'000'000'000LL + static_cast<int64_t>(getpid()) * 10'000;
  if (!raiseJobIDs(*site.kelpo, *engine, base)) {
    std::cerr << "bench: the job sequence could not be raised\n";
    return 1;
  }
  for (int i = 0; i < 3; ++i) {
    auto status = request(site.Port(), "POST", site.repos[0].hook_target,
                          "X-GitHub-Event: push\r\nContent-Type: application/json\r\n",
                          site.repos[0].push, 30s);
    if (!status || *status != 200) {
      std::cerr << "bench: a delivery was not built\n" << site.kelpo->Output();
      return 1;
    }
  }
  // Until the first build's second job runs in its container.
  Tally before;
  const auto limit = Clock::now() + 120s;
  for (;;) {
    before = tally(site);
    // Three builds of two jobs make six, and jobs[1] is the second job of build 1. The size is
    // tested first, as it makes that index valid.
    if (before.jobs.size() == 6 && containersOf(**client, {before.jobs[1]}) == 1) {
      auto info = (*client)->InspectContainer("kelpo-" + std::to_string(before.jobs[1]));
      // A container that exists may not have been started yet, so its state is checked as well. On
      // leaving the loop, before holds the tally that the report prints.
      if (info && info->State.Running) break;
    }
    if (Clock::now() > limit) {
      std::cerr << "bench: the build did not start\n" << site.kelpo->Output();
      return 1;
    }
    std::this_thread::sleep_for(100ms);
  }
  const int containers_before = containersOf(**client, before.jobs);
  const auto t0 = Clock::now();
  auto restarted = site.kelpo->Restart();
  const double restart_ms = ms(Clock::now() - t0);
  if (!restarted) {
    std::cerr << "bench: " << restarted.error().Message() << "\n";
    return 1;
  }
  // Taken as soon as Restart returns, with no further waiting, so it shows what the start itself
  // made of the interrupted builds.
  Tally after = tally(site);
  const int containers_after = containersOf(**client, before.jobs);
  // Whatever is left goes, so that runs do not meet each other's containers.
  for (int64_t id : before.jobs) {
    (void)(*client)->KillContainer("kelpo-" + std::to_string(id), "9");
    (void)(*client)->RemoveContainer("kelpo-" + std::to_string(id), true, true);
  }
  std::printf(
      "kill -9 of the server with 1 build running (a finished job and a running one)\n"
      "and 2 waiting, then a start on the same database (%.0f ms to listening):\n",
      restart_ms);
  std::printf("  before the crash: %d pending, %d running; containers of their jobs: %d\n",
              before.pending, before.running, containers_before);
  std::printf("  after the start:  %d pending, %d running, %d killed; containers left: %d\n",
              after.pending, after.running, after.killed, containers_after);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Ignored for the whole process, so that any write to a connection the killed server has dropped
  // fails with an error instead of ending the benchmark.
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  Args args;
  // Reads the options in pairs: "--deliveries 50" is stored as deliveries = 50. A last option
  // without a value is dropped, a pair whose first word lacks the dashes is skipped, and a
  // repeated option keeps its last value.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.starts_with("--")) args.opts[k.substr(2)] = argv[i + 1];
  }
  if (mode == "hung") return hung(args);
  if (mode == "crash") return crash(args);
  std::cerr << "usage: kelpo_peers_bench hung|crash [--option value]\n";
  return 2;
}
