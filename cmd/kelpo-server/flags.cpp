/*
 * Reads the argument list from left to right into a result and writes the usage text. Parsing
 * never touches the globals conf and debug, so a caller has to look at exit_code first and copy
 * the flags into them when it is unset.
 */
#include "flags.h"

#include <string_view>

#include "platform/encoding/text.h"

namespace kelpo::main {

std::string conf;
bool debug = false;

namespace {

using platform::encoding::ParseBool;

}  // namespace

void PrintUsage(const std::string& program, std::ostream& err) {
  err << "Usage of " << program << ":\n"
      << "  -config string\n"
      << "    \t (default \"kelpo.toml\")\n"
      << "  -debug\n"
      << "    \t\n";
}

ParseResult ParseFlags(const std::vector<std::string>& args, const std::string& program,
                       std::ostream& err) {
  ParseResult result;
  // Returns a copy of result, so flags accepted before the bad argument are still in it.
  auto fail = [&](const std::string& message) {
    err << message << "\n";
    PrintUsage(program, err);
    result.exit_code = 2;
    return result;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument ends the flags
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    // Only the first '=' splits: "--config=/etc/k=1.toml" gives the value "/etc/k=1.toml", and
    // "-config=" gives an empty value, which still counts as given.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    if (name == "config") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -config");
        // The next argument is taken whatever it looks like: "-config -debug" sets the path to
        // "-debug". Advancing i keeps the loop from reading it again.
        value = args[++i];
      }
      result.flags.config = std::string(*value);
    } else if (name == "debug") {
      if (value) {
        auto b = ParseBool(*value);
        if (!b) {
          return fail("invalid boolean value \"" + std::string(*value) +
                      "\" for -debug: parse error");
        }
        result.flags.debug = *b;
      } else {
        result.flags.debug = true;
      }
    } else if (name == "h" || name == "help") {
      PrintUsage(program, err);
      result.exit_code = 0;
      return result;
    } else {
      return fail("flag provided but not defined: -" + std::string(name));
    }
  }
  return result;
}

}  // namespace kelpo::main
