/*
 * Checks the command-line parser in-process with one table of argument lists and expected results.
 * Each row is parsed into a fresh string stream, so both the returned values and the text written
 * are compared. Rows without an exit code must give the expected flags and write nothing; rows
 * with one must write their message and then the usage.
 */
#include "flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace kelpo::main {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ServerFlags, Cases) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool debug;
    std::optional<int> exit_code;
    std::string message;  // first line written to the error stream, when any
  };
  const Case cases[] = {
      {{}, "kelpo.toml", false, std::nullopt, ""},
      {{"-config", "a.toml"}, "a.toml", false, std::nullopt, ""},
      {{"--config", "a.toml"}, "a.toml", false, std::nullopt, ""},
      {{"-config=a.toml"}, "a.toml", false, std::nullopt, ""},
      {{"--config=/etc/k=1.toml"}, "/etc/k=1.toml", false, std::nullopt, ""},
      {{"-config="}, "", false, std::nullopt, ""},
      {{"-debug"}, "kelpo.toml", true, std::nullopt, ""},
      {{"--debug", "-config", "b"}, "b", true, std::nullopt, ""},
      {{"-debug=false"}, "kelpo.toml", false, std::nullopt, ""},
      {{"-debug=T"}, "kelpo.toml", true, std::nullopt, ""},
      // A bool flag takes no separate value: "false" is the first non-flag argument.
      {{"-debug", "false", "-config", "x"}, "kelpo.toml", true, std::nullopt, ""},
      {{"serve", "-nope"}, "kelpo.toml", false, std::nullopt, ""},
      {{"--", "-nope"}, "kelpo.toml", false, std::nullopt, ""},
      {{"-", "-nope"}, "kelpo.toml", false, std::nullopt, ""},
      {{"-config", "a", "extra", "args"}, "a", false, std::nullopt, ""},
      {{"-nope"}, "kelpo.toml", false, 2, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "kelpo.toml", false, 2, "flag provided but not defined: -nope"},
      {{"-Config", "a"}, "kelpo.toml", false, 2, "flag provided but not defined: -Config"},
      {{"-config"}, "kelpo.toml", false, 2, "flag needs an argument: -config"},
      {{"-debug=yes"},
       "kelpo.toml",
       false,
       2,
       "invalid boolean value \"yes\" for -debug: parse error"},
      {{"---config", "a"}, "kelpo.toml", false, 2, "bad flag syntax: ---config"},
      {{"-=x"}, "kelpo.toml", false, 2, "bad flag syntax: -=x"},
      {{"-h"}, "kelpo.toml", false, 0, "Usage of kelpo-server:"},
      {{"--help"}, "kelpo.toml", false, 0, "Usage of kelpo-server:"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets keep the argument boundaries visible in a failure: {"-config", "a"} is traced as
    // "[-config][a]".
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    std::ostringstream err;
    auto got = ParseFlags(c.args, "kelpo-server", err);
    EXPECT_EQ(got.exit_code, c.exit_code);
    // The config and debug columns are compared for rows without an exit code; in the other rows
    // they are just filled in.
    if (!c.exit_code) {
      EXPECT_EQ(got.flags.config, c.config);
      EXPECT_EQ(got.flags.debug, c.debug);
      EXPECT_EQ(err.str(), "");
      continue;
    }
    // The added newline makes the whole first line match, not just its beginning. For -h and
    // --help that line is the usage heading itself, as no message comes before it.
    EXPECT_THAT(err.str(), StartsWith(c.message + "\n"));
    EXPECT_THAT(err.str(), HasSubstr("Usage of kelpo-server:\n  -config string\n"));
    EXPECT_THAT(err.str(), HasSubstr("  -debug\n"));
  }
}

}  // namespace
}  // namespace kelpo::main
