// What an earlier process left unfinished, settled at start-up before any build runs.
//
//   auto left = builtin::KillLeftovers(*store, embedded ? runner.get() : nullptr);
#pragma once

#include <cstddef>

#include "platform/error/error.h"
#include "runner/builtin/runner.h"
#include "store/store.h"

namespace kelpo::runner::builtin {

struct Leftovers {
  std::size_t builds = 0;      // builds marked killed
  std::size_t containers = 0;  // job containers removed from the engine
};

// Nobody finishes a build that an earlier process left "pending" or "running": the queue that
// held its work lived in memory, and the embedded run ended with the process. Each such build,
// and each of its jobs still pending or running, is stored "killed" with the finish time now
// (and that as start time when it never started), as a kill stores it. With the embedded
// runner (runner not null) the containers of all its jobs are removed too, since their names
// stay taken while they exist; an engine that cannot be reached leaves them and is no failure.
// With remote agents (runner null) an agent that still runs such a build reports it later,
// and its report replaces the state. Fails only when the store does.
Result<Leftovers> KillLeftovers(store::Store& store, Runner* runner);

}  // namespace kelpo::runner::builtin
