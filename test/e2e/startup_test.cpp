// Start-up of the real binary: which build runner it announces, and how it ends when it cannot
// start (configuration, datastore, listener).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/e2e/harness.h"

namespace kelpo::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Config(const TempDir& dir, const std::string& addr, const std::string& more = {}) {
  return "[server]\naddr = \"" + addr + "\"\n[session]\nsecret = \"e2e-hunter2\"\n" +
         "[database]\ndriver = \"sqlite3\"\ndatasource = \"" + dir.Path() + "/k.sqlite\"\n" + more;
}

TEST(StartUp, EmbeddedRunnerUnlessAgentsAreConfigured) {
  fakes::github::FakeGitHub gh;
  auto embedded = Kelpo::Start(gh);
  ASSERT_TRUE(embedded) << embedded.error().Message();
  EXPECT_TRUE((*embedded)->WaitForOutput("Run builds using the embedded build runner"));
  EXPECT_THAT((*embedded)->Output(), Not(HasSubstr("remote build agents")));

  auto agents = Kelpo::Start(gh, Options{.agent_secret = "e2e-agent-secret"});
  ASSERT_TRUE(agents) << agents.error().Message();
  EXPECT_TRUE((*agents)->WaitForOutput("Run builds using remote build agents"));
  // The router's diagnostics list every route with its chain, and no secret. They come after
  // the runner's line, and the log reaches standard output a moment after it is written.
  EXPECT_TRUE((*agents)->WaitForOutput("/api/repos/:owner/:name/builds"));
  EXPECT_THAT((*agents)->Output(), Not(HasSubstr("embedded build runner")));
  EXPECT_THAT((*agents)->Output(), Not(HasSubstr("e2e-agent-secret")));
  EXPECT_THAT((*agents)->Output(), Not(HasSubstr(kSessionSecret)));

  // The agent endpoints answer only with agents configured, and only to their secret.
  auto off = (*embedded)->Do("POST", "/api/queue/pull?token=e2e-agent-secret");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 405);
  auto wrong = (*agents)->Do("POST", "/api/queue/pull?token=wrong");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
}

TEST(StartUp, ListenerFailureIsLoggedAndEndsWithStatus0) {
  TempDir dir;
  BusyPort busy;
  const std::string addr = "127.0.0.1:" + std::to_string(busy.Port());
  dir.Write("kelpo.toml", Config(dir, addr));
  Outcome run = RunToExit(dir.Path(), {});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("error Cannot start server: listen tcp " + addr + ": "));
  // It got that far: configuration, datastore and routes came first.
  EXPECT_THAT(run.out, HasSubstr("Run builds using the embedded build runner"));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("hunter2")));
}

TEST(StartUp, FailuresBeforeServingEndWithNonZeroStatus) {
  TempDir dir;
  BusyPort busy;
  const std::string addr = "127.0.0.1:" + std::to_string(busy.Port());

  Outcome missing = RunToExit(dir.Path(), {"-config", "absent.toml"});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.exit_code, -1);
  EXPECT_THAT(missing.err, HasSubstr("absent.toml"));

  dir.Write("bad.toml", Config(dir, addr, "[remote]\nnosuchkey = true\n"));
  Outcome bad = RunToExit(dir.Path(), {"-config", "bad.toml"});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_NE(bad.exit_code, -1);
  EXPECT_THAT(bad.err, HasSubstr("nosuchkey"));
  EXPECT_THAT(bad.out, Not(HasSubstr("Cannot start server")));

  dir.Write("db.toml", Config(dir, addr));
  Outcome db = RunToExit(dir.Path(), {"-config", "db.toml"}, {"KELPO_DATABASE_DRIVER=mysql"});
  EXPECT_EQ(db.exit_code, 1);
  EXPECT_THAT(db.err, HasSubstr("datastore: unknown driver \"mysql\""));

  // A database file that cannot be created.
  dir.Write("nodir.toml", Config(dir, addr));
  Outcome nodir = RunToExit(dir.Path(), {"-config", "nodir.toml"},
                            {"KELPO_DATABASE_DATASOURCE=" + dir.Path() + "/no/such/dir/k.sqlite"});
  EXPECT_EQ(nodir.exit_code, 1);
  EXPECT_THAT(nodir.out, Not(HasSubstr("Cannot start server")));

  Outcome flag = RunToExit(dir.Path(), {"-nosuchflag"});
  EXPECT_EQ(flag.exit_code, 2);
  EXPECT_THAT(flag.err, HasSubstr("-config"));
}

}  // namespace
}  // namespace kelpo::e2e
