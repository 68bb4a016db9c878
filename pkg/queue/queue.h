// The work queue: builds waiting to run, handed to exactly one taker each, in the order they
// were published. Takers either block (Pull, PullClose: the embedded worker) or park a waiter
// that a later Publish completes (PullAsync: a waiting agent poll, which must not pin a
// thread while it waits). An agent poll, for example:
//
//   auto gone = std::make_shared<Adapter>(request.CloseNotify());  // a CloseNotifier
//   queue->PullAsync([stream](queue::WorkPtr work) {
//     if (!work) return stream->Fail(500);      // the agent left first: nothing was taken
//     stream->JSON(200, ToJson(*work));         // never blocks: queued on the connection
//     queue->Ack(work);                         // (or Requeue, when the answer did not go out)
//   }, gone);
//   // return at once; the thread is free
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/close_signal.h"
#include "types/types.h"

namespace kelpo::queue {

// The unit of queued work. A work is known by its identity (the shared object), never by its
// content: two works with equal content are two works.
struct Work {
  std::shared_ptr<types::User> User;  // the repository's owner
  std::shared_ptr<types::Repo> Repo;
  std::shared_ptr<types::Build> Build;  // with its jobs
  std::shared_ptr<types::Keypair> Keys;
  std::shared_ptr<types::Netrc> Netrc;
  std::string Yaml;                             // the configuration text (bytes); Base64 in JSON
  std::optional<std::vector<std::string>> Env;  // absent is written as null
  std::optional<std::vector<std::string>> Plugins;  // absent is written as null
};
using WorkPtr = std::shared_ptr<Work>;

// The JSON form of a work is in queue/json.h.

// Tells a waiting taker that its client has gone away.
class CloseNotifier {
 public:
  virtual ~CloseNotifier() = default;
  // Arranges for on_close to run once, when the client has gone away; at once, on the calling
  // thread, when it already has (the result is then 0). It may run on any thread and must not
  // block. The result identifies the registration for StopNotify.
  virtual std::uint64_t CloseNotify(std::function<void()> on_close) = 0;
  // Forgets a registration whose callback has not run; harmless when it has (or for 0). The
  // queue calls it once a take is over, so a notifier that lives long (a worker's stop
  // signal) does not gather one callback per take.
  virtual void StopNotify(std::uint64_t id) = 0;
};

// The notifier over the platform's close signal: fired by hand (by the owner of a worker that
// wants it to stop waiting, by tests) or shared with a connection, which fires it when its
// peer leaves.
class CloseSignal final : public CloseNotifier {
 public:
  CloseSignal() : signal_(std::make_shared<platform::sync::CloseSignal>()) {}
  explicit CloseSignal(std::shared_ptr<platform::sync::CloseSignal> signal)
      : signal_(std::move(signal)) {}

  std::uint64_t CloseNotify(std::function<void()> on_close) override {
    return signal_->Subscribe(std::move(on_close));
  }
  void StopNotify(std::uint64_t id) override { signal_->Unsubscribe(id); }

  // Fires every registered callback once; later registrations run at once.
  void Close() { signal_->Fire(); }
  bool Closed() const { return signal_->Fired(); }
  // Registrations whose callbacks have not run.
  std::size_t Registered() const { return signal_->Subscribers(); }

 private:
  std::shared_ptr<platform::sync::CloseSignal> signal_;
};

// Receives the outcome of an event-driven take: the work, or nullptr when the wait was
// cancelled. It runs exactly once per waiter, on whichever thread completes the wait (the
// caller of PullAsync when a work is already waiting, a publisher, or the canceller), never
// under a lock of the queue; it must not block (post the answer to the connection instead).
using TakeCallback = std::function<void(WorkPtr)>;

// A parked taker of PullAsync.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Stops waiting. True when the waiter was still waiting: no work is or will be handed to it
  // and its callback runs now with nullptr. False when a work was handed to it first (its
  // callback has run or is running with that work) or it was cancelled already. A work is
  // therefore always either with exactly one taker or still in the queue.
  virtual bool Cancel() = 0;
};
using WaiterPtr = std::shared_ptr<Waiter>;

class Queue {
 public:
  virtual ~Queue() = default;

  // Forgets a taken work. A work that was never taken is no error.
  virtual Status Ack(const WorkPtr& work) = 0;
  // Every work published and not yet taken (a new list; empty, never absent).
  virtual std::vector<WorkPtr> Items() = 0;
  // Adds a work behind those waiting; never blocks, however many wait.
  virtual Status Publish(WorkPtr work) = 0;
  // Takes the next work, waiting as long as it takes.
  virtual WorkPtr Pull() = 0;
  // Takes the next work, or returns nullptr (taking nothing) once the notifier fires, or when
  // it has fired already.
  virtual WorkPtr PullClose(CloseNotifier& notifier) = 0;
  // Takes a waiting work out of the queue; "work item not found" when it is not waiting.
  virtual Status Remove(const WorkPtr& work) = 0;
  // Gives back a taken work that was not acknowledged (its taker never got it): it goes to
  // the head of the line, so the next taker gets it before any other. Never blocks.
  virtual Status Requeue(WorkPtr work) = 0;

  // Event-driven take. When a work is waiting, done runs with it before PullAsync returns;
  // otherwise the waiter is parked behind the earlier takers (blocking or not) and the Publish
  // that reaches it runs done. When a notifier is given (it may be null), its firing cancels
  // the waiter (as Waiter::Cancel); a notifier that has fired already takes nothing. The queue
  // keeps the notifier and a parked waiter alive as long as it needs them, and unregisters
  // from the notifier before done runs.
  virtual WaiterPtr PullAsync(TakeCallback done, std::shared_ptr<CloseNotifier> notifier) = 0;
};

}  // namespace kelpo::queue
