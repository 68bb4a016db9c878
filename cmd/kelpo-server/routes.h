// The route table of the server process: each route with its middleware chain, over the
// service objects created at start-up. site.h assembles it with the rest of what a listener
// serves; the handler tests serve it as it is.
#pragma once

#include <memory>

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

}  // namespace kelpo::main
