// The event bus: the build-status updater sends build changes, open repository event streams
// receive them. Sending never waits for a subscriber; a subscriber is a Channel that it
// creates, subscribes, unsubscribes and closes itself. An event stream, for example:
//
//   auto ch = std::make_shared<bus::Channel>();
//   bus->Subscribe(ch);
//   on_client_gone([=] { bus->Unsubscribe(ch); ch->Close(); });
//   // relay(ev): nullptr means closed; otherwise write ev (queued on the connection, never
//   // blocking), then take what else waits with ch->TryRecv() and park again with
//   // ch->RecvAsync(relay).
//   ch->RecvAsync(relay);
//   // return at once; the thread is free
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelpo::bus {

inline constexpr const char* KindRepo = "repo";

struct Event {
  std::string Kind;  // "repo"
  std::string Name;  // the repository's full name
  std::string Msg;   // the build with its jobs, as JSON
};
// Every subscriber of one Send shares the same record; nobody changes it.
using EventPtr = std::shared_ptr<const Event>;

// A subscriber's mailbox. The bus delivers into it without ever waiting; an event delivered
// while the subscriber is busy waits here until it is taken (each such event is what would
// otherwise be one waiting delivery task), so a slow reader costs memory, not threads. Once
// the channel is closed, waiting and later deliveries are dropped. Events come out in the
// order they were delivered. Thread-safe; a subscriber is identified by its channel object.
class Channel {
 public:
  using ReceiveCallback = std::function<void(EventPtr)>;

  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The bus's side: hands an event in; never waits. Dropped when the channel is closed.
  void Deliver(EventPtr event);

  // Blocks until an event can be taken; nullptr once the channel is closed.
  EventPtr Recv();
  // Takes an event when one is waiting; nullptr otherwise.
  EventPtr TryRecv();
  // Event-driven take: fn runs once with the next event (at once, on this thread, when one is
  // waiting; otherwise on the delivering thread, so it must not block), or with nullptr when
  // the channel is closed. One receive may be parked at a time: false (fn dropped, not run)
  // when another is already parked. Call it again to go on receiving; a reader catching up on
  // a backlog takes with TryRecv until nullptr and only then parks, so that re-arming from
  // fn does not nest one call per waiting event.
  bool RecvAsync(ReceiveCallback fn);

  // Ends the channel: waiting events are dropped, a parked receive runs with nullptr, a
  // blocked Recv returns nullptr, later deliveries are dropped. Closing twice is harmless.
  void Close();
  bool Closed() const;
  // Events delivered and not yet taken.
  std::size_t Pending() const;

 private:
  EventPtr popLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EventPtr> events_;  // [head_, end) are waiting
  std::size_t head_ = 0;
  ReceiveCallback parked_;
  bool closed_ = false;
};
using ChannelPtr = std::shared_ptr<Channel>;

class Bus {
 public:
  virtual ~Bus() = default;
  // Delivers the event to every channel subscribed now; returns without waiting for any.
  virtual void Send(EventPtr event) = 0;
  // Adds a channel (a channel added twice is there once).
  virtual void Subscribe(const ChannelPtr& channel) = 0;
  // Removes a channel; one that is not subscribed is no error. A delivery that a concurrent
  // Send already started may still arrive; closing the channel after Unsubscribe drops it.
  virtual void Unsubscribe(const ChannelPtr& channel) = 0;
};

}  // namespace kelpo::bus
