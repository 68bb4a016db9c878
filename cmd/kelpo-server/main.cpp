// kelpo-server: start-up and wiring of the whole server process.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/builtin/builtin.h"
#include "config/config.h"
#include "flags.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "queue/builtin/builtin.h"
#include "remote/builtin/github/github.h"
#include "runner/builtin/leftovers.h"
#include "runner/builtin/runner.h"
#include "runner/builtin/updater.h"
#include "server/session/session.h"
#include "site.h"
#include "store/store.h"

namespace kelpo::main {
namespace {

namespace log = kelpo::platform::log;

// Whatever escapes the worker's loop ends the worker, silently; the server goes on serving and
// queued work waits for the next start.
void recoverPoll(const std::exception_ptr&) {}

// The embedded worker: takes queued builds one at a time, for the life of the process.
void run(std::shared_ptr<runner::builtin::Runner> runner, std::shared_ptr<queue::Queue> queue) {
  try {
    runner->Poll(*queue);
  } catch (...) {
    recoverPoll(std::current_exception());
  }
}

// Ends the process at once: the worker and the request threads are never joined (there is no
// orderly shutdown), so nothing may run the process's destructors under them.
[[noreturn]] void exitNow(int code) {
  log::Flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

// Every connection is a descriptor: the soft limit goes up to the hard one, and the HTTP server
// keeps a reserve of it for everything else.
void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &lim);
}

// The log is written behind the callers: a stop by SIGTERM or SIGINT first writes the lines
// still buffered, then ends the process by that signal as before. Called before any other
// thread starts, so that every thread inherits the blocked signals and only this one takes
// them.
void flushLogOnStop() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return;
  std::thread([stops] {
    int sig = 0;
    if (sigwait(&stops, &sig) != 0) return;
    log::Flush();
    std::fflush(nullptr);
    std::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    raise(sig);
  }).detach();
}

int serve(int argc, char** argv) {
  flushLogOnStop();
  raiseFileLimit();
  // 1. The command line.
  std::string program = argc > 0 ? argv[0] : "kelpo-server";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = ParseFlags(args, program, std::cerr);
  if (parsed.exit_code) return *parsed.exit_code;
  conf = parsed.flags.config;
  debug = parsed.flags.debug;

  // 2. The configuration. Its errors never carry a secret's value.
  auto config = config::Load(conf);
  if (!config) {
    std::cerr << config.error().Message() << "\n";
    return 1;
  }
  std::shared_ptr<const config::Config> settings = *config;

  // 3. The datastore; opening brings the schema up to date. The key that protects the secrets
  // it keeps lives beside the configuration file.
  const std::string address = settings->Database.Driver + "://" + settings->Database.Datasource;
  auto store = store::New(address, store::Options{.KeyFile = store::DefaultKeyFile(conf)});
  if (!store) {
    std::cerr << store.error().Message() << "\n";
    return 1;
  }

  // 4. The service objects, shared for the life of the process.
  Services services;
  services.config = settings;
  services.store = *store;
  services.remote = remote::builtin::github::New(*settings);
  services.session = server::session::New(settings->Session.Secret);
  services.bus = bus::builtin::NewDispatched();
  services.queue = queue::builtin::New();
  auto updater = runner::builtin::NewUpdater(services.bus, services.store, services.remote);
  auto runner = std::make_shared<runner::builtin::Runner>(updater);
  services.updater = updater;
  services.runner = runner;

  // What the previous process left unfinished nobody finishes any more: marked killed, and
  // the embedded runner's containers of it removed, before anything runs.
  const bool embedded = settings->Agents.Secret.empty();
  if (auto left =
          runner::builtin::KillLeftovers(*services.store, embedded ? runner.get() : nullptr);
      !left) {
    log::Error("cannot settle the builds left unfinished: {}", left.error().Message());
  } else if (left->builds > 0) {
    log::Info("marked {} builds left unfinished killed, removed {} of their containers",
              left->builds, left->containers);
  }

  // 5. Builds run here unless remote agents take them.
  if (embedded) {
    log::Info("Run builds using the embedded build runner");
    std::thread(run, runner, services.queue).detach();
  } else {
    log::Info("Run builds using remote build agents");
  }

  // 6-8. The router with its route table, the page for unmatched paths and /static/.
  auto site = Site::New(services, debug);
  if (!site) {
    std::cerr << site.error().Message() << "\n";
    exitNow(1);
  }

  // 9-10. Serve until the listener fails.
  platform::http::Server server((*site)->Handler());
  auto served = server.Serve(settings->Server.Addr);
  log::Error("Cannot start server: {}",
             served ? std::string("server stopped") : served.error().Message());
  exitNow(0);
}

}  // namespace
}  // namespace kelpo::main

int main(int argc, char** argv) { return kelpo::main::serve(argc, argv); }
