// The in-memory event bus: one per process, shared by every thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bus/bus.h"

namespace kelpo::bus::builtin {

class Bus final : public bus::Bus {
 public:
  enum class Delivery {
    // Send delivers to every channel before it returns, on the sender's thread.
    Inline,
    // Send takes the channels subscribed now and returns; a thread of the bus delivers, in the
    // order of the sends. A sender (an agent waiting for its report to be answered) never
    // waits for thousands of open streams.
    Dispatched,
  };

  explicit Bus(Delivery delivery = Delivery::Inline);
  // Dispatched: what was sent is delivered first.
  ~Bus() override;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  void Send(EventPtr event) override;
  void Subscribe(const ChannelPtr& channel) override;
  void Unsubscribe(const ChannelPtr& channel) override;

 private:
  using Targets = std::vector<ChannelPtr>;
  // A list of subscribers as sends take it. While a send delivers from it (or waits in the
  // outbox to), the list is not changed: a change copies it first. The count is released by
  // the send when it is done and read with acquire by the change, so the send's reads of the
  // list happen before any write to it (a shared_ptr's use_count gives no such order).
  struct List {
    Targets channels;
    mutable std::atomic<std::size_t> lent{0};
  };
  struct sending {
    std::shared_ptr<const List> targets;
    EventPtr event;
  };
  // What the dispatcher thread works on; it holds this itself, so it may outlive the bus.
  struct outbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<sending> queue;
    bool stop = false;
  };

  // The list, to be changed: copied first while a send still holds it.
  Targets& ownTargetsLocked();
  static void dispatch(const std::shared_ptr<outbox>& box);
  static void deliver(const sending& s);

  std::mutex mu_;
  // The subscribers, and where each is in the list. A send takes the list whole (it is never
  // changed once handed out), so thousands of open streams are not copied for every event.
  std::shared_ptr<List> targets_ = std::make_shared<List>();
  std::unordered_map<const Channel*, std::size_t> index_;

  // Dispatched delivery only.
  std::shared_ptr<outbox> outbox_;
  std::thread dispatcher_;
};

// Inline delivery.
std::shared_ptr<bus::Bus> New();
// Dispatched delivery.
std::shared_ptr<bus::Bus> NewDispatched();

}  // namespace kelpo::bus::builtin
