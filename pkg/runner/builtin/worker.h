// The containers of one job on the Docker Engine: the build container and, for a build's first
// job, the notification container. Used by one thread (the runner's); each container's
// start-and-wait sequence runs in a task of its own, which the worker joins when it removes
// its containers or is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/docker/client.h"
#include "platform/error/error.h"
#include "runner/builtin/settings.h"

namespace kelpo::runner::builtin {

// What became of one container: its information as last inspected (none when it was never
// created, or its inspection failed) and whether it ran (an error when it did not).
struct runResult {
  std::optional<platform::docker::ContainerInfo> info;
  Status status;
};

// The start-and-wait task's state, shared between the task and the container's owner.
struct startAndWaitTask;

// One container's life: create (pulling the image when creation fails), inspect, start and
// wait for its end within limit; the container is stopped (5 s grace) and killed when this
// returns. Returns ErrTimeout when the limit is reached first. The task is appended to tasks,
// whose owner closes and joins them.
runResult run(const std::shared_ptr<platform::docker::Client>& client,
              const platform::docker::ContainerConfig& config, const std::string& name,
              std::chrono::milliseconds limit,
              std::vector<std::shared_ptr<startAndWaitTask>>& tasks);

// The outcome of a container: exit code, and whether it ran (an error when it did not).
struct exitResult {
  int64_t code = 0;
  Status status;
};

class worker {
 public:
  worker(std::chrono::milliseconds timeout, std::shared_ptr<platform::docker::Client> client,
         std::string image = DefaultAgent)
      : timeout_(timeout), client_(std::move(client)), image_(std::move(image)) {}
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;
  ~worker();

  // Runs the build container under name with the pull-request or push argument set, "--" and
  // the payload. Exit code 1 with the error on failure, else the container's exit code.
  exitResult Build(const std::string& name, const std::string& payload, bool pull_request);
  // Runs the notification container beside the build container (nothing without one).
  Status Notify(const std::string& payload);
  // The build container's whole output (multiplexed); ErrLogging without a build container.
  Result<std::unique_ptr<platform::docker::Stream>> Logs();
  // Kills and removes the notification container, then the build container. Errors ignored.
  void Remove();

  const std::optional<platform::docker::ContainerInfo>& build() const { return build_; }
  const std::optional<platform::docker::ContainerInfo>& notify() const { return notify_; }

 private:
  void joinTasks();

  std::chrono::milliseconds timeout_;
  std::shared_ptr<platform::docker::Client> client_;
  std::string image_;
  std::optional<platform::docker::ContainerInfo> build_;
  std::optional<platform::docker::ContainerInfo> notify_;
  std::vector<std::shared_ptr<startAndWaitTask>> tasks_;
};

}  // namespace kelpo::runner::builtin
