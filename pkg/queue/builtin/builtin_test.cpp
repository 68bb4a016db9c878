#include "queue/builtin/builtin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace kelpo::queue::builtin {
namespace {

using namespace std::chrono_literals;

WorkPtr work(int64_t number) {
  auto w = std::make_shared<Work>();
  w->Build = std::make_shared<types::Build>();
  w->Build->Number = number;
  return w;
}

TEST(Queue, TakenInPublishingOrderByEveryKindOfTaker) {
  Queue q;
  auto a = work(1), b = work(2), c = work(3), d = work(4), e = work(5);
  for (const auto& w : {a, b, c, d, e}) ASSERT_TRUE(q.Publish(w));
  CloseSignal open;
  EXPECT_EQ(q.Pull(), a);
  EXPECT_EQ(q.PullClose(open), b);
  WorkPtr got;
  q.PullAsync([&](WorkPtr w) { got = std::move(w); }, nullptr);
  EXPECT_EQ(got, c);  // a waiting work completes the take before PullAsync returns
  EXPECT_EQ(q.Pull(), d);
  EXPECT_EQ(q.PullClose(open), e);
}

TEST(Queue, ARequeuedWorkIsTheNextOneTaken) {
  Queue q;
  auto a = work(1), b = work(2), c = work(3);
  for (const auto& w : {a, b, c}) ASSERT_TRUE(q.Publish(w));
  EXPECT_EQ(q.Pull(), a);
  // Its taker never got it: back to the head of the line.
  ASSERT_TRUE(q.Requeue(a));
  EXPECT_EQ(q.Items(), (std::vector<WorkPtr>{a, b, c}));
  EXPECT_EQ(q.Pull(), a);
  EXPECT_EQ(q.Pull(), b);
  EXPECT_EQ(q.Pull(), c);
  // With takers waiting, it goes to the first of them.
  WorkPtr first, second;
  q.PullAsync([&](WorkPtr w) { first = std::move(w); }, nullptr);
  q.PullAsync([&](WorkPtr w) { second = std::move(w); }, nullptr);
  ASSERT_TRUE(q.Requeue(b));
  EXPECT_EQ(first, b);
  EXPECT_EQ(second, nullptr);
  ASSERT_TRUE(q.Publish(c));
  EXPECT_EQ(second, c);
  EXPECT_FALSE(q.Requeue(nullptr));
}

TEST(Queue, ItemsListsWaitingWorksOnly) {
  Queue q;
  EXPECT_TRUE(q.Items().empty());
  auto a = work(1);
  q.Publish(a);
  EXPECT_EQ(q.Items(), std::vector<WorkPtr>{a});
  EXPECT_EQ(q.Pull(), a);
  EXPECT_TRUE(q.Items().empty());
}

TEST(Queue, RemoveKeepsTheOthersInOrder) {
  Queue q;
  auto a = work(1), b = work(2), c = work(3);
  for (const auto& w : {a, b, c}) q.Publish(w);
  EXPECT_TRUE(q.Remove(b));
  auto again = q.Remove(b);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "work item not found");
  EXPECT_EQ(q.Items(), (std::vector<WorkPtr>{a, c}));
  EXPECT_EQ(q.Pull(), a);
  EXPECT_EQ(q.Pull(), c);
}

TEST(Queue, RemoveOfTakenOrUnknownWorkIsNotFound) {
  Queue q;
  auto a = work(1);
  q.Publish(a);
  ASSERT_EQ(q.Pull(), a);
  EXPECT_EQ(q.Remove(a).error(), ErrNotFound);
  EXPECT_EQ(q.Remove(work(9)).error(), ErrNotFound);
  EXPECT_TRUE(q.Ack(a));
  EXPECT_TRUE(q.Ack(a));        // twice: still no error
  EXPECT_TRUE(q.Ack(work(2)));  // never taken: no error
}

TEST(Queue, WorksAreKnownByIdentityNotContent) {
  Queue q;
  auto a = work(7), b = work(7);
  q.Publish(a);
  q.Publish(b);
  EXPECT_TRUE(q.Remove(b));
  EXPECT_EQ(q.Items(), std::vector<WorkPtr>{a});
  EXPECT_FALSE(q.Publish(nullptr));
}

TEST(Queue, PullCloseReturnsNothingWhenTheClientLeaves) {
  Queue q;
  CloseSignal client;
  std::thread leaver([&] {
    std::this_thread::sleep_for(20ms);
    client.Close();
  });
  EXPECT_EQ(q.PullClose(client), nullptr);
  leaver.join();
  EXPECT_EQ(q.Waiting(), 0u);
  // The work published afterwards goes to the next taker, not to the departed one.
  auto a = work(1);
  q.Publish(a);
  EXPECT_EQ(q.Items(), std::vector<WorkPtr>{a});
  CloseSignal next;
  EXPECT_EQ(q.PullClose(next), a);
}

TEST(Queue, ClientGoneBeforeWaitingTakesNothing) {
  Queue q;
  auto a = work(1);
  q.Publish(a);
  CloseSignal gone;
  gone.Close();
  EXPECT_EQ(q.PullClose(gone), nullptr);
  EXPECT_EQ(q.Items(), std::vector<WorkPtr>{a});
}

TEST(Queue, ParkedWaiterIsCompletedByPublish) {
  Queue q;
  std::vector<WorkPtr> got;
  auto w1 = q.PullAsync([&](WorkPtr w) { got.push_back(w); }, nullptr);
  auto w2 = q.PullAsync([&](WorkPtr w) { got.push_back(w); }, nullptr);
  EXPECT_TRUE(got.empty());
  auto a = work(1), b = work(2);
  q.Publish(a);
  q.Publish(b);
  EXPECT_EQ(got, (std::vector<WorkPtr>{a, b}));  // first parked, first served
  EXPECT_TRUE(q.Items().empty());
  EXPECT_FALSE(w1->Cancel());  // already completed: the work stays with it
  EXPECT_EQ(q.Remove(a).error(), ErrNotFound);
}

TEST(Queue, CancelledWaiterNeverTakesAWork) {
  Queue q;
  int calls = 0;
  WorkPtr seen = work(0);
  auto waiter = q.PullAsync(
      [&](WorkPtr w) {
        ++calls;
        seen = w;
      },
      nullptr);
  EXPECT_TRUE(waiter->Cancel());
  EXPECT_FALSE(waiter->Cancel());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, nullptr);
  auto a = work(1);
  q.Publish(a);
  EXPECT_EQ(q.Items(), std::vector<WorkPtr>{a});
  EXPECT_EQ(calls, 1);
}

TEST(Queue, NotifierCancelsAParkedWaiter) {
  Queue q;
  auto client = std::make_shared<CloseSignal>();
  std::vector<WorkPtr> got;
  bool called = false;
  q.PullAsync(
      [&](WorkPtr w) {
        called = true;
        got.push_back(w);
      },
      client);
  auto later = std::make_shared<CloseSignal>();
  WorkPtr second;
  q.PullAsync([&](WorkPtr w) { second = w; }, later);
  client->Close();
  ASSERT_TRUE(called);
  EXPECT_EQ(got, std::vector<WorkPtr>{nullptr});
  EXPECT_EQ(q.Waiting(), 1u);
  auto a = work(1);
  q.Publish(a);
  EXPECT_EQ(second, a);                // the next waiter in line gets it
  EXPECT_EQ(later->Registered(), 0u);  // and has left its notifier
  later->Close();                      // closing after completion changes nothing
  EXPECT_EQ(second, a);
}

TEST(Queue, NotifierThatHasFiredTakesNothing) {
  Queue q;
  auto a = work(1);
  q.Publish(a);
  auto gone = std::make_shared<CloseSignal>();
  gone->Close();
  WorkPtr got = a;
  q.PullAsync([&](WorkPtr w) { got = w; }, gone);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(q.Items(), std::vector<WorkPtr>{a});
}

TEST(Queue, ALongLivedNotifierGathersNoRegistrations) {
  Queue q;
  CloseSignal stop;  // a worker's stop signal, used for every take
  for (int i = 0; i < 100; ++i) {
    q.Publish(work(i));
    ASSERT_TRUE(q.PullClose(stop));
  }
  std::thread publisher([&] {
    while (q.Waiting() == 0) std::this_thread::sleep_for(1ms);
    q.Publish(work(100));
  });
  ASSERT_TRUE(q.PullClose(stop));  // this one parked first
  publisher.join();
  EXPECT_EQ(stop.Registered(), 0u);
}

TEST(Queue, BlockingAndEventDrivenTakersShareOneLine) {
  Queue q;
  std::atomic<int> order{0};
  std::vector<std::pair<int, WorkPtr>> taken(2);
  std::thread blocker([&] {
    auto w = q.Pull();
    taken[0] = {order++, w};
  });
  while (q.Waiting() == 0) std::this_thread::sleep_for(1ms);
  q.PullAsync([&](WorkPtr w) { taken[1] = {order++, w}; }, nullptr);
  auto a = work(1), b = work(2);
  q.Publish(a);
  blocker.join();
  q.Publish(b);
  EXPECT_EQ(taken[0].second, a);
  EXPECT_EQ(taken[1].second, b);
}

// No number of waiting works makes a publisher wait (a hook publishes after answering, and its
// request must end): thousands go in at once, all are kept, and they come out in order, also
// after a removal in the middle.
TEST(Queue, PublishNeverWaitsHoweverManyWorksWait) {
  Queue q;
  constexpr int kWorks = 5000;
  std::vector<WorkPtr> works;
  for (int i = 0; i < kWorks; ++i) works.push_back(work(i));
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (const auto& w : works) q.Publish(w);
    done = true;
  });
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  const bool published_alone = done.load();
  // Let a blocked publisher finish so the thread can be joined, then judge.
  while (!done) (void)q.Pull();
  publisher.join();
  ASSERT_TRUE(published_alone) << "Publish waited for room in the queue";

  ASSERT_EQ(q.Items().size(), std::size_t(kWorks));
  EXPECT_TRUE(q.Remove(works[2500]));
  EXPECT_FALSE(q.Remove(works[2500]));
  for (int i = 0; i < kWorks; ++i) {
    if (i == 2500) continue;
    auto w = q.Pull();
    ASSERT_EQ(w, works[i]) << "work " << i << " came out of order";
  }
  EXPECT_TRUE(q.Items().empty());
}

// Many publishers and takers of every kind, with cancellations and removals going on: every
// work ends with exactly one taker or removed, none lost, none taken twice.
TEST(Queue, ConcurrentPublishersAndTakers) {
  Queue q;
  constexpr int kPublishers = 8, kPerPublisher = 3000;
  constexpr int kTotal = kPublishers * kPerPublisher;

  std::mutex mu;
  std::map<Work*, int> taken;
  std::set<Work*> removed;
  std::atomic<int> settled{0};
  auto record = [&](const WorkPtr& w) {
    {
      std::lock_guard lock(mu);
      ++taken[w.get()];
    }
    q.Ack(w);
    ++settled;
  };

  std::vector<WorkPtr> all(kTotal);
  for (int i = 0; i < kTotal; ++i) all[static_cast<std::size_t>(i)] = work(i);

  CloseSignal stop;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {  // blocking takers
      while (auto w = q.PullClose(stop)) record(w);
    });
  }
  // Event-driven takers: each re-arms from its callback; some are cancelled on the way.
  std::atomic<bool> stopping{false};
  std::mutex wmu;
  std::vector<WaiterPtr> waiters;
  // A callback that runs inside PullAsync (a work was waiting) asks the arm already running on
  // its thread for the next one instead of nesting a call: a backlog of thousands would nest
  // as many frames.
  std::function<void()> arm = [&] {
    thread_local int pending = 0;
    thread_local bool arming = false;
    ++pending;
    if (arming) return;
    arming = true;
    while (pending > 0) {
      --pending;
      auto waiter = q.PullAsync(
          [&](WorkPtr w) {
            if (w) record(w);
            if (!stopping) arm();
          },
          nullptr);
      std::lock_guard lock(wmu);
      waiters.push_back(waiter);
    }
    arming = false;
  };
  for (int i = 0; i < 4; ++i) arm();
  threads.emplace_back([&] {  // cancels random parked waiters, which then re-arm
    std::mt19937 rng(1);
    while (!stopping) {
      WaiterPtr w;
      {
        std::lock_guard lock(wmu);
        if (!waiters.empty()) w = waiters[rng() % waiters.size()];
      }
      if (w) w->Cancel();
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {  // removes some waiting works
    std::mt19937 rng(2);
    while (!stopping) {
      auto items = q.Items();
      if (!items.empty()) {
        auto w = items[rng() % items.size()];
        if (q.Remove(w)) {
          std::lock_guard lock(mu);
          removed.insert(w.get());
          ++settled;
        }
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kPerPublisher; ++i)
        q.Publish(all[static_cast<std::size_t>(p * kPerPublisher + i)]);
    });
  }
  for (auto& t : publishers) t.join();
  while (settled.load() < kTotal) std::this_thread::sleep_for(1ms);
  stopping = true;
  stop.Close();
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(wmu);
    for (auto& w : waiters) w->Cancel();
  }

  std::lock_guard lock(mu);
  EXPECT_EQ(static_cast<int>(taken.size() + removed.size()), kTotal);
  for (const auto& [w, n] : taken) {
    EXPECT_EQ(n, 1);
    EXPECT_FALSE(removed.count(w));
  }
  EXPECT_TRUE(q.Items().empty());
}

// Works come out in the order they went in, while removals and short-lived waiters go on
// around them: what one taker receives is increasing, and a waiter whose Cancel wins never
// receives a work while one whose Cancel loses always has one.
TEST(Queue, OrderHoldsUnderConcurrency) {
  Queue q;
  constexpr int kCount = 20000;
  std::atomic<int> side{0};  // works taken by probes or removed
  std::thread publisher([&] {
    for (int i = 0; i < kCount; ++i) q.Publish(work(i));
  });
  std::thread prober([&] {
    for (int i = 0; i < 3000; ++i) {
      auto got = std::make_shared<std::atomic<int>>(0);  // 1 work, 2 cancelled
      auto w = q.PullAsync([got](WorkPtr w) { *got = w ? 1 : 2; }, nullptr);
      const bool cancelled = w->Cancel();
      // A lost Cancel means the publisher has handed the work over and is running the callback.
      while (got->load() == 0) std::this_thread::yield();
      EXPECT_EQ(got->load(), cancelled ? 2 : 1);
      if (!cancelled) ++side;
    }
  });
  std::thread remover([&] {
    for (int i = 0; i < 3000; ++i) {
      auto items = q.Items();
      if (!items.empty() && q.Remove(items[items.size() / 2])) ++side;
      std::this_thread::yield();
    }
  });
  std::atomic<int> received{0};
  CloseSignal stop;
  std::thread taker([&] {
    int64_t last = -1;
    while (auto w = q.PullClose(stop)) {
      EXPECT_GT(w->Build->Number, last);
      last = w->Build->Number;
      ++received;
    }
  });
  publisher.join();
  prober.join();
  remover.join();
  // Only the taker is left: it takes whatever still waits.
  while (received.load() + side.load() < kCount) std::this_thread::sleep_for(1ms);
  stop.Close();
  taker.join();
  EXPECT_TRUE(q.Items().empty());
  EXPECT_EQ(received + side.load(), kCount);
}

}  // namespace
}  // namespace kelpo::queue::builtin
