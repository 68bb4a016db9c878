// The test Docker Engine that scripts/run-tests starts (scripts/docker-engine) and names in
// KELPO_TEST_DOCKER. A test that needs it begins with KELPO_NEED_DOCKER(host): without an
// engine it skips, or fails under CI=true, where the engine must be there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/httpclient/httpclient.h"

namespace kelpo::testing {

inline std::string TestDockerHost() {
  const char* v = std::getenv("KELPO_TEST_DOCKER");
  return v ? v : "";
}

inline bool UnderCI() {
  const char* v = std::getenv("CI");
  return v && std::string(v) == "true";
}

// Job identifiers no other test process uses at the same time: containers are named after
// them on the one shared engine.
inline int64_t UniqueJobID() {
  static std::atomic<int64_t> next{0};
  return 1'000'000'000LL + static_cast<int64_t>(getpid()) * 10'000 + next.fetch_add(1);
}

// The test build image (its entry point obeys KELPO_TEST directives, see scripts/docker-engine),
// an image without the entry point, and the mirror-only tags of the build image.
inline constexpr const char* TestImage = "kelpo/kelpo-build:latest";
inline constexpr const char* BrokenImage = "kelpo/kelpo-broken:latest";
inline std::string MirrorOnlyImage(int n) { return "kelpo/kelpo-build:pull-" + std::to_string(n); }

// Removes an image from the engine (the client of the system has no such request): a test
// that pulls makes sure the image is missing first. A missing image is no failure.
inline void RemoveImage(const std::string& host, const std::string& image) {
  namespace hc = kelpo::platform::httpclient;
  if (host.rfind("unix://", 0) != 0) return;
  hc::Transport t(hc::TransportOptions{.unix_socket = host.substr(7)});
  hc::Request req;
  req.method = "DELETE";
  req.url = "http://docker/v1.15/images/" + image + "?force=1";
  t.RoundTrip(req);
}

// The engine's every container (GET /containers/json?all=1) as JSON text, to find leftovers.
inline std::string ContainersJSON(const std::string& host) {
  namespace hc = kelpo::platform::httpclient;
  if (host.rfind("unix://", 0) != 0) return "";
  hc::Transport t(hc::TransportOptions{.unix_socket = host.substr(7)});
  hc::Request req;
  req.url = "http://docker/v1.15/containers/json?all=1";
  auto res = t.RoundTrip(req);
  return res ? res->body : "";
}

}  // namespace kelpo::testing

#define KELPO_NEED_DOCKER(host)                                                         \
  const std::string host = ::kelpo::testing::TestDockerHost();                          \
  if (host.empty()) {                                                                   \
    if (::kelpo::testing::UnderCI()) FAIL() << "KELPO_TEST_DOCKER is not set under CI"; \
    GTEST_SKIP() << "no test Docker Engine (KELPO_TEST_DOCKER); run scripts/run-tests"; \
  }
