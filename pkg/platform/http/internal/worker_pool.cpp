#include "platform/http/internal/worker_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>

#include "platform/log/log.h"

namespace kelpo::platform::http::detail {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(10);
constexpr int64_t kIdleExitNs = std::chrono::nanoseconds(kIdleExit).count();
// An added thread looks at the clock this often between handlers.
constexpr auto kRunSlice = std::chrono::seconds(1);
constexpr auto kMonitorTick = std::chrono::milliseconds(2);
// Looks in a row a context must be seen stalled before it gets a thread: short enough that
// a blocking handler delays its neighbours by a few milliseconds only, long enough that a
// thread merely waiting for a processor on a busy machine is not taken for a blocked one.
constexpr int kStalledLooks = 3;
thread_local void* current_context = nullptr;

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The calling thread's scheduler statistics, kept open for the thread's life so that looking
// at them takes no descriptor: a descriptor taken for a moment, when the process has run out,
// would be the very one a dropped connection freed for accept. -1 when it cannot be opened.
int openProcessorStats() { return ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC); }

// Nanoseconds the thread has spent runnable but waiting for a processor; 0 when unknown.
uint64_t processorWait(int stats_fd) {
  if (stats_fd < 0) return 0;
  char buf[128];
  const ssize_t n = ::pread(stats_fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long long on_cpu = 0, waiting = 0;
  return std::sscanf(buf, "%llu %llu", &on_cpu, &waiting) == 2 ? static_cast<uint64_t>(waiting) : 0;
}
}  // namespace

WorkerPool::WorkerPool(size_t contexts, size_t max_threads)
    : max_threads_(std::max(max_threads, std::max<size_t>(1, contexts))) {
  for (size_t i = 0; i < std::max<size_t>(1, contexts); ++i) {
    contexts_.push_back(std::make_unique<Ctx>());
  }
}

WorkerPool::~WorkerPool() { Stop(); }

size_t WorkerPool::NextContext() { return next_.fetch_add(1) % contexts_.size(); }

void WorkerPool::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  for (auto& ctx : contexts_) {
    ctx->guard.emplace(ctx->ioc.get_executor());
    spawnLocked(ctx.get(), true);
  }
  monitor_ = std::thread([this] { monitor(); });
}

void WorkerPool::spawnLocked(Ctx* ctx, bool resident) {
  ++live_;
  ctx->runners.fetch_add(1);
  threads_.emplace_back([this, ctx, resident] { runContext(ctx, resident); });
}

void WorkerPool::reapLocked(std::vector<std::thread>& out) {
  for (auto id : exited_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        out.push_back(std::move(*it));
        threads_.erase(it);
        break;
      }
    }
  }
  exited_.clear();
}

void WorkerPool::runContext(Ctx* ctx, bool resident) {
  current_context = ctx;
  const int stats_fd = openProcessorStats();
  {
    std::lock_guard lock(ctx->stats_mu);
    ctx->stats.emplace_back(stats_fd, processorWait(stats_fd));
  }
  auto forget = [&] {
    {
      std::lock_guard lock(ctx->stats_mu);
      auto it = std::find_if(ctx->stats.begin(), ctx->stats.end(),
                             [&](const auto& t) { return t.first == stats_fd; });
      if (it != ctx->stats.end()) ctx->stats.erase(it);
    }
    if (stats_fd >= 0) ::close(stats_fd);
  };
  const int64_t idle_exit_slices = kIdleExit / kRunSlice;
  int64_t idle_slices = 0;
  for (;;) {
    size_t ran = 0;
    try {
      ran = ctx->ioc.run_for(resident ? kIdleExit : kRunSlice);
    } catch (const std::exception& e) {
      log::Error("http: server thread: {}", e.what());
      continue;
    }
    if (stopping_ || ctx->ioc.stopped()) break;
    if (resident) continue;
    idle_slices = ran == 0 ? idle_slices + 1 : 0;
    // Idle, or no longer needed: its context has not had every thread busy for a while (the
    // threads a burst added would otherwise stay as long as any load goes on).
    const bool unneeded = steadyNanos() - ctx->all_busy_at.load() >= kIdleExitNs;
    if (idle_slices >= idle_exit_slices || unneeded) {
      forget();
      std::lock_guard lock(mu_);
      --live_;
      ctx->runners.fetch_sub(1);
      exited_.push_back(std::this_thread::get_id());
      return;
    }
  }
  forget();
  std::lock_guard lock(mu_);
  --live_;
  ctx->runners.fetch_sub(1);
}

bool WorkerPool::waitedForProcessor(Ctx* ctx, bool first_look) {
  // Half a look spent runnable: the machine is busy, the thread is not blocked.
  constexpr uint64_t kStarved = std::chrono::nanoseconds(kMonitorTick).count() / 2;
  bool starved = false;
  std::lock_guard lock(ctx->stats_mu);
  for (auto& [stats_fd, waited] : ctx->stats) {
    const uint64_t now = processorWait(stats_fd);
    if (!first_look && now >= waited + kStarved) starved = true;
    waited = now;
  }
  return starved;
}

void WorkerPool::runTask(Ctx* ctx, const std::function<void()>& task) {
  ctx->tasks_started.fetch_add(1, std::memory_order_relaxed);
  ctx->in_task.fetch_add(1);
  try {
    task();
  } catch (...) {
    ctx->in_task.fetch_sub(1);
    throw;
  }
  ctx->in_task.fetch_sub(1);
}

// A context whose threads are all inside tasks at several looks in a row, with no task
// started in between, has a task that blocks: it gets one more thread.
void WorkerPool::monitor() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    cv_.wait_for(lock, kMonitorTick, [&] { return stopping_.load(); });
    if (stopping_) break;
    std::vector<std::thread> done;
    if (!exited_.empty()) reapLocked(done);
    const int64_t now = steadyNanos();
    for (auto& ctx : contexts_) {
      uint64_t started = ctx->tasks_started.load(std::memory_order_relaxed);
      const size_t runners = ctx->runners.load();
      const bool all_busy = runners > 0 && ctx->in_task.load() >= runners;
      if (all_busy) ctx->all_busy_at.store(now);
      bool stalled = all_busy && started == ctx->seen_started;
      if (stalled && waitedForProcessor(ctx.get(), ctx->stalled_looks == 0)) stalled = false;
      ctx->stalled_looks = stalled ? ctx->stalled_looks + 1 : 0;
      ctx->seen_started = started;
      if (ctx->stalled_looks >= kStalledLooks && live_ < max_threads_) {
        spawnLocked(ctx.get(), false);
        ctx->stalled_looks = 0;
      }
    }
    if (!done.empty()) {
      lock.unlock();
      for (auto& t : done) t.join();
      lock.lock();
    }
  }
}

bool WorkerPool::Post(std::function<void()> task) {
  if (stopping_) return false;
  Ctx* ctx = contexts_[NextContext()].get();
  boost::asio::post(ctx->ioc, [this, ctx, task = std::move(task)] { runTask(ctx, task); });
  return true;
}

bool WorkerPool::Defer(std::function<void()> task) {
  if (stopping_) return false;
  auto* ctx = static_cast<Ctx*>(current_context);
  if (!ctx) return Post(std::move(task));
  boost::asio::defer(ctx->ioc, [this, ctx, task = std::move(task)] { runTask(ctx, task); });
  return true;
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopping_.exchange(true)) return;
    for (auto& ctx : contexts_) ctx->guard.reset();
    threads.swap(threads_);
    exited_.clear();
  }
  cv_.notify_all();
  if (monitor_.joinable()) monitor_.join();
  for (auto& ctx : contexts_) ctx->ioc.stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  for (auto& ctx : contexts_) {
    ctx->ioc.restart();
    ctx->ioc.poll();
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace kelpo::platform::http::detail
