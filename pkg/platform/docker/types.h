// Records of the Docker Engine remote API (version 1.15) that the client sends and reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kelpo::platform::docker {

// The host side of a container's configuration: sent inside the creation body and again as
// the body of the start request. Fields not listed go out at their zero values.
struct HostConfig {
  std::vector<std::string> Binds;        // "host-path:container-path"; none is sent as null
  std::vector<std::string> VolumesFrom;  // container identifiers or names; none is null
  bool Privileged = false;
};

// A container's configuration as sent at creation. Every field of the API's configuration
// that is not listed here is sent at its zero value (empty, false, 0 or null), so a container
// has no terminal, attaches nothing, publishes no port and is not privileged.
struct ContainerConfig {
  std::string Image;
  std::vector<std::string> Entrypoint;  // none is sent as null
  std::vector<std::string> Cmd;         // none is sent as null
  std::vector<std::string> Env;         // "NAME=value" entries; none is sent as null
  std::vector<std::string> Volumes;     // anonymous volume paths; none is sent as null
  std::string WorkingDir;
  docker::HostConfig HostConfig;
};

struct ContainerState {
  bool Running = false;
  int64_t ExitCode = 0;
  std::string Status;  // "created", "running", "exited", ... (newer engines only)
};

// The parts of the inspect answer the program reads.
struct ContainerInfo {
  std::string Id;
  std::string Name;   // with its leading "/"
  std::string Image;  // the image identifier
  ContainerState State;
  struct {
    std::string Image;  // as asked for at creation
    std::vector<std::string> Entrypoint;
    std::vector<std::string> Cmd;
    std::vector<std::string> Env;
  } Config;
  docker::HostConfig HostConfig;
  std::map<std::string, std::string> Volumes;  // container path to host path
};

// Which output a container-logs request asks for.
struct LogOptions {
  bool Follow = false;  // wait for more output until the container ends
  bool Stdout = false;
  bool Stderr = false;
  bool Timestamps = false;
};

}  // namespace kelpo::platform::docker
