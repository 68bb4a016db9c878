/*
 * Tests the configuration loader through LoadBytes and Load. A table of cases feeds TOML text and
 * a made-up environment to LoadBytes, then compares the error message, whole or in part, or runs a
 * check on the loaded record. Environments are maps wrapped by FromMap, so the process's own
 * variables matter just to the test of the default lookup. The file tests work in a temporary
 * directory that the fixture creates and removes for each test.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace kelpo::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Env = std::map<std::string, std::string>;

// The returned function owns the map, so it may outlive the argument. A missing name gives nullopt
// and an empty entry gives an empty string, which lets cases tell an unset variable from an empty
// one.
LookupEnv FromMap(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Most cases need a secret to load at all.
const Env kSecret = {{"KELPO_AUTH_SECRET", "s3cret"}};

// Entries of more win over those of env with the same name. The base is taken by value, so kSecret
// itself is not changed.
Env With(Env env, const Env& more) {
  for (const auto& [k, v] : more) env[k] = v;
  return env;
}

// One load and its expected outcome. A row with both error and error_part empty must load; a row
// with either set must fail.
struct Case {
  std::string name;
  std::string toml;
  Env env;
  std::string error;       // exact message; empty means the load succeeds
  std::string error_part;  // or a part of it
  // Runs after a successful load and may be null; the failing rows pass nullptr.
  std::function<void(const Config&)> check;
};

TEST(ConfigLoadBytes, Cases) {
  const std::vector<Case> cases = {
      {"empty file fails on the missing secret alone", "", {}, "", "no session secret", nullptr},
      {"auth secret becomes the session secret", "", kSecret, "", "",
       [](const Config& c) {
         // Nothing sets a session secret here, so LoadBytes copies the auth secret and leaves the
         // original in place.
         EXPECT_EQ(c.Session.Secret, "s3cret");
         EXPECT_EQ(c.Auth.Secret, "s3cret");
       }},
      {"session secret from the file wins over the auth secret",
       "[auth]\nsecret = \"a\"\n[session]\nsecret = \"b\"\n",
       {},
       "",
       "",
       [](const Config& c) {
         EXPECT_EQ(c.Session.Secret, "b");
         EXPECT_EQ(c.Auth.Secret, "a");
       }},
      {"session secret from the environment",
       "",
       {{"KELPO_SESSION_SECRET", "e"}},
       "",
       "",
       [](const Config& c) {
         EXPECT_EQ(c.Session.Secret, "e");
         // The fallback works in one direction: a session secret is not copied into the auth
         // section.
         EXPECT_EQ(c.Auth.Secret, "");
       }},
      {"empty secrets in the file still fail",
       "[auth]\nsecret = \"\"\n[session]\nsecret = \"\"\n",
       {},
       "",
       "no session secret",
       nullptr},
      {"snake case key", "[remote]\nskip_verify = true\n", kSecret, "", "",
       [](const Config& c) { EXPECT_TRUE(c.Remote.SkipVerify); }},
      {"camel case key", "[remote]\nSkipVerify = true\n", kSecret, "", "",
       [](const Config& c) { EXPECT_TRUE(c.Remote.SkipVerify); }},
      {"run-together key names no field", "[remote]\nopen = true\nskipverify = true\n", kSecret,
       "toml: unmarshal: line 3: field corresponding to `skipverify' is not defined in "
       "`config.Remote'",
       "", nullptr},
      {"upper-case spelling", "[github_enterprise]\nurl = \"https://ghe\"\n", kSecret, "", "",
       [](const Config& c) { EXPECT_EQ(c.GithubEnterprise.URL, "https://ghe"); }},
      {"unknown table", "\n[gitlab_ce]\nurl = \"x\"\n", kSecret,
       "toml: unmarshal: line 2: field corresponding to `gitlab_ce' is not defined in "
       "`config.Config'",
       "", nullptr},
      {"unknown top-level key", "verbose = true\n", kSecret,
       "toml: unmarshal: line 1: field corresponding to `verbose' is not defined in "
       "`config.Config'",
       "", nullptr},
      {"all upper case names no field of mixed case", "[database]\nDATASOURCE = \"x\"\n", kSecret,
       "toml: unmarshal: line 2: field corresponding to `DATASOURCE' is not defined in "
       "`config.Database'",
       "", nullptr},
      {"first letters of words",
       "[database]\ndriver = \"sqlite3\"\ndatasource = \"k.db\"\n"
       "[auth]\naccess_token = \"https://t\"\nrequest_token = \"r\"\n",
       kSecret, "", "",
       [](const Config& c) {
         EXPECT_EQ(c.Database.Driver, "sqlite3");
         // "datasource" is found by its first spelling, "Datasource". The "access_token" below
         // needs the second: the first gives "Access_token", which names no field, and the second
         // gives "AccessToken".
         EXPECT_EQ(c.Database.Datasource, "k.db");
         EXPECT_EQ(c.Auth.AccessToken, "https://t");
         EXPECT_EQ(c.Auth.RequestToken, "r");
       }},
      {"inline table is a section", "remote = { base = \"https://ghe\", orgs = [\"a\"] }\n",
       kSecret, "", "",
       [](const Config& c) {
         // The parser gives an inline table the same node type as one under a header, so it
         // decodes as a section.
         EXPECT_EQ(c.Remote.Base, "https://ghe");
         EXPECT_THAT(c.Remote.Orgs, ElementsAre("a"));
       }},
      {"malformed TOML", "[remote]\nopen = true\nbase = \n", kSecret, "toml: line 3: parse error",
       "", nullptr},
      {"unterminated table header", "[remote\n", kSecret, "toml: line 1: parse error", "", nullptr},
      {"string for a flag", "[remote]\nopen = \"yes\"\n", kSecret, "", "toml: line 2:", nullptr},
      {"single value for a list", "[remote]\n\norgs = \"a\"\n", kSecret, "",
       "toml: line 3:", nullptr},
      {"number in a list", "plugins = [\"a\", 1]\n", kSecret, "", "toml: line 1:", nullptr},
      {"float for an integer", "[session]\nexpires = 1.5\n", kSecret, "", "toml: line 2:", nullptr},
      {"integer for a text", "[server]\naddr = 8080\n", kSecret, "", "toml: line 2:", nullptr},
      {"section given as a value", "remote = \"github\"\n", kSecret, "", "toml: line 1:", nullptr},
      {"section given as an array of tables", "[[remote]]\nbase = \"x\"\n", kSecret, "",
       "toml: line 1:", nullptr},
      {"table inside a section", "[remote.extra]\nx = 1\n", kSecret,
       "toml: unmarshal: line 1: field corresponding to `extra' is not defined in "
       "`config.Remote'",
       "", nullptr},
      {"first fault in the file is reported", "[server]\nzzz = 1\n[agents]\naaa = 1\n", kSecret,
       "toml: unmarshal: line 2: field corresponding to `zzz' is not defined in "
       "`config.Server'",
       "", nullptr},
      {"top-level lists and integers",
       "environment = [\"A=1\", \"B=2\"]\nplugins = [\"p/*\"]\n[session]\nexpires = -5\n", kSecret,
       "", "",
       [](const Config& c) {
         // In the text, both lists stand before the first table header; after it they would be
         // keys of that section.
         EXPECT_THAT(c.Environment, ElementsAre("A=1", "B=2"));
         EXPECT_THAT(c.Plugins, ElementsAre("p/*"));
         // Negative numbers are stored as given; the loader sets no lower limit.
         EXPECT_EQ(c.Session.Expires, -5);
       }},
      {"sections never read are accepted",
       "[github]\nclient = \"c\"\nopen = true\n[bitbucket]\norgs = [\"x\"]\n"
       "[gitlab]\nskip_verify = true\n[docker]\nswarm = true\n",
       kSecret, "", "",
       [](const Config& c) {
         // These sections go through the same table of fields as the rest, so their keys are
         // checked and stored as well.
         EXPECT_EQ(c.Github.Client, "c");
         EXPECT_TRUE(c.Github.Open);
         EXPECT_THAT(c.Bitbucket.Orgs, ElementsAre("x"));
         EXPECT_TRUE(c.Gitlab.SkipVerify);
         EXPECT_TRUE(c.Docker.Swarm);
       }},

      // --- environment overlay ---
      {"flag variable that does not parse", "", With(kSecret, {{"KELPO_REMOTE_OPEN", "yes"}}), "",
       "KELPO_REMOTE_OPEN", nullptr},
      {"empty variable keeps the file's value", "[remote]\nopen = true\nbase = \"b\"\n",
       With(kSecret, {{"KELPO_REMOTE_OPEN", ""}, {"KELPO_REMOTE_BASE", ""}}), "", "",
       [](const Config& c) {
         // Both variables exist but are empty, so the overlay returns before it parses or stores
         // anything.
         EXPECT_TRUE(c.Remote.Open);
         EXPECT_EQ(c.Remote.Base, "b");
       }},
      {"list variable replaces the file's list", "environment = [\"A=1\", \"B=2\"]\n",
       With(kSecret, {{"KELPO_ENVIRONMENT", "C=3,D=4"}}), "", "",
       [](const Config& c) { EXPECT_THAT(c.Environment, ElementsAre("C=3", "D=4")); }},
      {"entries untrimmed, trailing comma gives an empty entry", "",
       With(kSecret, {{"KELPO_PLUGINS", "a, b,"}}), "", "",
       [](const Config& c) { EXPECT_THAT(c.Plugins, ElementsAre("a", " b", "")); }},
      {"commas inside braces do not split", "",
       With(kSecret, {{"KELPO_ENVIRONMENT", "A={x,y},B={{1,2},3},C"}}), "", "",
       [](const Config& c) {
         // In the second entry the depth rises to 2 and is back at 1 at the comma before the 3, so
         // that comma does not split. The comma before C is met at depth 0 and does.
         EXPECT_THAT(c.Environment, ElementsAre("A={x,y}", "B={{1,2},3}", "C"));
       }},
      {"lone comma gives two empty entries", "", With(kSecret, {{"KELPO_REMOTE_ORGS", ","}}), "",
       "", [](const Config& c) { EXPECT_THAT(c.Remote.Orgs, ElementsAre("", "")); }},
      {"variables of every kind", "[auth]\naccess_token = \"file\"\n",
       With(kSecret, {{"KELPO_AUTH_ACCESSTOKEN", "env"},
                      {"KELPO_GITHUBENTERPRISE_SKIPVERIFY", "T"},
                      {"KELPO_GITLAB_URL", "https://gl"},
                      {"KELPO_SESSION_EXPIRES", "+42"},
                      {"KELPO_AGENTS_SECRET", "agent"},
                      {"KELPO_DATABASE_DRIVER", "postgres"},
                      {"KELPO_SERVER_ADDR", ":9000"},
                      {"KELPO_AUTH_SCOPE", "repo,read:org"}}),
       "", "",
       [](const Config& c) {
         // The file sets this field to "file", so the value also shows that the environment wins.
         EXPECT_EQ(c.Auth.AccessToken, "env");
         EXPECT_TRUE(c.GithubEnterprise.SkipVerify);
         EXPECT_EQ(c.Gitlab.URL, "https://gl");
         // Given as "+42"; the plus sign is accepted and dropped.
         EXPECT_EQ(c.Session.Expires, 42);
         EXPECT_EQ(c.Agents.Secret, "agent");
         EXPECT_EQ(c.Database.Driver, "postgres");
         EXPECT_EQ(c.Server.Addr, ":9000");
         // Commas alone separate entries, so the colon stays inside the second one.
         EXPECT_THAT(c.Auth.Scope, ElementsAre("repo", "read:org"));
       }},
      {"flag variable may turn a flag off", "[remote]\nprivate = true\n",
       With(kSecret, {{"KELPO_REMOTE_PRIVATE", "False"}}), "", "",
       [](const Config& c) { EXPECT_FALSE(c.Remote.Private); }},
      {"integer variable that does not parse", "",
       With(kSecret, {{"KELPO_SESSION_EXPIRES", "12h"}}), "", "KELPO_SESSION_EXPIRES", nullptr},
      {"integer variable out of range", "",
       With(kSecret, {{"KELPO_SESSION_EXPIRES", "9223372036854775808"}}), "",
       "KELPO_SESSION_EXPIRES", nullptr},
      {"smallest integer", "", With(kSecret, {{"KELPO_SESSION_EXPIRES", "-9223372036854775808"}}),
       "", "", [](const Config& c) { EXPECT_EQ(c.Session.Expires, INT64_MIN); }},
      {"integer with blanks does not parse", "", With(kSecret, {{"KELPO_SESSION_EXPIRES", " 1"}}),
       "", "KELPO_SESSION_EXPIRES", nullptr},
      {"field that is never read still must parse", "",
       With(kSecret, {{"KELPO_DOCKER_SWARM", "on"}}), "", "KELPO_DOCKER_SWARM", nullptr},
      {"first bad value ends the overlay", "",
       With(kSecret, {{"KELPO_REMOTE_OPEN", "x"}, {"KELPO_DOCKER_SWARM", "y"}}), "",
       "KELPO_REMOTE_OPEN", nullptr},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure below, since all rows share the same assertion lines.
    SCOPED_TRACE(c.name);
    auto got = LoadBytes(c.toml, FromMap(c.env));
    if (!c.error.empty() || !c.error_part.empty()) {
      // Reading the error below makes sense only for a failed load. An ASSERT leaves the whole
      // test, so a row that wrongly loads also stops the rows after it.
      ASSERT_FALSE(got) << "loaded although it should fail";
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().Message(), c.error);
      }
      if (!c.error_part.empty()) {
        EXPECT_THAT(got.error().Message(), HasSubstr(c.error_part));
      }
      continue;
    }
    // The message after the assertion is evaluated only when it fails, so error() is not called on
    // a loaded result.
    ASSERT_TRUE(got) << got.error().Message();
    // A successful result still holds a shared pointer, which must be non-null before the double
    // dereference below.
    ASSERT_TRUE(*got);
    if (c.check) c.check(**got);
  }
}

TEST(ConfigLoadBytes, FlagSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The file text is empty and Open starts as false, so a true value can come from the variable
    // alone.
    auto got = LoadBytes("", FromMap(With(kSecret, {{"KELPO_REMOTE_OPEN", t}})));
    ASSERT_TRUE(got) << t;
    EXPECT_TRUE((*got)->Remote.Open) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The file sets the flag to true first, so false shows that the variable was parsed and stored
    // rather than skipped.
    auto got =
        LoadBytes("[remote]\nopen = true\n", FromMap(With(kSecret, {{"KELPO_REMOTE_OPEN", f}})));
    ASSERT_TRUE(got) << f;
    EXPECT_FALSE((*got)->Remote.Open) << f;
  }
  // Mixed case such as "tRUE" and a leading blank are refused: the value is neither case-folded
  // nor trimmed.
  for (const char* bad : {"yes", "no", "tRUE", "on", "2", " true"}) {
    EXPECT_FALSE(LoadBytes("", FromMap(With(kSecret, {{"KELPO_REMOTE_OPEN", bad}})))) << bad;
  }
}

// Errors must never carry a secret's value.
TEST(ConfigLoadBytes, ErrorsDoNotShowTextValues) {
  auto got = LoadBytes("[auth]\nsecret = \"hunter2\"\n[remote]\nopen = \"hunter2\"\n", FromMap({}));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr("hunter2")));
}

class ConfigLoadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // creates.
    char tmpl[] = "/tmp/kelpo-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(ConfigLoadFile, ReadsTheFile) {
  auto path = Write("kelpo.toml", "[database]\ndriver = \"sqlite3\"\n[session]\nsecret = \"x\"\n");
  auto got = Load(path, FromMap({}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Database.Driver, "sqlite3");
}

TEST_F(ConfigLoadFile, MissingFileFailsEvenWithEverythingInTheEnvironment) {
  // The environment supplies enough for a valid record, so the failure can only come from opening
  // the file, which happens before any variable is looked up.
  auto got = Load(dir_ + "/absent.toml", FromMap({{"KELPO_SESSION_SECRET", "x"},
                                                  {"KELPO_DATABASE_DRIVER", "sqlite3"},
                                                  {"KELPO_DATABASE_DATASOURCE", "k.db"}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "open " + dir_ + "/absent.toml: No such file or directory");
}

TEST_F(ConfigLoadFile, DirectoryIsNotAFile) {
  // On Linux a directory can be opened for reading and it is the read that fails, so the test asks
  // for the path in the message rather than for one exact text.
  auto got = Load(dir_, FromMap(kSecret));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr(dir_));
}

TEST_F(ConfigLoadFile, ProcessEnvironmentIsTheDefault) {
  auto path = Write("kelpo.toml", "[server]\naddr = \":1\"\n");
  ASSERT_EQ(setenv("KELPO_SESSION_SECRET", "from-env", 1), 0);
  ASSERT_EQ(setenv("KELPO_SERVER_ADDR", ":2", 1), 0);
  // Called without a lookup function, so the default, ProcessEnv, reads the variables set above.
  auto got = Load(path);
  // Removed before the first check on the result, because a failing ASSERT returns at once and
  // would leave the variables set for later tests.
  unsetenv("KELPO_SESSION_SECRET");
  unsetenv("KELPO_SERVER_ADDR");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Session.Secret, "from-env");
  // The file says ":1", so ":2" shows that the process environment was overlaid on the file.
  EXPECT_EQ((*got)->Server.Addr, ":2");
}

}  // namespace
}  // namespace kelpo::config
