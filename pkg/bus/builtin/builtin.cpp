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
  std::shared_ptr<const Targets> targets;
  {
    std::lock_guard lock(mu_);
    if (targets_->empty()) return;
    targets = targets_;
    if (outbox_) {
      // Queued under the subscribers' lock, so the sends are delivered in the order their
      // subscribers were taken.
      bool first = false;
      {
        std::lock_guard queued(outbox_->mu);
        outbox_->queue.push_back(sending{std::move(targets), std::move(event)});
        first = outbox_->queue.size() == 1;
      }
      if (first) outbox_->cv.notify_one();
      return;
    }
  }
  // Outside the lock: a delivery may run a subscriber's parked receive.
  for (const auto& channel : *targets) channel->Deliver(event);
}

void Bus::dispatch(const std::shared_ptr<outbox>& box) {
  std::unique_lock lock(box->mu);
  for (;;) {
    box->cv.wait(lock, [&] { return box->stop || !box->queue.empty(); });
    if (box->queue.empty()) return;  // stopping, with everything delivered
    sending next = std::move(box->queue.front());
    box->queue.pop_front();
    lock.unlock();
    for (const auto& channel : *next.targets) channel->Deliver(next.event);
    next = {};  // released outside the lock
    lock.lock();
  }
}

Bus::Targets& Bus::ownTargetsLocked() {
  // Only copies made under the lock share the list, so one owner means nobody else holds it.
  if (targets_.use_count() > 1) targets_ = std::make_shared<Targets>(*targets_);
  return *targets_;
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
