#include "server/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus/bus.h"
#include "config/config.h"
#include "docker/stdcopy.h"
#include "platform/encoding/percent.h"
#include "platform/http/sse.h"
#include "platform/httpclient/httpclient.h"
#include "platform/log/log.h"
#include "runner/runner.h"
#include "server/context.h"
#include "store/store.h"

namespace kelpo::server {

namespace log = kelpo::platform::log;
namespace hc = kelpo::platform::httpclient;

namespace {

constexpr std::string_view kEventName = "message";

// Log bytes on their way to a browser before the copy waits for it: a browser that stops
// reading holds the job's output back at its source, not in this process.
constexpr std::size_t kLiveLogBacklog = 64 << 10;

// --- repository events ---

class eventRelay;

// The threads where the relays of open event streams write. The thread that announces a build
// change delivers it to every open stream's channel; each stream's parked receive only hands
// the event over to here, so that the announcer (an agent waiting for its push to be answered)
// goes on at once instead of writing to thousands of connections. A few threads of their own,
// not the server's: a long fan-out is no blocked handler. They live until the process ends.
class relayThreads {
 public:
  static relayThreads& Get() {
    // Never destroyed: its threads run until the process ends.
    static relayThreads* threads = new relayThreads();
    return *threads;
  }

  void Run(std::shared_ptr<eventRelay> relay, bus::EventPtr event) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      work_.push_back(item{std::move(relay), std::move(event)});
      // One wake at a time: a thread that wakes wakes the next one while work is left.
      if (idle_ > 0 && !waking_) wake = waking_ = true;
    }
    if (wake) cv_.notify_one();
  }

 private:
  struct item {
    std::shared_ptr<eventRelay> relay;
    bus::EventPtr event;
  };
  // Items a thread takes at once: few enough that the others share a large fan-out.
  static constexpr std::size_t kBatch = 64;

  relayThreads() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u);
    for (unsigned i = 0; i < n; ++i) std::thread([this] { loop(); }).detach();
  }

  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<item> work_;
  int idle_ = 0;
  bool waking_ = false;
};

// One open event stream: relays the repository's bus events to the client. It holds no
// thread: a receive parked on the channel runs on the delivering thread and hands the event
// to the relay threads; there the relay writes (queued on the connection, never blocking; a
// client too far behind is dropped by the connection), takes what came meanwhile and parks
// again. One receive is parked or handed over at a time, so each stream's events keep their
// order.
class eventRelay : public std::enable_shared_from_this<eventRelay> {
 public:
  eventRelay(std::shared_ptr<http::Stream> stream, bus::ChannelPtr channel, std::string name)
      : stream_(std::move(stream)), channel_(std::move(channel)), name_(std::move(name)) {}

  void Arm() {
    auto self = shared_from_this();
    channel_->RecvAsync([self](bus::EventPtr event) {
      if (!event) {
        self->OnEvent(nullptr);
        return;
      }
      relayThreads::Get().Run(self, std::move(event));
    });
  }

  // On a relay thread, or wherever the channel ends.
  void OnEvent(const bus::EventPtr& event) {
    if (!event) {
      // The channel closes when the stream ends; closed by anybody else, it ends the stream.
      if (!stream_->Closed()) {
        log::Info("nil event received");
        stream_->Close();
      }
      return;
    }
    relay(*event);
    // Catch up on what came meanwhile before parking again, so re-arming does not nest.
    while (auto next = channel_->TryRecv()) relay(*next);
    Arm();
  }

 private:
  void relay(const bus::Event& event) {
    if (event.Kind != bus::KindRepo || event.Name != name_) return;
    // A client that has gone ends the stream by itself.
    (void)http::WriteEvent(*stream_, "", kEventName, event.Msg);
  }

  std::shared_ptr<http::Stream> stream_;
  bus::ChannelPtr channel_;
  std::string name_;
};

void relayThreads::loop() {
  std::vector<item> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    while (work_.empty()) {
      ++idle_;
      cv_.wait(lock);
      --idle_;
      waking_ = false;
    }
    const std::size_t n = std::min(kBatch, work_.size());
    batch.assign(std::make_move_iterator(work_.begin()),
                 std::make_move_iterator(work_.begin() + static_cast<std::ptrdiff_t>(n)));
    work_.erase(work_.begin(), work_.begin() + static_cast<std::ptrdiff_t>(n));
    const bool wake = !work_.empty() && idle_ > 0;
    if (wake) waking_ = true;
    lock.unlock();
    if (wake) cv_.notify_one();
    for (auto& it : batch) it.relay->OnEvent(it.event);
    // The relays and events go before the lock is taken again.
    batch.clear();
    lock.lock();
  }
}

// --- live log sources ---

// The body of the agent's live-log answer, read by a thread of its own (the HTTP client blocks)
// and closable from any other thread, which ends a read in progress.
class agentLog final : public docker::ReadCloser {
 public:
  // Sends the request and waits for the answer's status. An error when no answer came.
  static Result<std::unique_ptr<agentLog>> Open(std::string url) {
    auto state = std::make_shared<shared>();
    std::unique_ptr<agentLog> log(new agentLog(state));
    hc::Request request;
    request.url = std::move(url);
    request.cancel = state->cancel;
    log->thread_ = std::thread([state, request = std::move(request)] { run(*state, request); });

    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->status != 0 || state->done; });
    if (state->status == 0) {
      Error err = state->error.value_or(Error("no answer from the agent"));
      lock.unlock();
      return Fail(err);
    }
    return log;
  }

  ~agentLog() override {
    Close();
    if (thread_.joinable()) thread_.join();
  }

  int Status() const {
    std::lock_guard lock(state_->mu);
    return state_->status;
  }

  Result<std::size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(
        lock, [&] { return state_->closed || state_->done || state_->pos < state_->buf.size(); });
    if (state_->closed) return 0;
    if (state_->pos < state_->buf.size()) {
      const std::size_t n = std::min(buf.size(), state_->buf.size() - state_->pos);
      std::memcpy(buf.data(), state_->buf.data() + state_->pos, n);
      state_->pos += n;
      if (state_->pos == state_->buf.size()) {
        state_->buf.clear();
        state_->pos = 0;
      }
      state_->cv.notify_all();  // the reader thread may wait for room
      return n;
    }
    if (state_->error) return Fail(*state_->error);
    return 0;
  }

  void Close() override {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return;
      state_->closed = true;
      state_->cv.notify_all();
    }
    state_->cancel.Cancel();
  }

 private:
  // Bytes held ahead of the copy; the connection to the agent waits while this much is unread.
  static constexpr std::size_t kMaxBuffered = 64 << 10;

  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    std::string buf;
    std::size_t pos = 0;
    int status = 0;
    bool done = false;
    bool closed = false;
    std::optional<Error> error;
    hc::CancelToken cancel = hc::CancelToken::New();
  };

  explicit agentLog(std::shared_ptr<shared> state) : state_(std::move(state)) {}

  static void run(shared& s, const hc::Request& request) {
    auto on_head = [&s](const hc::Response& head) {
      std::lock_guard lock(s.mu);
      s.status = head.status;
      s.cv.notify_all();
      // Only a 200 answer's body is a log.
      return head.status == 200 && !s.closed;
    };
    auto on_chunk = [&s](std::string_view chunk) {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&] { return s.closed || s.buf.size() - s.pos < kMaxBuffered; });
      if (s.closed) return false;
      s.buf.append(chunk);
      s.cv.notify_all();
      return true;
    };
    // No time limit: the answer lasts as long as the job runs.
    auto res = hc::Client(hc::DefaultTransport()).Stream(request, on_chunk, on_head);
    std::lock_guard lock(s.mu);
    s.done = true;
    if (!res && !s.closed) s.error = res.error();
    s.cv.notify_all();
  }

  std::shared_ptr<shared> state_;
  std::thread thread_;
};

// Opens the job's live output: from the agent recorded for the build when agents run the
// builds, else from the embedded runner. nullptr once the request has been answered.
std::shared_ptr<docker::ReadCloser> openSource(http::Context& c, store::Store& db,
                                               const store::BuildPtr& build,
                                               const types::Job& job) {
  auto settings = ToSettings(c);
  const std::string secret = settings ? settings->Agents.Secret : std::string();
  if (!secret.empty()) {
    auto addr = db.Agent(build);
    if (!addr) {
      c.AbortWithError(500, addr.error());
      return nullptr;
    }
    // The address carries the secret: neither it nor an error naming it goes anywhere. The
    // client's errors never show the query.
    auto log = agentLog::Open(AgentStreamURL(*addr, job.ID, secret));
    if (!log) {
      c.AbortWithError(500, log.error());
      return nullptr;
    }
    if (int status = (*log)->Status(); status != 200) {
      c.AbortWithError(status, Error(fmt::format("agent {} answered {}", *addr, status)));
      return nullptr;
    }
    return std::shared_ptr<docker::ReadCloser>(std::move(*log));
  }

  auto runner = ToRunner(c);
  if (!runner) http::Panic("context value \"runner\" does not exist");
  auto log = runner->Logs(job);
  if (!log) {
    c.AbortWithError(404, log.error());
    return nullptr;
  }
  return std::shared_ptr<docker::ReadCloser>(std::move(*log));
}

}  // namespace

std::string AgentStreamURL(std::string_view agent_address, int64_t job_id,
                           std::string_view secret) {
  return fmt::format("http://{}/stream/{}?token={}", agent_address, job_id,
                     platform::encoding::QueryEscape(secret));
}

Result<std::size_t> StreamWriter::Write(std::string_view piece) {
  auto st = http::WriteEvent(writer_, std::to_string(count_), kEventName, piece);
  count_ += static_cast<int64_t>(piece.size());
  if (st) st = writer_.Drain(kLiveLogBacklog);
  if (!st) return Fail(st.error());
  return piece.size();
}

void GetRepoEvents(http::Context& c) {
  auto repo = RequireRepo(c);
  auto events = ToBus(c);
  if (!events) http::Panic("context value \"bus\" does not exist");
  c.SetHeader("Content-Type", std::string(http::kContentEventStream));

  auto channel = std::make_shared<bus::Channel>();
  events->Subscribe(channel);
  auto stream = c.Defer();
  // However the stream ends (the client leaves, the server stops): leave the bus first, then
  // close the channel, which drops a delivery still on its way.
  stream->OnClose([events, channel] {
    events->Unsubscribe(channel);
    channel->Close();
    log::Info("closed event stream");
  });
  // The headers go out now, so the client knows the stream is open.
  (void)stream->Write("");
  std::make_shared<eventRelay>(stream, channel, repo->FullName)->Arm();
}

void GetStream(http::Context& c) {
  auto repo = RequireRepo(c);
  const int64_t build_number = ParseNumberOrZero(c.Param("build"));
  const int64_t job_number = ParseNumberOrZero(c.Param("number"));
  // Before any lookup, so that every failure answer carries it too.
  c.SetHeader("Content-Type", std::string(http::kContentEventStream));

  auto db = ToDatastore(c);
  auto found = LookupJob(c, *db, repo, build_number, job_number);
  if (!found) return;

  auto source = openSource(c, *db, found->build, *found->job);
  if (!source) return;

  // The client leaving closes the source, which ends the copy below; the callback runs on the
  // thread that notices and only closes.
  auto gone = c.CloseNotify();
  const auto registration = gone->Subscribe([source] { source->Close(); });

  c.SetStatus(200);
  (void)c.Flush();
  StreamWriter out(c);
  // Standard output and standard error share one sequence of events, in frame order. The
  // copy ends with the source, the client, a write error or a malformed frame.
  (void)docker::StdCopy(out, out, *source);

  gone->Unsubscribe(registration);
  source->Close();
}

}  // namespace kelpo::server
