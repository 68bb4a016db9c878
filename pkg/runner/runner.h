// The build side as the HTTP side sees it: a Runner executes queued builds and serves the
// kill handler and the live log stream; an Updater takes every state change and finished job
// log that the build side reports (the embedded runner, the remote-agent push endpoints).
#pragma once

#include <memory>

#include "docker/io.h"
#include "platform/error/error.h"
#include "queue/queue.h"
#include "types/types.h"

namespace kelpo::runner {

class Runner {
 public:
  virtual ~Runner() = default;

  // Stops the container of the job (nothing is recorded).
  virtual Status Cancel(const types::Job& job) = 0;
  // The live output of the job's running container, in Docker's multiplexed format. The
  // caller closes it (Close may come from another thread) and destroys it.
  virtual Result<std::unique_ptr<docker::ReadCloser>> Logs(const types::Job& job) = 0;
  // Executes the queued build; its records are changed as the build goes.
  virtual Status Run(const queue::Work& work) = 0;
};

// Records are shared, as the store shares them; a null record is refused with an error.
class Updater {
 public:
  virtual ~Updater() = default;

  // Stores the build with its job list, reports it as the commit status with the user's
  // credentials, and announces it. An empty job list is first filled from the store, into
  // the caller's record.
  virtual Status SetBuild(const std::shared_ptr<types::User>& user,
                          const std::shared_ptr<types::Repo>& repo,
                          const std::shared_ptr<types::Build>& build) = 0;
  // Stores the job (one of the build's list) and announces the whole build.
  virtual Status SetJob(const std::shared_ptr<types::Repo>& repo,
                        const std::shared_ptr<types::Build>& build,
                        const std::shared_ptr<types::Job>& job) = 0;
  // Stores the job's whole log, read from log to its end (the caller closes it).
  virtual Status SetLogs(const std::shared_ptr<types::Repo>& repo,
                         const std::shared_ptr<types::Build>& build,
                         const std::shared_ptr<types::Job>& job, docker::Reader& log) = 0;
};

}  // namespace kelpo::runner
