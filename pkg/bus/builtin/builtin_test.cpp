/*
 * Tests the in-memory bus and its channels in both delivery modes. Inline sends have delivered by
 * the time Send returns, so those tests look into the channel right away. Dispatched sends are
 * delivered by a thread of the bus, so those tests first block in Recv, wait on a future or let
 * the bus be destroyed. A closing stress test runs in both modes with concurrent senders, lasting
 * subscribers and short-lived ones.
 */
#include "bus/builtin/builtin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace kelpo::bus::builtin {
namespace {

EventPtr event(std::string name, std::string msg = "{}") {
  return std::make_shared<const Event>(Event{KindRepo, std::move(name), std::move(msg)});
}

// Has no expectations; it passes when both calls return normally.
TEST(Bus, SendWithoutSubscribersDoesNothing) {
  Bus bus;
  bus.Send(event("team/app"));
  bus.Unsubscribe(std::make_shared<Channel>());  // not subscribed: nothing happens
}

TEST(Bus, EverySubscriberGetsTheSameRecordOnce) {
  Bus bus;
  auto a = std::make_shared<Channel>(), b = std::make_shared<Channel>();
  bus.Subscribe(a);
  bus.Subscribe(b);
  bus.Subscribe(a);  // twice is once
  auto ev = event("team/app");
  bus.Send(ev);
  // Compares pointers, not contents: both channels must hold the very record that was sent, not a
  // copy.
  EXPECT_EQ(a->TryRecv(), ev);
  EXPECT_EQ(b->TryRecv(), ev);
  EXPECT_EQ(a->TryRecv(), nullptr);
  EXPECT_EQ(b->TryRecv(), nullptr);
}

TEST(Bus, UnsubscribedChannelGetsNothingMore) {
  Bus bus;
  auto a = std::make_shared<Channel>();
  bus.Subscribe(a);
  bus.Send(event("one"));
  // Leaving the bus does not touch the mailbox, so "one" can still be taken afterwards.
  bus.Unsubscribe(a);
  bus.Send(event("two"));
  auto got = a->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "one");
  EXPECT_EQ(a->TryRecv(), nullptr);
}

TEST(Bus, SendNeverWaitsForASubscriberThatDoesNotRead) {
  Bus bus;
  auto idle = std::make_shared<Channel>();
  auto reader = std::make_shared<Channel>();
  bus.Subscribe(idle);
  bus.Subscribe(reader);
  for (int i = 0; i < 10000; ++i) bus.Send(event(std::to_string(i)));
  // Exact because inline delivery has finished when Send returns; for the same reason the Recv
  // calls below find their events waiting.
  EXPECT_EQ(idle->Pending(), 10000u);
  // Deliveries reach a subscriber in sending order.
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(reader->Recv()->Name, std::to_string(i));
}

TEST(Bus, PendingDeliveriesToADepartedSubscriberAreDropped) {
  Bus bus;
  auto gone = std::make_shared<Channel>();
  bus.Subscribe(gone);
  bus.Send(event("a"));
  bus.Send(event("b"));
  bus.Unsubscribe(gone);
  // Close, not Unsubscribe, is what empties the mailbox. From here on even the blocking Recv
  // returns at once.
  gone->Close();
  EXPECT_EQ(gone->Pending(), 0u);
  EXPECT_EQ(gone->TryRecv(), nullptr);
  EXPECT_EQ(gone->Recv(), nullptr);
  gone->Deliver(event("late"));  // a delivery started before the unsubscribe: dropped
  EXPECT_EQ(gone->Pending(), 0u);
  gone->Close();  // twice is harmless
}

TEST(Channel, EventDrivenReceive) {
  Bus bus;
  auto ch = std::make_shared<Channel>();
  bus.Subscribe(ch);
  std::vector<std::string> got;
  // Captures itself by reference, so the copies handed to RecvAsync all call this one object,
  // which must outlive the parked receive.
  std::function<void(EventPtr)> on_event = [&](EventPtr ev) {
    got.push_back(ev ? ev->Name : "<closed>");
    if (ev) ch->RecvAsync(on_event);
  };
  bus.Send(event("waiting"));
  EXPECT_TRUE(ch->RecvAsync(on_event));  // one waiting: runs at once, then parks again
  EXPECT_EQ(got, std::vector<std::string>{"waiting"});
  // on_event has parked itself again, so this second receive is refused and its callback dropped
  // without running.
  EXPECT_FALSE(ch->RecvAsync([](EventPtr) { ADD_FAILURE() << "second parked receive ran"; }));
  bus.Send(event("delivered"));  // completes the parked receive on the sender's thread
  EXPECT_EQ(got, (std::vector<std::string>{"waiting", "delivered"}));
  bus.Unsubscribe(ch);
  ch->Close();  // the parked receive learns of the end
  EXPECT_EQ(got, (std::vector<std::string>{"waiting", "delivered", "<closed>"}));
  bool ran = false;
  // On a closed channel the callback runs at once with nullptr, and the call still counts as
  // accepted.
  EXPECT_TRUE(ch->RecvAsync([&](EventPtr ev) { ran = (ev == nullptr); }));
  EXPECT_TRUE(ran);
}

TEST(Channel, CloseWakesABlockedReceiver) {
  auto ch = std::make_shared<Channel>();
  std::thread reader([&] { EXPECT_EQ(ch->Recv(), nullptr); });
  // Gives the reader time to block. If it is slower than that, Recv finds the channel closed and
  // returns nullptr just the same, so the test does not depend on timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ch->Close();
  reader.join();
}

// --- dispatched delivery ---

TEST(DispatchedBus, SendReturnsWhileADeliveryIsStuck) {
  Bus bus(Bus::Delivery::Dispatched);
  auto stuck = std::make_shared<Channel>();
  auto later = std::make_shared<Channel>();
  bus.Subscribe(stuck);
  bus.Subscribe(later);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> waited_in_vain{false};
  // A subscriber whose receive does not return until the test lets it (or gives up).
  stuck->RecvAsync([&, released](EventPtr ev) {
    if (ev && released.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      waited_in_vain = true;
    }
  });
  bus.Send(event("one"));  // reaches the stuck subscriber, which holds the delivery
  bus.Send(event("two"));  // waits behind it, in the bus
  // Reached only after both sends have returned. Had Send waited for the stuck callback, the
  // promise would have stayed unset for the full ten seconds and waited_in_vain would be true.
  release.set_value();
  EXPECT_EQ(later->Recv()->Name, "one");
  EXPECT_EQ(later->Recv()->Name, "two");
  EXPECT_FALSE(waited_in_vain.load());
  // The callback was parked for one event only, so "two" went to the mailbox.
  EXPECT_EQ(stuck->Recv()->Name, "two");
}

TEST(DispatchedBus, DeliversInSendingOrderToTheChannelsSubscribedAtTheSend) {
  Bus bus(Bus::Delivery::Dispatched);
  auto early = std::make_shared<Channel>();
  auto late = std::make_shared<Channel>();
  auto gone = std::make_shared<Channel>();
  bus.Subscribe(early);
  bus.Subscribe(gone);
  bus.Subscribe(early);  // twice is once
  bus.Unsubscribe(gone);
  constexpr int kEvents = 1000;
  for (int i = 0; i < kEvents; ++i) bus.Send(event(std::to_string(i)));
  // Earlier sends may still be queued with the old subscriber list. Subscribe then changes a copy,
  // so late receives "last" and none of the numbered events.
  bus.Subscribe(late);
  bus.Send(event("last"));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(early->Recv()->Name, std::to_string(i));
  EXPECT_EQ(early->Recv()->Name, "last");
  EXPECT_EQ(late->Recv()->Name, "last");
  EXPECT_EQ(early->Pending(), 0u);
  EXPECT_EQ(late->Pending(), 0u);
  EXPECT_EQ(gone->Pending(), 0u);
}

TEST(DispatchedBus, WhatWasSentIsDeliveredBeforeTheBusGoes) {
  auto ch = std::make_shared<Channel>();
  {
    Bus bus(Bus::Delivery::Dispatched);
    bus.Subscribe(ch);
    for (int i = 0; i < 100; ++i) bus.Send(event(std::to_string(i)));
  }
  // The destructor joins the dispatcher, which stops only once its queue is empty, so all 100
  // events have arrived by now.
  EXPECT_EQ(ch->Pending(), 100u);
}

TEST(DispatchedBus, TheLastReferenceMayGoWithADeliveredSubscribersState) {
  auto bus = NewDispatched();
  auto ch = std::make_shared<Channel>();
  bus->Subscribe(ch);
  std::promise<void> dropped, ran;
  auto test_dropped = dropped.get_future();
  auto done = ran.get_future();
  // The parked receive holds the bus; once the test has let go, the dispatcher drops the last
  // reference when it is done with the receive.
  ch->RecvAsync([held = bus, &test_dropped, &ran](EventPtr ev) mutable {
    if (ev && test_dropped.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      ran.set_value();
    }
  });
  bus->Send(event("x"));
  // Leaves the copy held by the callback as the last reference. It must go before the signal
  // below, because the callback returns once signalled and the bus is then destroyed on its own
  // dispatcher thread, which detaches instead of joining itself.
  bus.reset();
  dropped.set_value();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Senders and a churn of subscribers that come and go with deliveries pending: steady
// subscribers get every event exactly once, churning ones never a duplicate, nothing crashes.
class Deliveries : public ::testing::TestWithParam<Bus::Delivery> {};

TEST_P(Deliveries, ConcurrentSendersAndSubscribers) {
  Bus bus(GetParam());
  constexpr int kSenders = 8, kPerSender = 1000, kTotal = kSenders * kPerSender;
  constexpr int kBlocking = 4, kAsync = 4;

  // Created up front and kept to the end, so an address identifies one event; a freed record's
  // address could be used again.
  std::vector<EventPtr> events;
  for (int i = 0; i < kTotal; ++i) events.push_back(event("team/app", std::to_string(i)));

  // A multiset keeps duplicates visible. The count is atomic so that the main thread can poll it
  // without the lock.
  struct Steady {
    ChannelPtr ch = std::make_shared<Channel>();
    std::mutex mu;
    std::multiset<const Event*> seen;
    std::atomic<int> count{0};
  };
  std::vector<std::unique_ptr<Steady>> steady;
  for (int i = 0; i < kBlocking + kAsync; ++i) {
    steady.push_back(std::make_unique<Steady>());
    bus.Subscribe(steady.back()->ch);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kBlocking; ++i) {
    threads.emplace_back([s = steady[static_cast<std::size_t>(i)].get()] {
      while (auto ev = s->ch->Recv()) {
        std::lock_guard lock(s->mu);
        s->seen.insert(ev.get());
        ++s->count;
      }
    });
  }
  // Sized once and never grown, because each handler holds a reference to its own element.
  std::vector<std::function<void(EventPtr)>> handlers(kAsync);
  for (int i = 0; i < kAsync; ++i) {
    Steady* s = steady[static_cast<std::size_t>(kBlocking + i)].get();
    auto& h = handlers[static_cast<std::size_t>(i)];
    h = [s, &h](EventPtr ev) {
      // Empties the backlog before parking again, so calls do not nest once per waiting event.
      for (; ev; ev = s->ch->TryRecv()) {
        {
          std::lock_guard lock(s->mu);
          s->seen.insert(ev.get());
        }
        ++s->count;
      }
      // Without this check a closed channel would run the handler again at once with nullptr, and
      // the recursion would not end.
      if (!s->ch->Closed()) s->ch->RecvAsync(h);
    };
    s->ch->RecvAsync(h);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> churned{0};
  // The index varies the behaviour: thread c polls up to c times, and threads 0 and 2 also leave
  // with a receive parked.
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&, c] {
      while (!stop) {
        auto ch = std::make_shared<Channel>();
        bus.Subscribe(ch);
        std::set<const Event*> seen;
        for (int k = 0; k < c; ++k) {
          if (auto ev = ch->TryRecv()) {
            EXPECT_TRUE(seen.insert(ev.get()).second);
          }
          std::this_thread::yield();
        }
        if (c % 2 == 0) ch->RecvAsync([](EventPtr) {});  // parked while it leaves
        bus.Unsubscribe(ch);
        ch->Close();
        ++churned;
      }
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    // Each sender has its own slice: sender 3 sends events 3000 to 3999, so no event is sent
    // twice.
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i)
        bus.Send(events[static_cast<std::size_t>(s * kPerSender + i)]);
    });
  }
  for (auto& t : senders) t.join();
  // Dispatched sends may still be on their way, and closing a channel would drop what waits in it,
  // so all counts must be complete first.
  for (auto& s : steady) {
    while (s->count.load() < kTotal) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  for (auto& s : steady) {
    bus.Unsubscribe(s->ch);
    s->ch->Close();
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(churned.load(), 0);
  // The total, the number of records seen and one sighting per event together show that nothing
  // was lost or repeated.
  for (auto& s : steady) {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->count.load(), kTotal);
    EXPECT_EQ(s->seen.size(), static_cast<std::size_t>(kTotal));
    for (const auto& ev : events) EXPECT_EQ(s->seen.count(ev.get()), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Bus, Deliveries,
                         ::testing::Values(Bus::Delivery::Inline, Bus::Delivery::Dispatched),
                         [](const auto& info) {
                           return info.param == Bus::Delivery::Inline ? "Inline" : "Dispatched";
                         });

}  // namespace
}  // namespace kelpo::bus::builtin
