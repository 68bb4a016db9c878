/*
 * Runs posted tasks on threads that share one queue under mu_. Post queues a task, then spawns a
 * thread, wakes a sleeper or leaves the task to a worker that is already awake. run() takes tasks,
 * spins, sleeps and, after a long idle wait, may end its thread. An ending thread only records its
 * id in exited_, and a later Post joins it, or else Stop does.
 */
#include "platform/http/worker_pool.h"

#include <algorithm>
#include <chrono>

namespace kelpo::platform::http::detail {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);
constexpr auto kSpin = std::chrono::microseconds(50);
}  // namespace

// Limits are raised where needed: (0, 0) gives 1 and 1, (4, 2) gives 4 and 4.
WorkerPool::WorkerPool(size_t min_threads, size_t max_threads)
    : min_threads_(std::max<size_t>(1, min_threads)),
      max_threads_(std::max(max_threads, std::max<size_t>(1, min_threads))) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < min_threads_; ++i) spawnLocked();
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::spawnLocked() {
  // Counted before the thread runs, so the next Post already sees it as idle.
  ++live_;
  ++idle_;
  threads_.emplace_back([this] { run(); });
}

void WorkerPool::reapLocked(std::vector<std::thread>& out) {
  for (auto id : exited_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      out.push_back(std::move(*it));
      threads_.erase(it);
    }
  }
  exited_.clear();
}

bool WorkerPool::Post(std::function<void()> task) {
  std::vector<std::thread> done;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    queued_.fetch_add(1, std::memory_order_release);
    if (!exited_.empty()) reapLocked(done);
    // With 2 idle threads the third waiting task spawns another, unless max_threads_ is reached;
    // then it waits for a worker to finish.
    if (idle_ < tasks_.size() && live_ < max_threads_) {
      spawnLocked();
    } else {
      // A spinning thread will pick the task up; only wake a sleeper when none spins.
      wake = sleeping_ > 0 && idle_ - sleeping_ < tasks_.size();
    }
  }
  if (wake) cv_.notify_one();
  // Joined without the lock, so that other threads can go on; destroying an unjoined thread would
  // end the process.
  for (auto& t : done) t.join();
  return true;
}

bool WorkerPool::takeLocked(std::function<void()>& task) {
  if (tasks_.empty()) return false;
  task = std::move(tasks_.front());
  tasks_.pop_front();
  queued_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  std::function<void()> task;
  for (;;) {
    // idle_ counts this thread here.
    if (!takeLocked(task) && !stopping_) {
      // Spin a little without the lock before sleeping.
      lock.unlock();
      auto until = std::chrono::steady_clock::now() + kSpin;
      // queued_ mirrors the queue length so that this loop needs no lock; takeLocked then decides
      // under mu_.
      while (queued_.load(std::memory_order_acquire) == 0 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
      if (!takeLocked(task) && !stopping_) {
        ++sleeping_;
        bool woke = cv_.wait_for(lock, kIdleExit, [&] { return stopping_ || !tasks_.empty(); });
        --sleeping_;
        // Tested under mu_, so threads that time out together cannot fall below min_threads_.
        if (!woke && live_ > min_threads_) break;
        continue;
      }
    }
    if (stopping_) break;
    --idle_;
    lock.unlock();
    task();
    task = nullptr;  // release what it captured before going idle
    lock.lock();
    ++idle_;
  }
  --idle_;
  --live_;
  if (!stopping_) exited_.push_back(std::this_thread::get_id());
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    threads.swap(threads_);
    exited_.clear();
    dropped.swap(tasks_);
    queued_.store(0);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  // Destroyed outside mu_, so a captured object whose destructor calls Post cannot deadlock.
  dropped.clear();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace kelpo::platform::http::detail
