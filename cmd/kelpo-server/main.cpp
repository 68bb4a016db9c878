// kelpo-server: start-up and wiring of the whole server process.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "flags.h"
#include "platform/log/log.h"

int main(int argc, char** argv) {
  // 1. The command line.
  std::string program = argc > 0 ? argv[0] : "kelpo-server";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = kelpo::main::ParseFlags(args, program, std::cerr);
  if (parsed.exit_code) return *parsed.exit_code;
  kelpo::main::conf = parsed.flags.config;
  kelpo::main::debug = parsed.flags.debug;

  // 2. The configuration. Its errors never carry a secret's value.
  auto conf = kelpo::config::Load(kelpo::main::conf);
  if (!conf) {
    std::cerr << conf.error().Message() << "\n";
    return 1;
  }

  namespace log = kelpo::platform::log;
  log::Info("configuration loaded from {}", kelpo::main::conf);
  log::Info("the rest of start-up (datastore, build runner, HTTP server) is not built yet");
  return 0;
}
