// The in-memory work queue: one per process, shared by every thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform/error/error.h"
#include "queue/queue.h"

namespace kelpo::queue::builtin {

inline const Error ErrNotFound{"work item not found", ErrorKind::NotFound};

class Queue final : public queue::Queue {
 public:
  Queue();
  ~Queue() override;

  Status Ack(const WorkPtr& work) override;
  std::vector<WorkPtr> Items() override;
  Status Publish(WorkPtr work) override;
  WorkPtr Pull() override;
  WorkPtr PullClose(CloseNotifier& notifier) override;
  Status Remove(const WorkPtr& work) override;
  Status Requeue(WorkPtr work) override;
  WaiterPtr PullAsync(TakeCallback done, std::shared_ptr<CloseNotifier> notifier) override;

  // How many takers are waiting for a work now.
  std::size_t Waiting() const;

  struct State;  // shared with parked waiters, which may outlive a call

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<queue::Queue> New();

}  // namespace kelpo::queue::builtin
