// The embedded build runner: one thread (Poll) takes queued builds one at a time and runs each
// build's jobs one after the other, each in its own container of the build image, then one
// notification container for the build. Every state change and job log goes through the
// build-status updater. Cancel and Logs serve the kill handler and the live log stream.
//
//   auto updater = builtin::NewUpdater(bus, store, remote);
//   auto runner = std::make_shared<builtin::Runner>(updater);
//   std::thread poll([&] { runner->Poll(*queue, &stop); });   // stop: a queue::CloseSignal
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "queue/queue.h"
#include "runner/builtin/settings.h"
#include "runner/builtin/updater.h"
#include "runner/runner.h"
#include "types/types.h"

namespace kelpo::platform::docker {
class Client;
}  // namespace kelpo::platform::docker

namespace kelpo::runner::builtin {

// The name of a job's build container: "kelpo-" and the job's identifier.
std::string cname(const types::Job& job);

class Runner final : public runner::Runner, public Updater {
 public:
  // Where and with what the containers run; the defaults are the settings.
  struct Options {
    std::string docker_host = DockerHost;
    std::string image = DefaultAgent;
    // The unit of a repository's timeout.
    std::chrono::milliseconds timeout_unit = std::chrono::minutes(1);
    // How long Logs waits for the container of a running job to appear: a job is reported
    // running just before its container is created, and browsers ask for its log right then.
    std::chrono::milliseconds container_wait = std::chrono::seconds(10);
  };

  explicit Runner(std::shared_ptr<Updater> updater) : Runner(std::move(updater), Options{}) {}
  Runner(std::shared_ptr<Updater> updater, Options options)
      : updater_(std::move(updater)), options_(std::move(options)) {}

  // Runs the work's build; the work's records are updated as it goes. A kill of the build
  // (Cancel of one of its jobs while it runs) ends the run after the current job, leaving
  // the states the kill stored in place.
  Status Run(const queue::Work& work) override;
  // Stops the job's container with a 30 s grace period.
  Status Cancel(const types::Job& job) override;
  // The running job container's followed output. For a job recorded as running, a container
  // that does not exist yet is waited for (Options::container_wait); a container that is not
  // running (within about 6 s) gives the Docker client's not-found error.
  Result<std::unique_ptr<docker::ReadCloser>> Logs(const types::Job& job) override;

  // Kills and removes the job's build container, with its volumes: true when there was one,
  // false when there was none.
  Result<bool> RemoveContainer(const types::Job& job);

  // Takes works from the queue one at a time, acknowledges and runs each, logging a failed
  // run's error. Returns only when stop fires (between builds); never without one.
  void Poll(queue::Queue& queue, queue::CloseNotifier* stop = nullptr);

  // Handed to the updater.
  Status SetBuild(const std::shared_ptr<types::User>& user,
                  const std::shared_ptr<types::Repo>& repo,
                  const std::shared_ptr<types::Build>& build) override;
  Status SetJob(const std::shared_ptr<types::Repo>& repo,
                const std::shared_ptr<types::Build>& build,
                const std::shared_ptr<types::Job>& job) override;
  Status SetLogs(const std::shared_ptr<types::Repo>& repo,
                 const std::shared_ptr<types::Build>& build, const std::shared_ptr<types::Job>& job,
                 docker::Reader& log) override;

  struct runState;

 private:
  Status run(const queue::Work& work, runState& state);
  Status startBuild(const std::shared_ptr<types::User>& user, const queue::Work& work,
                    runState& state);
  Result<bool> runJob(const queue::Work& work, runState& state,
                      const std::shared_ptr<platform::docker::Client>& client,
                      const std::shared_ptr<types::Job>& job);
  Status finishBuild(const std::shared_ptr<types::User>& user, const queue::Work& work);
  Status notifyBuild(const queue::Work& work, runState& state,
                     const std::shared_ptr<types::Job>& first_job);
  Status storeKill(const std::shared_ptr<types::User>& user, const queue::Work& work,
                   runState& state);
  void cleanupRun(const queue::Work& work, runState& state);
  bool killed(const runState& state);

  std::shared_ptr<Updater> updater_;
  Options options_;
  std::mutex mu_;
  std::shared_ptr<runState> current_;  // the run in progress, which Cancel may mark killed
};

}  // namespace kelpo::runner::builtin
