// kelpo-server's command line. Flags follow the usual single-dash convention: -config PATH,
// -config=PATH, --config PATH, -debug, -debug=false. Parsing stops at the first argument that
// is not a flag (or after "--"); the remaining arguments are ignored.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kelpo::main {

// The flag values, once parsed.
extern std::string conf;  // -config: path of the configuration file
extern bool debug;        // -debug: serve /static/ from the source tree

struct Flags {
  std::string config = "kelpo.toml";
  bool debug = false;
};

struct ParseResult {
  Flags flags;
  // Set when the process should end at once: 2 after a bad or unknown flag (a message and the
  // usage were written), 0 after -h or -help (the usage was written).
  std::optional<int> exit_code;
};

// Parses args (without the program name). Messages and the usage go to err.
ParseResult ParseFlags(const std::vector<std::string>& args, const std::string& program,
                       std::ostream& err);

// The usage text: "Usage of PROGRAM:" and one entry per flag.
void PrintUsage(const std::string& program, std::ostream& err);

}  // namespace kelpo::main
