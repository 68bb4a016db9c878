#include "platform/http/worker_pool.h"

#include <algorithm>
#include <chrono>

namespace kelpo::platform::http::detail {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);
}

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads)
    : min_threads_(std::max<size_t>(1, min_threads)),
      max_threads_(std::max(max_threads, std::max<size_t>(1, min_threads))) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < min_threads_; ++i) spawnLocked();
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::spawnLocked() {
  ++live_;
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
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    reapLocked(done);
    if (idle_ < tasks_.size() && live_ < max_threads_) spawnLocked();
  }
  cv_.notify_one();
  for (auto& t : done) t.join();
  return true;
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lock, kIdleExit, [&] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (stopping_) break;
    if (!woke) {
      if (live_ > min_threads_) break;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what it captured before going idle
    lock.lock();
  }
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
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  dropped.clear();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace kelpo::platform::http::detail
