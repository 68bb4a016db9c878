#include "queue/builtin/builtin.h"

#include <algorithm>
#include <list>
#include <utility>

namespace kelpo::queue::builtin {

namespace {
class ParkedWaiter;
}

// Every taker, blocking or not, is a waiter in one first-come line, so works go out in
// publishing order to takers in arrival order. A work waits in `items` only while no taker
// waits, and a taker waits only while no work does.
struct Queue::State {
  std::mutex mu;
  std::deque<WorkPtr> items;         // published, not yet taken, in publishing order
  std::unordered_set<WorkPtr> acks;  // taken, not yet acknowledged
  std::list<std::shared_ptr<ParkedWaiter>> waiters;
};

namespace {

enum class Phase { Fresh, Parked, Done };

// What is left to do once a wait is over, outside the queue's mutex: leave the notifier,
// then tell the taker.
struct Completion {
  TakeCallback done;
  std::shared_ptr<CloseNotifier> notifier;
  std::uint64_t notify_id = 0;

  void Run(WorkPtr work) {
    if (notifier) notifier->StopNotify(notify_id);
    notifier.reset();
    if (done) done(std::move(work));
  }
};

class ParkedWaiter final : public Waiter {
 public:
  ParkedWaiter(std::weak_ptr<Queue::State> state, TakeCallback done) : state_(std::move(state)) {
    completion_.done = std::move(done);
  }

  bool Cancel() override {
    auto state = state_.lock();
    if (!state) return false;  // the queue is gone and completed every waiter on its way out
    Completion completion;
    {
      std::lock_guard lock(state->mu);
      if (phase == Phase::Done) return false;
      if (phase == Phase::Parked) state->waiters.erase(where);
      completion = finishLocked();
    }
    completion.Run(nullptr);
    return true;
  }

  // Under the state's mutex: marks the wait over and hands back what is left to do.
  Completion finishLocked() {
    phase = Phase::Done;
    return std::move(completion_);
  }

  // Under the state's mutex, for a waiter not yet Done.
  void listenLocked(std::shared_ptr<CloseNotifier> notifier, std::uint64_t id) {
    completion_.notifier = std::move(notifier);
    completion_.notify_id = id;
  }

  Phase phase = Phase::Fresh;                                // guarded by State::mu
  std::list<std::shared_ptr<ParkedWaiter>>::iterator where;  // valid while Parked

 private:
  std::weak_ptr<Queue::State> state_;
  Completion completion_;  // guarded by State::mu
};

// A blocking taker's meeting point with the callback that completes its wait.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  WorkPtr work;
};

WorkPtr waitSlot(const std::shared_ptr<Slot>& slot) {
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->ready; });
  return std::move(slot->work);
}

TakeCallback fillSlot(const std::shared_ptr<Slot>& slot) {
  return [slot](WorkPtr work) {
    std::lock_guard lock(slot->mu);
    slot->work = std::move(work);
    slot->ready = true;
    slot->cv.notify_one();
  };
}

}  // namespace

Queue::Queue() : state_(std::make_shared<State>()) {}

Queue::~Queue() {
  // Nobody should still be waiting on a queue that goes away; release them all the same.
  std::vector<Completion> left;
  {
    std::lock_guard lock(state_->mu);
    for (auto& waiter : state_->waiters) left.push_back(waiter->finishLocked());
    state_->waiters.clear();
  }
  for (auto& c : left) c.Run(nullptr);
}

Status Queue::Ack(const WorkPtr& work) {
  std::lock_guard lock(state_->mu);
  state_->acks.erase(work);
  return {};
}

std::vector<WorkPtr> Queue::Items() {
  std::lock_guard lock(state_->mu);
  return {state_->items.begin(), state_->items.end()};
}

namespace {

// Where a work goes when no taker waits: a new one at the back, one handed back at the front
// (it was in the line before the others, even past the capacity).
enum class Place { Back, Front };

// Hands work to the taker that has waited longest, or puts it in line.
void handOver(Queue::State& state, WorkPtr work, Place place) {
  Completion completion;
  {
    std::lock_guard lock(state.mu);
    if (place == Place::Front) state.acks.erase(work);
    if (state.waiters.empty()) {
      if (place == Place::Front) {
        state.items.push_front(std::move(work));
      } else {
        state.items.push_back(std::move(work));
      }
      return;
    }
    auto waiter = std::move(state.waiters.front());
    state.waiters.pop_front();
    state.acks.insert(work);
    completion = waiter->finishLocked();
  }
  completion.Run(std::move(work));
}

}  // namespace

Status Queue::Publish(WorkPtr work) {
  if (!work) return Fail("queue: no work to publish");
  // Never waits: a hook that publishes has answered already, and its request must end. Works
  // are small, so however many wait is no burden.
  handOver(*state_, std::move(work), Place::Back);
  return {};
}

WaiterPtr Queue::PullAsync(TakeCallback done, std::shared_ptr<CloseNotifier> notifier) {
  auto waiter = std::make_shared<ParkedWaiter>(state_, std::move(done));
  // Listen first: a client that is already gone must not take a work it can never receive.
  if (notifier) {
    const std::uint64_t id = notifier->CloseNotify([weak = std::weak_ptr<ParkedWaiter>(waiter)] {
      if (auto w = weak.lock()) w->Cancel();
    });
    std::lock_guard lock(state_->mu);
    if (waiter->phase == Phase::Done) return waiter;  // it had gone: cancelled at once
    waiter->listenLocked(std::move(notifier), id);
  }
  WorkPtr work;
  Completion completion;
  {
    std::lock_guard lock(state_->mu);
    if (waiter->phase == Phase::Done) return waiter;  // the notifier fired meanwhile
    if (state_->items.empty()) {
      state_->waiters.push_back(waiter);
      waiter->phase = Phase::Parked;
      waiter->where = std::prev(state_->waiters.end());
      return waiter;
    }
    work = std::move(state_->items.front());
    state_->items.pop_front();
    state_->acks.insert(work);
    completion = waiter->finishLocked();
  }
  completion.Run(std::move(work));
  return waiter;
}

WorkPtr Queue::Pull() {
  {
    // A waiting work is taken without parking.
    std::lock_guard lock(state_->mu);
    if (!state_->items.empty()) {
      WorkPtr work = std::move(state_->items.front());
      state_->items.pop_front();
      state_->acks.insert(work);
      return work;
    }
  }
  auto slot = std::make_shared<Slot>();
  PullAsync(fillSlot(slot), nullptr);
  return waitSlot(slot);
}

WorkPtr Queue::PullClose(CloseNotifier& notifier) {
  auto slot = std::make_shared<Slot>();
  // Not owned: this call outlives the wait, and the queue leaves the notifier before the
  // slot is filled.
  PullAsync(fillSlot(slot), std::shared_ptr<CloseNotifier>(std::shared_ptr<void>(), &notifier));
  return waitSlot(slot);
}

Status Queue::Remove(const WorkPtr& work) {
  std::lock_guard lock(state_->mu);
  auto& items = state_->items;
  auto it = std::find(items.begin(), items.end(), work);
  if (it == items.end()) return std::unexpected(ErrNotFound);
  items.erase(it);  // the others keep their order
  state_->acks.erase(work);
  return {};
}

Status Queue::Requeue(WorkPtr work) {
  if (!work) return Fail("queue: no work to requeue");
  handOver(*state_, std::move(work), Place::Front);
  return {};
}

std::size_t Queue::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

std::shared_ptr<queue::Queue> New() { return std::make_shared<Queue>(); }

}  // namespace kelpo::queue::builtin
