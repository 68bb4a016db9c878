// Internal: the elastic thread pool that runs request chains. It keeps a few threads, adds
// one whenever every thread is busy (handlers may block on the database or on GitHub), and
// lets extra threads go after a spell of idleness. An idle thread spins briefly before it
// sleeps, so that under load a new task rarely has to wake a sleeping thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelpo::platform::http::detail {

class WorkerPool {
 public:
  WorkerPool(size_t min_threads, size_t max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once Stop began; the task is then dropped.
  bool Post(std::function<void()> task);
  // Lets running tasks finish, drops queued ones, joins every thread.
  void Stop();
  size_t Threads() const;

 private:
  void run();
  void spawnLocked();
  void reapLocked(std::vector<std::thread>& out);
  bool takeLocked(std::function<void()>& task);

  const size_t min_threads_;
  const size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<size_t> queued_{0};
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> exited_;
  size_t idle_ = 0;      // threads not running a task (spinning or sleeping)
  size_t sleeping_ = 0;  // of those, waiting on cv_
  size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace kelpo::platform::http::detail
