// The HTTP side of the server process: the route table with each route's middleware chain, the
// web application's page for unmatched paths, and the file server for /static/, assembled on
// one listener's handler.
#pragma once

#include <memory>
#include <string>

#include "platform/error/error.h"
#include "platform/http/mux.h"
#include "platform/http/router.h"

namespace kelpo::config {
struct Config;
}
namespace kelpo::store {
class Store;
}
namespace kelpo::queue {
class Queue;
}
namespace kelpo::bus {
class Bus;
}
namespace kelpo::remote {
class Remote;
}
namespace kelpo::runner {
class Runner;
class Updater;
}  // namespace kelpo::runner
namespace kelpo::server::session {
class Session;
}

namespace kelpo::main {

namespace http = kelpo::platform::http;

// The service objects, created once at start-up and shared for the life of the process.
struct Services {
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<remote::Remote> remote;
  std::shared_ptr<server::session::Session> session;
  std::shared_ptr<bus::Bus> bus;
  std::shared_ptr<queue::Queue> queue;
  std::shared_ptr<runner::Updater> updater;
  std::shared_ptr<runner::Runner> runner;
};

// Registers the route table on router, in its order, each route with its chain. The router's
// own steps (recovery, request log) are the caller's, added before.
void RegisterRoutes(http::Router& router, const Services& services);

// The handler of OPTIONS /api/*path: the API chain's header step has answered.
void optionsHandler(http::Context& c);

// The page for unmatched paths: the built-in "cmd/kelpo-server/static/index.html", read once.
// Fails when the asset is missing or holds template actions (the page is served as it is).
Result<std::string> indexPage();

// The handler for unmatched paths: page with status 200 as "text/html; charset=utf-8".
void serveIndex(http::Context& c, const std::string& page);

// Where -debug serves /static/ from, below the working directory.
inline constexpr const char* kStaticFolder = "cmd/kelpo-server/static";

// The file server for /static/: the built-in assets, or with debug the folder kStaticFolder,
// falling back to the built-in copy of what the folder lacks.
http::HandlerFunc staticHandler(bool debug);

// Everything a listener serves: the router with its steps, routes and unmatched-path page,
// mounted with /static/ behind the canonical-path redirects.
class Site {
 public:
  // Fails when the index page cannot be prepared.
  static Result<std::unique_ptr<Site>> New(const Services& services, bool debug,
                                           http::RouterOptions options = {});

  http::HandlerFunc Handler() const { return mux_.AsHandler(); }
  const http::Router& Router() const { return *router_; }

 private:
  Site() = default;
  std::unique_ptr<http::Router> router_;
  http::Mux mux_;
  std::string page_;
};

}  // namespace kelpo::main
