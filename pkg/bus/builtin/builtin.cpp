#include "bus/builtin/builtin.h"

#include <vector>

namespace kelpo::bus::builtin {

void Bus::Send(EventPtr event) {
  // Deliver outside the lock: a delivery may run a subscriber's parked receive.
  std::vector<ChannelPtr> targets;
  {
    std::lock_guard lock(mu_);
    targets.assign(subs_.begin(), subs_.end());
  }
  for (const auto& channel : targets) channel->Deliver(event);
}

void Bus::Subscribe(const ChannelPtr& channel) {
  if (!channel) return;
  std::lock_guard lock(mu_);
  subs_.insert(channel);
}

void Bus::Unsubscribe(const ChannelPtr& channel) {
  std::lock_guard lock(mu_);
  subs_.erase(channel);
}

std::shared_ptr<bus::Bus> New() { return std::make_shared<Bus>(); }

}  // namespace kelpo::bus::builtin
