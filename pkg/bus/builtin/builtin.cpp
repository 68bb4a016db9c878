#include "bus/builtin/builtin.h"

#include <utility>

namespace kelpo::bus::builtin {

Bus::Bus(Delivery delivery) {
  if (delivery == Delivery::Dispatched) {
    outbox_ = std::make_shared<outbox>();
    dispatcher_ = std::thread([box = outbox_] { dispatch(box); });
  }
}

Bus::~Bus() {
  if (!outbox_) return;
  {
    std::lock_guard lock(outbox_->mu);
    outbox_->stop = true;
  }
  outbox_->cv.notify_all();
  // The last reference may go on the dispatcher itself (with a delivered subscriber's state);
  // it then finishes on its own.
  if (dispatcher_.get_id() == std::this_thread::get_id()) {
    dispatcher_.detach();
  } else {
    dispatcher_.join();
  }
}

void Bus::Send(EventPtr event) {
  sending s;
  {
    std::lock_guard lock(mu_);
    if (targets_->channels.empty()) return;
    targets_->lent.fetch_add(1, std::memory_order_relaxed);  // read under mu_ by changes
    s = sending{targets_, std::move(event)};
    if (outbox_) {
      // Queued under the subscribers' lock, so the sends are delivered in the order their
      // subscribers were taken.
      bool first = false;
      {
        std::lock_guard queued(outbox_->mu);
        outbox_->queue.push_back(std::move(s));
        first = outbox_->queue.size() == 1;
      }
      if (first) outbox_->cv.notify_one();
      return;
    }
  }
  // Outside the lock: a delivery may run a subscriber's parked receive.
  deliver(s);
}

void Bus::deliver(const sending& s) {
  for (const auto& channel : s.targets->channels) channel->Deliver(s.event);
  s.targets->lent.fetch_sub(1, std::memory_order_release);
}

void Bus::dispatch(const std::shared_ptr<outbox>& box) {
  std::unique_lock lock(box->mu);
  for (;;) {
    box->cv.wait(lock, [&] { return box->stop || !box->queue.empty(); });
    if (box->queue.empty()) return;  // stopping, with everything delivered
    sending next = std::move(box->queue.front());
    box->queue.pop_front();
    lock.unlock();
    deliver(next);
    next = {};  // released outside the lock
    lock.lock();
  }
}

Bus::Targets& Bus::ownTargetsLocked() {
  if (targets_->lent.load(std::memory_order_acquire) > 0) {
    auto copy = std::make_shared<List>();
    copy->channels = targets_->channels;
    targets_ = std::move(copy);
  }
  return targets_->channels;
}

void Bus::Subscribe(const ChannelPtr& channel) {
  if (!channel) return;
  std::lock_guard lock(mu_);
  if (index_.contains(channel.get())) return;
  auto& targets = ownTargetsLocked();
  index_.emplace(channel.get(), targets.size());
  targets.push_back(channel);
}

void Bus::Unsubscribe(const ChannelPtr& channel) {
  ChannelPtr removed;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = index_.find(channel.get());
  if (it == index_.end()) return;
  const std::size_t at = it->second;
  index_.erase(it);
  auto& targets = ownTargetsLocked();
  removed = std::move(targets[at]);
  if (at + 1 != targets.size()) {
    targets[at] = std::move(targets.back());
    index_[targets[at].get()] = at;
  }
  targets.pop_back();
}

std::shared_ptr<bus::Bus> New() { return std::make_shared<Bus>(); }

std::shared_ptr<bus::Bus> NewDispatched() {
  return std::make_shared<Bus>(Bus::Delivery::Dispatched);
}

}  // namespace kelpo::bus::builtin
