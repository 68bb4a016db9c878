#include "platform/http/internal/worker_pool.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <chrono>

#include "platform/log/log.h"

namespace kelpo::platform::http::detail {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(10);
constexpr auto kMonitorTick = std::chrono::milliseconds(2);
// Looks in a row a context must be seen stalled before it gets a thread: short enough that
// a blocking handler delays its neighbours by a few milliseconds only, long enough that a
// thread merely waiting for a processor on a busy machine is not taken for a blocked one.
constexpr int kStalledLooks = 3;
thread_local void* current_context = nullptr;
}  // namespace

WorkerPool::WorkerPool(size_t contexts, size_t max_threads)
    : max_threads_(std::max(max_threads, std::max<size_t>(1, contexts))) {
  for (size_t i = 0; i < std::max<size_t>(1, contexts); ++i) {
    contexts_.push_back(std::make_unique<Ctx>());
  }
}

WorkerPool::~WorkerPool() { Stop(); }

boost::asio::io_context& WorkerPool::NextContext() {
  return contexts_[next_.fetch_add(1) % contexts_.size()]->ioc;
}

boost::asio::io_context& WorkerPool::FirstContext() { return contexts_[0]->ioc; }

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
  for (;;) {
    size_t ran = 0;
    try {
      ran = ctx->ioc.run_for(kIdleExit);
    } catch (const std::exception& e) {
      log::Error("http: server thread: {}", e.what());
      continue;
    }
    if (stopping_ || ctx->ioc.stopped()) break;
    if (ran == 0 && !resident) {
      std::lock_guard lock(mu_);
      --live_;
      ctx->runners.fetch_sub(1);
      exited_.push_back(std::this_thread::get_id());
      return;
    }
  }
  std::lock_guard lock(mu_);
  --live_;
  ctx->runners.fetch_sub(1);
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
    for (auto& ctx : contexts_) {
      uint64_t started = ctx->tasks_started.load(std::memory_order_relaxed);
      bool stalled = ctx->in_task.load() >= ctx->runners.load() && ctx->runners.load() > 0 &&
                     started == ctx->seen_started;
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
  Ctx* ctx = contexts_[next_.fetch_add(1) % contexts_.size()].get();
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
