/*
 * Keeps a one-way flag under a mutex; firing wakes blocked waiters through a condition variable
 * and runs the stored callbacks in subscription order.
 */
#include "platform/sync/close_signal.h"

namespace kelpo::platform::sync {

bool CloseSignal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

uint64_t CloseSignal::Subscribe(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (fired_) {
    // Unlocked first because fn may call back into this signal, and the mutex is not recursive.
    lock.unlock();
    fn();
    return 0;
  }
  uint64_t id = next_id_++;
  subscribers_.emplace_back(id, std::move(fn));
  return id;
}

void CloseSignal::Unsubscribe(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(subscribers_, [&](const auto& s) { return s.first == id; });
}

std::size_t CloseSignal::Subscribers() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

void CloseSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool CloseSignal::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // False only when the time runs out with the signal still unfired.
  return cv_.wait_for(lock, timeout, [&] { return fired_; });
}

void CloseSignal::Fire() {
  std::vector<std::pair<uint64_t, std::function<void()>>> subscribers;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    // Emptied under the lock, so an Unsubscribe after this finds nothing and its callback still
    // runs.
    subscribers.swap(subscribers_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : subscribers) fn();
}

}  // namespace kelpo::platform::sync
