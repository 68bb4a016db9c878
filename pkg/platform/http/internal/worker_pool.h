// Internal: the server's threads. Each of a few io_contexts has a thread of its own that
// performs the I/O of the connections placed on it and also runs their request chains: a
// chain runs on the thread that read its request once the read handler returns, so an
// ordinary request never changes threads. Handlers may block: a monitor looks at every
// context every two milliseconds, and when all of a context's threads have stayed inside
// tasks for a few looks it adds a thread to that context, so the other connections there
// keep being served. A thread that is runnable but waiting for a processor (a busy machine) is
// not blocked, and more threads would not help it. Added threads leave after ten idle seconds,
// or once their context has gone ten seconds without every one of its threads busy at once.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kelpo::platform::http::detail {

class WorkerPool {
 public:
  // contexts: the number of io_contexts (and of resident threads); max_threads bounds the
  // total with the added ones.
  WorkerPool(size_t contexts, size_t max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The contexts, numbered from 0; the one for the next connection goes round robin.
  size_t Contexts() const { return contexts_.size(); }
  size_t NextContext();
  boost::asio::io_context& Context(size_t index) { return contexts_[index]->ioc; }
  void Start();
  // Runs a task that may block, soon, on some context. False once Stop began.
  bool Post(std::function<void()> task);
  // Like Post, but from a server thread the task runs on that same thread once the current
  // handler returns.
  bool Defer(std::function<void()> task);
  // Stops the threads (each finishes what it runs), joins them, then lets what was aborted
  // complete so every handler's objects are released.
  void Stop();
  size_t Threads() const;

 private:
  struct Ctx {
    boost::asio::io_context ioc;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::atomic<size_t> runners{0};
    std::atomic<size_t> in_task{0};
    std::atomic<uint64_t> tasks_started{0};
    // When the monitor last saw every thread of the context inside a task.
    std::atomic<int64_t> all_busy_at{0};
    uint64_t seen_started = 0;  // monitor only
    int stalled_looks = 0;      // monitor only
    // The scheduler statistics of the context's threads (a descriptor each, -1 when it
    // could not be opened), each with the time the thread had spent waiting for a processor
    // when the monitor last looked at it.
    std::mutex stats_mu;
    std::vector<std::pair<int, uint64_t>> stats;
  };

  void runContext(Ctx* ctx, bool resident);
  void runTask(Ctx* ctx, const std::function<void()>& task);
  void monitor();
  // Whether a thread of the context spent a good part of the last look waiting for a
  // processor (not on a first look: it only notes the times then).
  static bool waitedForProcessor(Ctx* ctx, bool first_look);
  void spawnLocked(Ctx* ctx, bool resident);
  void reapLocked(std::vector<std::thread>& out);

  const size_t max_threads_;
  std::vector<std::unique_ptr<Ctx>> contexts_;
  std::atomic<size_t> next_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> exited_;
  std::thread monitor_;
  size_t live_ = 0;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
};

}  // namespace kelpo::platform::http::detail
