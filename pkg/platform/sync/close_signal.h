// The one close signal: fires once, when a peer has gone away (a client's connection closed,
// the server stopped) or when its owner wants a waiting thread to stop. Callbacks run on the
// thread that fires it: keep them short and never block in them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace kelpo::platform::sync {

class CloseSignal {
 public:
  bool Fired() const;
  // Runs fn once when the signal fires, or at once on the calling thread when it already
  // has. The returned id cancels it with Unsubscribe (0 when fn already ran).
  uint64_t Subscribe(std::function<void()> fn);
  // Forgets a subscription whose callback has not run; harmless when it has (or for 0).
  void Unsubscribe(uint64_t id);
  // Subscriptions whose callbacks have not run.
  std::size_t Subscribers() const;
  // For code that may park a thread of its own (a blocking log follower): waits for firing.
  void Wait() const;
  bool WaitFor(std::chrono::milliseconds timeout) const;
  // Fires the signal: every subscribed callback runs once, outside the lock. Later calls do
  // nothing.
  void Fire();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  uint64_t next_id_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> subscribers_;
};

}  // namespace kelpo::platform::sync
