// The build-status updater: every build or job state change and every finished job log that
// the build side reports is written to the store first; a build's state is then posted as the
// commit status, and the whole build (with its jobs) is announced on the bus.
#pragma once

#include <memory>

#include "bus/bus.h"
#include "remote/remote.h"
#include "runner/runner.h"

namespace kelpo::store {
class Store;
}  // namespace kelpo::store

namespace kelpo::runner::builtin {

// The updater the embedded runner carries; the same operations as runner::Updater.
class Updater : public runner::Updater {};

// The updater over the given services, which it shares and never changes.
std::shared_ptr<Updater> NewUpdater(std::shared_ptr<bus::Bus> bus,
                                    std::shared_ptr<store::Store> store,
                                    std::shared_ptr<remote::Remote> remote);

}  // namespace kelpo::runner::builtin
