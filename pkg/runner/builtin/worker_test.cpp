/*
 * Runs the worker's containers on a real Docker Engine, using a test image that is told through
 * the payload how to behave, and finally on a scripted engine for a failure that is hard to
 * provoke otherwise. A typical test calls Build, inspects the container and its output through a
 * client of its own, and then calls Remove. The container must still exist for those checks, so
 * Remove comes last. What the worker remembers was partly recorded before the container started,
 * so tests that need the final state ask the engine again.
 */
#include "runner/builtin/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "test/docker_engine/engine.h"
#include "test/docker_engine/fake_engine.h"

namespace kelpo::runner::builtin {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace pd = platform::docker;

// A payload whose job asks the test image for the given directives.
std::string payload(const std::string& directives) {
  // The directives are pasted in unescaped, so they must hold no quotes or backslashes. For
  // "exit=3" the result is {"job":{"environment":{"KELPO_TEST":"exit=3"}}}.
  return R"({"job":{"environment":{"KELPO_TEST":")" + directives + R"("}}})";
}

// A fresh name for each container, because the engine refuses to create a second one under a name
// in use.
std::string name() { return "kelpo-" + std::to_string(kelpo::testing::UniqueJobID()); }

// The whole output of a container, both streams in one text.
std::string output(pd::Client& client, const std::string& id) {
  auto s = client.ContainerLogs(id, logOpts);
  // The error is returned as text, so a failed output check shows the reason.
  if (!s) return "<" + s.error().Message() + ">";
  std::string raw;
  char buf[4096];
  for (;;) {
    auto n = (*s)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    raw.append(buf, *n);
  }
  std::string out;
  // Without a terminal, Docker sends the output in frames: an 8-byte header whose bytes 4 to 7
  // hold the length, highest byte first, then the data. For "hello\n" the length is 6, so i moves
  // from 0 to 14. The loop ends when less than a whole header is left.
  for (std::size_t i = 0; i + 8 <= raw.size();) {
    // The casts to uint8_t keep bytes from 0x80 up from turning negative and spoiling the length.
    uint32_t len = (uint8_t(raw[i + 4]) << 24) | (uint8_t(raw[i + 5]) << 16) |
                   (uint8_t(raw[i + 6]) << 8) | uint8_t(raw[i + 7]);
    out += raw.substr(i + 8, len);
    i += 8 + len;
  }
  return out;
}

// Checks that the worker itself offers the log, closes that stream, and reads the output again by
// container ID.
std::string workerOutput(pd::Client& client, worker& w) {
  auto s = w.Logs();
  if (!s) return "<" + s.error().Message() + ">";
  s->reset();
  return output(client, w.build()->Id);
}

bool gone(pd::Client& client, const std::string& id) {
  auto info = client.InspectContainer(id);
  // Only NotFound counts as gone; another error, such as a lost connection, does not prove the
  // removal.
  return !info && info.error().Is(ErrorKind::NotFound);
}

class WorkerTest : public ::testing::Test {
 protected:
  std::shared_ptr<pd::Client> connect(const std::string& host) {
    auto c = pd::Client::New(host);
    EXPECT_TRUE(c.has_value());
    // Null when the client could not be made, which the ASSERT_TRUE around each call turns into
    // the end of the test.
    client_ = c.value_or(nullptr);
    return client_;
  }
  std::shared_ptr<pd::Client> client_;
};

// A push also publishes and deploys, while a pull request only builds and clones. Both cases check
// the container's configuration as the engine holds it, then the arguments as the image received
// them.
TEST_F(WorkerTest, ArgumentSetsAndTheBuildContainer) {
  KELPO_NEED_DOCKER(host);
  ASSERT_TRUE(connect(host));
  struct Case {
    bool pull_request;
    std::vector<std::string> args;
  } cases[] = {
      {false, {"--build", "--clone", "--publish", "--deploy"}},
      {true, {"--build", "--clone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pull_request ? "pull request" : "push");
    worker w(1min, client_);
    std::string p = payload("out=hello") + "  with spaces \"and quotes\"";
    std::string n = name();
    auto exit = w.Build(n, p, c.pull_request);
    ASSERT_TRUE(exit.status.has_value()) << exit.status.error().Message();
    EXPECT_EQ(exit.code, 0);
    ASSERT_TRUE(w.build().has_value());
    // The engine reports container names with a leading slash.
    EXPECT_EQ(w.build()->Name, "/" + n);
    EXPECT_FALSE(w.build()->State.Running);

    auto info = client_->InspectContainer(n);
    ASSERT_TRUE(info.has_value());
    // The expected command is the argument set, "--" and the payload, which makes 6 arguments for
    // a push and 4 for a pull request.
    std::vector<std::string> want = c.args;
    want.push_back("--");
    want.push_back(p);
    EXPECT_EQ(info->Config.Cmd, want);
    EXPECT_EQ(info->Config.Entrypoint, DefaultEntrypoint);
    EXPECT_EQ(info->Config.Image, DefaultAgent);
    EXPECT_EQ(info->HostConfig.Binds,
              std::vector<std::string>{"/var/run/docker.sock:/var/run/docker.sock"});
    EXPECT_FALSE(info->HostConfig.Privileged);
    EXPECT_EQ(info->Volumes.count("/kelpo"), 1u);
    EXPECT_EQ(info->Volumes.count("/var/run/docker.sock"), 1u);

    std::string out = workerOutput(*client_, w);
    // The payload arrives as one argument, whatever it holds.
    EXPECT_THAT(out, HasSubstr("kelpo-build: argc=" + std::to_string(want.size()) + "\n"));
    EXPECT_THAT(out, HasSubstr("kelpo-build: payload: " + p + "\n"));
    EXPECT_THAT(out, HasSubstr("hello\n"));
    w.Remove();
    EXPECT_TRUE(gone(*client_, info->Id));
  }
  // The shared argument sets are left as they were.
  EXPECT_THAT(DefaultPullRequestArgs, ElementsAre("--build", "--clone"));
}

// A non-zero exit code is a result, not an error: the status stays good and the code is passed on
// unchanged.
TEST_F(WorkerTest, ExitCodeOfTheContainer) {
  KELPO_NEED_DOCKER(host);
  ASSERT_TRUE(connect(host));
  worker w(1min, client_);
  auto exit = w.Build(name(), payload("exit=3"), false);
  ASSERT_TRUE(exit.status.has_value()) << exit.status.error().Message();
  EXPECT_EQ(exit.code, 3);
  w.Remove();
}

// Reaching the limit gives the caller ErrTimeout and code 1, whatever the container's own exit
// code. That code tells how it ended: 143 is 128 + 15 (SIGTERM), 137 is 128 + 9 (SIGKILL).
TEST_F(WorkerTest, TimeLimitStopsAndKillsTheContainer) {
  KELPO_NEED_DOCKER(host);
  ASSERT_TRUE(connect(host));
  struct Case {
    std::string directives;
    int64_t exit_code;  // of the stopped container
  } cases[] = {
      {"sleep=60", 143},              // ends on the stop signal
      {"ignore-term sleep=60", 137},  // killed when the 5 s grace period ends
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    worker w(2500ms, client_);
    auto t0 = std::chrono::steady_clock::now();
    auto exit = w.Build(name(), payload(c.directives), false);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(exit.status.has_value());
    EXPECT_EQ(exit.status.error(), ErrTimeout);
    EXPECT_EQ(exit.status.error().Message(), "Timeout");
    EXPECT_EQ(exit.code, 1);
    EXPECT_GE(took, 2500ms) << "stopped before its time was up";
    // The slower case needs about 2.5 s of limit plus 5 s of grace; the rest is slack for a busy
    // engine, yet far below the 60 s sleep.
    EXPECT_LT(took, 20s);
    // On a timeout this record is the inspection made before the start, so only its ID is of use
    // here; the final state is read anew.
    ASSERT_TRUE(w.build().has_value());
    // Stopped and killed before Build returned; its output so far is there.
    auto info = client_->InspectContainer(w.build()->Id);
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->State.Running);
    EXPECT_EQ(info->State.ExitCode, c.exit_code);
    std::string out = workerOutput(*client_, w);
    // What it printed before the stop (how many ticks depends on how long the engine took to
    // start it, which a loaded machine stretches).
    EXPECT_THAT(out, HasSubstr("tick 0\n"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("exiting with")));
    w.Remove();
  }
}

// With a limit of zero the wait ends at once, while the start may still be in flight. The worker
// waits for the start request to return before it stops the container, so none is left running.
TEST_F(WorkerTest, ZeroTimeLimitFiresAtOnce) {
  KELPO_NEED_DOCKER(host);
  ASSERT_TRUE(connect(host));
  worker w(0ms, client_);
  auto exit = w.Build(name(), payload("sleep=60"), false);
  ASSERT_FALSE(exit.status.has_value());
  EXPECT_EQ(exit.status.error(), ErrTimeout);
  ASSERT_TRUE(w.build().has_value());
  auto info = client_->InspectContainer(w.build()->Id);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->State.Running);
  w.Remove();
  EXPECT_TRUE(gone(*client_, info->Id));
}

TEST_F(WorkerTest, ImageMissingLocallyIsPulled) {
  KELPO_NEED_DOCKER(host);
  ASSERT_TRUE(connect(host));
  std::string image = kelpo::testing::MirrorOnlyImage(2);
  // Removed first, so the first creation fails and the worker has to pull the image and create the
  // container again.
  kelpo::testing::RemoveImage(host, image);
  worker w(1min, client_, image);
  auto exit = w.Build(name(), payload("exit=0"), false);
  ASSERT_TRUE(exit.status.has_value()) << exit.status.error().Message();
  EXPECT_EQ(exit.code, 0);
  w.Remove();
}

// Both creations fail, so there is never a container. The later calls must cope with that: Logs
// reports ErrLogging, Notify succeeds without doing anything, and Remove finds nothing to remove.
TEST_F(WorkerTest, ImageThatCannotBeHad) {
  KELPO_NEED_DOCKER(host);
  ASSERT_TRUE(connect(host));
  worker w(1min, client_, "127.0.0.1:9/kelpo/nothing:latest");
  auto exit = w.Build(name(), payload(""), false);
  ASSERT_FALSE(exit.status.has_value());
  EXPECT_EQ(exit.code, 1);
  // The second creation's error, not the pull's.
  EXPECT_THAT(exit.status.error().Message(), HasSubstr("No such image"));
  EXPECT_FALSE(w.build().has_value());
  auto logs = w.Logs();
  ASSERT_FALSE(logs.has_value());
  EXPECT_EQ(logs.error(), ErrLogging);
  EXPECT_EQ(logs.error().Message(), "Logs not available");
  // Nothing to notify beside, nothing to remove.
  EXPECT_TRUE(w.Notify(payload("")).has_value());
  EXPECT_FALSE(w.notify().has_value());
  w.Remove();
}

// The container is created but the engine refuses to start it. Build returns the start error, yet
// keeps the information inspected beforehand, because Remove needs the ID to delete the container.
TEST_F(WorkerTest, RefusedStartKeepsTheInformationFromBefore) {
  KELPO_NEED_DOCKER(host);
  ASSERT_TRUE(connect(host));
  worker w(1min, client_, kelpo::testing::BrokenImage);
  std::string n = name();
  auto exit = w.Build(n, payload(""), false);
  ASSERT_FALSE(exit.status.has_value());
  EXPECT_EQ(exit.code, 1);
  EXPECT_THAT(exit.status.error().Message(), HasSubstr("kelpo-build"));
  ASSERT_TRUE(w.build().has_value());
  EXPECT_EQ(w.build()->Name, "/" + n);
  EXPECT_FALSE(w.build()->State.Running);
  w.Remove();
  EXPECT_TRUE(gone(*client_, n));
}

TEST_F(WorkerTest, NotificationBesideTheBuildContainer) {
  KELPO_NEED_DOCKER(host);
  ASSERT_TRUE(connect(host));
  worker w(1min, client_);
  ASSERT_TRUE(w.Build(name(), payload(""), true).status.has_value());
  std::string p = payload("exit=9");  // directives are for builds only
  ASSERT_TRUE(w.Notify(p).has_value());
  ASSERT_TRUE(w.notify().has_value());
  const std::string build_id = w.build()->Id;
  const std::string notify_id = w.notify()->Id;
  auto info = client_->InspectContainer(notify_id);
  ASSERT_TRUE(info.has_value());
  EXPECT_THAT(info->Config.Env, Contains("affinity:container==" + build_id));
  EXPECT_EQ(info->HostConfig.VolumesFrom, std::vector<std::string>{build_id});
  // No bind of its own: the socket and /kelpo both reach it through VolumesFrom.
  EXPECT_TRUE(info->HostConfig.Binds.empty());
  EXPECT_EQ(info->Config.Cmd, (std::vector<std::string>{"--notify", "--", p}));
  // Notify passes an empty name, so the engine picks one.
  EXPECT_THAT(info->Name, ::testing::Not(HasSubstr("kelpo-")));
  // It sees what the build container left in /kelpo, and the Docker socket.
  EXPECT_THAT(output(*client_, notify_id), HasSubstr("notify shared=yes socket=yes"));

  w.Remove();
  EXPECT_TRUE(gone(*client_, notify_id));
  EXPECT_TRUE(gone(*client_, build_id));
  // The worker keeps both records after Remove, so this call sends the kill and remove requests
  // again and ignores the engine's errors.
  w.Remove();  // twice is harmless
}

// An Engine whose containers are created but cannot be inspected.
TEST(WorkerFakeEngineTest, FailedInspectionBeforeTheStart) {
  kelpo::testing::FakeEngine engine([](const kelpo::testing::FakeRequest& r) {
    // Matched by prefix, because the request target also carries the name as a query.
    if (r.method == "POST" && r.target.starts_with("/v1.15/containers/create")) {
      return kelpo::testing::FakeAnswer{201, R"({"Id":"abc123","Warnings":null})"};
    }
    if (r.method == "GET" && r.target == "/v1.15/containers/abc123/json") {
      return kelpo::testing::FakeAnswer{500, "inspection broke", "text/plain"};
    }
    // Answers the stop, kill and remove requests with plain success.
    return kelpo::testing::FakeAnswer{204, ""};
  });
  auto client = pd::Client::New(engine.Host());
  ASSERT_TRUE(client.has_value());
  worker w(1min, *client);
  auto exit = w.Build("kelpo-7", payload(""), false);
  ASSERT_FALSE(exit.status.has_value());
  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(exit.status.error().Message(), "inspection broke");
  // The worker keeps no record of this container, so its Remove could not delete it later; the
  // removal has to happen before Build returns.
  EXPECT_FALSE(w.build().has_value());

  std::vector<std::string> seen;
  for (const auto& r : engine.Requests()) seen.push_back(r.method + " " + r.target);
  // Never started; stopped, killed, and removed, since nothing else would know it.
  EXPECT_THAT(seen, ElementsAre("POST /v1.15/containers/create?name=kelpo-7",
                                "GET /v1.15/containers/abc123/json",
                                "POST /v1.15/containers/abc123/stop?t=5",
                                "POST /v1.15/containers/abc123/kill?signal=9",
                                "DELETE /v1.15/containers/abc123?force=1&v=1"));
}

}  // namespace
}  // namespace kelpo::runner::builtin
