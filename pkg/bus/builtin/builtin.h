// The in-memory event bus: one per process, shared by every thread.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_set>

#include "bus/bus.h"

namespace kelpo::bus::builtin {

class Bus final : public bus::Bus {
 public:
  void Send(EventPtr event) override;
  void Subscribe(const ChannelPtr& channel) override;
  void Unsubscribe(const ChannelPtr& channel) override;

 private:
  std::mutex mu_;
  std::unordered_set<ChannelPtr> subs_;
};

std::shared_ptr<bus::Bus> New();

}  // namespace kelpo::bus::builtin
