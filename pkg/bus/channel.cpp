/*
 * Keeps waiting events in a vector with a read index, and hands a delivery either to that queue or
 * straight to a parked receive. A receive parks only when nothing waits, so a direct handover
 * cannot overtake an older event. State changes under the mutex, but callbacks run after its
 * release, so they may call the channel again.
 */
#include <utility>

#include "bus/bus.h"

namespace kelpo::bus {

// Needs mu_ held and an event waiting. With 64 events queued, taking the 32nd shifts the other 32
// to the front; a shift never moves more entries than were taken.
EventPtr Channel::popLocked() {
  EventPtr event = std::move(events_[head_++]);
  if (head_ == events_.size()) {
    events_.clear();
    head_ = 0;
  } else if (head_ >= 32 && head_ * 2 >= events_.size()) {
    // Keep the taken prefix from growing without bound under a steady trickle.
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return event;
}

void Channel::Deliver(EventPtr event) {
  ReceiveCallback fn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (!parked_) {
      events_.push_back(std::move(event));
      cv_.notify_one();
      return;
    }
    fn = std::exchange(parked_, nullptr);
  }
  fn(std::move(event));
}

EventPtr Channel::Recv() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || head_ < events_.size(); });
  if (closed_) return nullptr;
  return popLocked();
}

EventPtr Channel::TryRecv() {
  std::lock_guard lock(mu_);
  if (closed_ || head_ == events_.size()) return nullptr;
  return popLocked();
}

bool Channel::RecvAsync(ReceiveCallback fn) {
  EventPtr event;
  {
    std::lock_guard lock(mu_);
    if (parked_) return false;
    if (!closed_) {
      if (head_ == events_.size()) {
        parked_ = std::move(fn);
        return true;
      }
      event = popLocked();
    }
  }
  fn(std::move(event));
  return true;
}

void Channel::Close() {
  ReceiveCallback fn;
  std::vector<EventPtr> dropped;  // released outside the lock
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(events_);
    head_ = 0;
    fn = std::exchange(parked_, nullptr);
    cv_.notify_all();
  }
  if (fn) fn(nullptr);
}

bool Channel::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t Channel::Pending() const {
  std::lock_guard lock(mu_);
  return events_.size() - head_;
}

}  // namespace kelpo::bus
