// Docker Engine client: the container requests of the remote API version 1.15, over a unix
// socket ("unix:///var/run/docker.sock") or TCP ("tcp://127.0.0.1:2375"), without TLS.
//
//   auto client = docker::Client::New("unix:///var/run/docker.sock");
//   auto id = (*client)->CreateContainer(config, "kelpo-42");
//   (*client)->StartContainer(*id, config.HostConfig);
//   auto logs = (*client)->ContainerLogs(*id, {.Follow = true, .Stdout = true, .Stderr = true});
//   ... (*logs)->Read(buf, n) until 0; another thread may (*logs)->Close().
//
// An Engine answer of status 400 or above is an error carrying the Engine's own message (the
// answer body, or its "message" member when it is JSON); 404 answers have ErrorKind::NotFound.
// Answers below 400 (including 304 for stopping a stopped container) are success. Requests
// that get no answer fail with the transport's error. Safe for use from several threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/docker/stream.h"
#include "platform/docker/types.h"
#include "platform/error/error.h"
#include "platform/httpclient/httpclient.h"

namespace kelpo::platform::docker {

// The API version every request path starts with.
inline constexpr const char* APIVersion = "v1.15";

// The client's own not-found error, for a container that cannot be found or used.
inline const Error ErrNotFound{"Not found", ErrorKind::NotFound};

class Client {
 public:
  // A client for the Engine at host: "unix://" followed by a socket path, "tcp://host:port"
  // or "http://host:port". Connects lazily; an address of another form is an error.
  static Result<std::shared_ptr<Client>> New(const std::string& host);

  // POST /containers/create[?name=]; the new container's identifier. An empty name lets the
  // Engine choose one.
  Result<std::string> CreateContainer(const ContainerConfig& config, const std::string& name);
  // POST /images/create?fromImage=image (the whole reference, tag included), reading the
  // progress answer to its end; an error reported inside the progress is an error too.
  Status PullImage(const std::string& image);
  // GET /containers/{id}/json.
  Result<ContainerInfo> InspectContainer(const std::string& id);
  // POST /containers/{id}/start with the host configuration as body.
  Status StartContainer(const std::string& id, const HostConfig& host_config);
  // GET /containers/{id}/logs: the multiplexed output stream. With Follow the stream ends when
  // the container ends.
  Result<std::unique_ptr<Stream>> ContainerLogs(const std::string& id, const LogOptions& options);
  // POST /containers/{id}/stop?t=seconds: the stop signal, then a kill when the grace period
  // ends. Waits for the container to end.
  Status StopContainer(const std::string& id, int seconds);
  // POST /containers/{id}/kill?signal=signal ("9", "KILL", ...).
  Status KillContainer(const std::string& id, const std::string& signal);
  // DELETE /containers/{id}[?force=1][&v=1].
  Status RemoveContainer(const std::string& id, bool force, bool volumes);

  // The base URL requests go to ("http://docker" for a unix socket).
  const std::string& BaseURL() const { return base_; }

  Client(std::shared_ptr<httpclient::Transport> transport, std::string base)
      : transport_(std::move(transport)), base_(std::move(base)) {}

 private:
  Result<httpclient::Response> send(const std::string& method, const std::string& path,
                                    std::string body, std::chrono::milliseconds timeout);
  std::string url(const std::string& path) const;

  std::shared_ptr<httpclient::Transport> transport_;
  std::string base_;
};

// Percent-encodes a text for a URL path segment or query value.
std::string Escape(const std::string& text);

}  // namespace kelpo::platform::docker
