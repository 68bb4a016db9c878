// A test remote build agent: it long-polls a kelpo server for work, pushes build states, job
// states and job logs back, and serves the live output of its jobs in Docker's multiplexed
// stream format at "http://<address>:<log port>/stream/<job id>?token=<secret>", as a real
// agent does. Every request it sends leaves from its own loopback address (the client socket is
// bound to it), so the address the server records for it is known in advance.
//
//   auto agent = fakes::agent::FakeAgent::Start({.server = server.Address(), .secret = "s"});
//   auto work = (*agent)->Poll();                   // blocks until the server hands out work
//   auto log = (*agent)->Job(job_id);               // what GET /stream/<job id> serves
//   log->Stdout("hello\n");                         // one frame, sent to every open reader
//   (*agent)->PushJob("octocat", "hello", "7", {{"number", 1}, {"status", "success"}});
//
// By default the agent takes a loopback address of its own (127.x.y.z, chosen at random so
// that tests running at the same time never share one) and serves logs on port 1999 of it,
// the port the server expects. Every member is safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace kelpo::platform::http {
class Server;
class Stream;
}  // namespace kelpo::platform::http

namespace kelpo::fakes::agent {

// An answer of the server to one of the agent's requests.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
  // The body as JSON (null when it is not JSON).
  nlohmann::json JSON() const;
};

// One docker multiplexed frame: the 8-byte header (stream byte, three zero bytes, big-endian
// length) and the payload.
std::string Frame(uint8_t stream, std::string_view payload);

// The live output of one job as the agent serves it. Bytes given before a reader connects are
// sent to it first; bytes given later go to every open reader at once.
class LiveLog {
 public:
  // One frame on standard output (1) or standard error (2), or any stream byte.
  void Stdout(std::string_view payload) { Raw(Frame(1, payload)); }
  void Stderr(std::string_view payload) { Raw(Frame(2, payload)); }
  void Send(uint8_t stream, std::string_view payload) { Raw(Frame(stream, payload)); }
  // Bytes as they are (part of a frame, or several), sent as one piece of the answer.
  void Raw(std::string_view bytes);
  // The job has ended: open answers complete, and later readers get the whole output.
  void End();

  // Readers whose answer is open now, and readers served in all.
  int Open() const;
  int Served() const;
  // Waits until exactly n readers are open.
  bool WaitOpen(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  friend class FakeAgent;
  void attach(const std::shared_ptr<platform::http::Stream>& stream);

  mutable std::mutex mu_;  // guards the bytes and the readers; held while writing to them
  std::string bytes_;
  bool ended_ = false;
  std::vector<std::shared_ptr<platform::http::Stream>> readers_;

  struct counts {
    std::mutex mu;
    std::condition_variable cv;
    int open = 0;
    int served = 0;
  };
  std::shared_ptr<counts> counts_ = std::make_shared<counts>();
};

struct Options {
  // The kelpo server: "127.0.0.1:8000" or "[::1]:8000".
  std::string server;
  std::string secret;
  // The address the agent polls from and serves logs on; empty picks a free 127.x.y.z.
  std::string address = {};
  uint16_t log_port = 1999;
  // Whether to serve live logs at all.
  bool serve_logs = true;
};

class FakeAgent {
 public:
  static Result<std::unique_ptr<FakeAgent>> Start(Options options);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // The local address ("127.4.5.6", "::1").
  const std::string& Address() const { return options_.address; }
  // Where the agent serves logs, as the server records it ("127.4.5.6:1999", "[::1]:1999").
  std::string LogAddress() const;

  // One long poll (POST /api/queue/pull), blocking until the server answers.
  Result<Answer> Poll();

  // A poll running on a thread of its own.
  class PendingPoll {
   public:
    ~PendingPoll();
    // The answer once it came within the timeout; nullopt otherwise.
    std::optional<Result<Answer>> Wait(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Goes away while waiting: the connection is closed, as by an agent that stops.
    void Abandon();

    struct State;

   private:
    friend class FakeAgent;
    std::shared_ptr<State> state_;
  };
  std::unique_ptr<PendingPoll> StartPoll();

  // POST /api/queue/push/<owner>/<name>: a build report.
  Result<Answer> PushBuild(std::string_view owner, std::string_view name,
                           const nlohmann::json& build);
  // POST /api/queue/push/<owner>/<name>/<build>: a job report (build is the path segment as
  // it is, normally the build number).
  Result<Answer> PushJob(std::string_view owner, std::string_view name, std::string_view build,
                         const nlohmann::json& job);
  // POST /api/queue/push/<owner>/<name>/<build>/<job>/logs: a job's whole log.
  Result<Answer> PushLogs(std::string_view owner, std::string_view name, std::string_view build,
                          std::string_view job, std::string_view log);
  // Any request from the agent's address: target is path and query as sent (no token added).
  Result<Answer> Request(std::string_view method, std::string_view target,
                         std::string_view content_type = {}, std::string_view body = {});
  // "?token=<secret>" as the agent's requests carry it.
  std::string TokenQuery() const;

  // The live output served for the job; the same object for every call with one id.
  std::shared_ptr<LiveLog> Job(int64_t job_id);
  // Answers the job's live-log requests with this status and no body instead.
  void AnswerStatus(int64_t job_id, int status);
  // Targets of the live-log requests received (path and query).
  std::vector<std::string> LogRequests() const;

 private:
  explicit FakeAgent(Options options) : options_(std::move(options)) {}
  Status listen();
  void serveLog(std::string target, const std::string& token, int64_t job_id,
                const std::shared_ptr<platform::http::Stream>& stream);

  Options options_;
  std::unique_ptr<platform::http::Server> logs_;
  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<LiveLog>> jobs_;
  std::map<int64_t, int> statuses_;
  std::vector<std::string> log_requests_;
};

}  // namespace kelpo::fakes::agent
