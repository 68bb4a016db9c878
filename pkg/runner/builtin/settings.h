// The embedded runner's settings: fixed values, except the Docker host, which is read from
// the environment once when the process starts.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/docker/types.h"
#include "platform/error/error.h"

namespace kelpo::runner::builtin {

inline constexpr const char* DefaultHost = "unix:///var/run/docker.sock";

// DOCKER_HOST, or DefaultHost when it is empty or unset.
inline std::string dockerHostFromEnv() {
  const char* v = std::getenv("DOCKER_HOST");
  return v && *v ? v : DefaultHost;
}
inline const std::string DockerHost = dockerHostFromEnv();

// The build image and its entry point.
inline constexpr const char* DefaultAgent = "kelpo/kelpo-build:latest";
inline const std::vector<std::string> DefaultEntrypoint = {"/bin/kelpo-build"};

// Argument sets: builds of pushes, builds of pull requests, the notification.
inline const std::vector<std::string> DefaultBuildArgs = {"--build", "--clone", "--publish",
                                                          "--deploy"};
inline const std::vector<std::string> DefaultPullRequestArgs = {"--build", "--clone"};
inline const std::vector<std::string> DefaultNotifyArgs = {"--notify"};

inline constexpr std::chrono::minutes DefaultNotifyTimeout{5};

// Container-log options: a finished container's whole output, and a running one's, followed.
inline const platform::docker::LogOptions logOpts{.Follow = false, .Stdout = true, .Stderr = true};
inline const platform::docker::LogOptions logOptsTail{
    .Follow = true, .Stdout = true, .Stderr = true};

inline const Error ErrTimeout{"Timeout", ErrorKind::Timeout};
inline const Error ErrLogging{"Logs not available"};

}  // namespace kelpo::runner::builtin
