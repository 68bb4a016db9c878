/*
 * Checks the Engine client, its error texts, its URL escaping and its log streams. The plain tests
 * need no running Engine, while those on the ClientTest fixture talk to one at the address that
 * KELPO_NEED_DOCKER puts into host. Such a test calls connect first, because create and TearDown
 * work through the client it stores. Containers made through create are remembered, so that
 * TearDown can remove them. The free helpers build container configurations and take apart the
 * multiplexed log stream.
 */
#include "platform/docker/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/docker/errors.h"
#include "test/docker_engine/engine.h"

namespace kelpo::platform {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of Error
// and not in the unnamed one below.
void PrintTo(const Error& e, std::ostream* os) {
  *os << "Error(\"" << e.Message() << "\", kind " << int(e.Kind()) << ")";
}
}  // namespace kelpo::platform

namespace kelpo::platform::docker {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string uniqueName(const char* what) {
  return std::string("kelpo-client-") + what + "-" + std::to_string(kelpo::testing::UniqueJobID());
}

// A container of the test image with the given directives on its command line.
ContainerConfig testConfig(std::vector<std::string> args) {
  ContainerConfig c;
  c.Image = kelpo::testing::TestImage;
  c.Entrypoint = {"/bin/kelpo-build"};
  c.Cmd = std::move(args);
  // The directives end at "--", and "{}" follows as the one argument after it: {"--exit=3"}
  // becomes {"--exit=3", "--", "{}"}.
  c.Cmd.push_back("--");
  c.Cmd.push_back("{}");
  return c;
}

// Every byte of a stream until its end.
Result<std::string> readAll(Stream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// The payloads of a multiplexed stream as (stream byte, text) pairs.
std::vector<std::pair<int, std::string>> frames(const std::string& raw) {
  std::vector<std::pair<int, std::string>> out;
  std::size_t i = 0;
  // Each frame is an 8-byte header and its payload: byte 0 names the stream (1 output, 2 error),
  // bytes 4 to 7 hold the length, high byte first. For "one\n" the header is 1 0 0 0 0 0 0 4, and
  // i moves on by 12. Fewer than 8 bytes at the end are ignored.
  while (i + 8 <= raw.size()) {
    uint32_t len = (uint8_t(raw[i + 4]) << 24) | (uint8_t(raw[i + 5]) << 16) |
                   (uint8_t(raw[i + 6]) << 8) | uint8_t(raw[i + 7]);
    out.emplace_back(raw[i], raw.substr(i + 8, len));
    i += 8 + len;
  }
  return out;
}

// Drops the stream bytes, so that a comparison does not depend on how the output was split into
// frames.
std::string joined(const std::vector<std::pair<int, std::string>>& fs) {
  std::string out;
  for (const auto& f : fs) out += f.second;
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // client_ is still null when a test ended before connect.
    if (!client_) return;
    // Forced, because a test may leave its container running. The result is ignored, because a
    // test may also have removed the container itself.
    for (const auto& id : made_) client_->RemoveContainer(id, true, true);
  }

  // Connects to the test engine; false (after skipping or failing) when there is none.
  std::shared_ptr<Client> connect(const std::string& host) {
    auto c = Client::New(host);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    // A failure leaves client_ null; the caller's ASSERT_TRUE around connect then ends the test
    // before the client is used.
    client_ = c.value_or(nullptr);
    return client_;
  }

  // Needs a connected client. A failed creation is reported here and gives "", so callers check
  // for an empty identifier before going on.
  std::string create(const ContainerConfig& config, const std::string& name) {
    auto id = client_->CreateContainer(config, name);
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    if (!id) return "";
    made_.push_back(*id);
    return *id;
  }

  std::shared_ptr<Client> client_;
  std::vector<std::string> made_;
};

TEST(ClientNew, AcceptsUnixAndTcpAddresses) {
  struct Case {
    std::string host;
    std::string base;  // empty: an error
  } cases[] = {
      {"unix:///var/run/docker.sock", "http://docker"},
      {"tcp://127.0.0.1:2375", "http://127.0.0.1:2375"},
      {"tcp://127.0.0.1:2375/", "http://127.0.0.1:2375"},
      {"http://localhost:2375", "http://localhost:2375"},
      {"unix://", ""},
      {"tcp://", ""},
      {"ftp://host", ""},
      {"/var/run/docker.sock", ""},
  };
  for (const auto& c : cases) {
    auto client = Client::New(c.host);
    if (c.base.empty()) {
      EXPECT_FALSE(client.has_value()) << c.host;
    } else {
      ASSERT_TRUE(client.has_value()) << c.host;
      EXPECT_EQ((*client)->BaseURL(), c.base) << c.host;
    }
  }
}

// New succeeds although the socket does not exist; the first request is what fails. Its error must
// not be NotFound, or a caller would take an unreachable Engine for a missing container.
TEST(ClientNew, UnreachableEngineIsAnError) {
  auto client = Client::New("unix:///nonexistent/kelpo-docker.sock");
  ASSERT_TRUE(client.has_value());
  auto info = (*client)->InspectContainer("x");
  ASSERT_FALSE(info.has_value());
  EXPECT_FALSE(info.error().Is(ErrorKind::NotFound));
}

TEST(EngineErrorTest, CarriesTheEngineMessage) {
  EXPECT_EQ(EngineError(404, "Not Found", "No such container: x\n"),
            Error("No such container: x", ErrorKind::NotFound));
  EXPECT_EQ(EngineError(500, "", "{\"message\":\"boom\"}"), Error("boom"));
  EXPECT_EQ(EngineError(409, "Conflict", ""), Error("Docker Engine answered 409 Conflict"));
}

TEST(EscapeTest, EncodesReservedBytes) {
  // The slash is encoded too, so a whole image reference stays one path segment or query value.
  EXPECT_EQ(Escape("kelpo/kelpo-build:latest"), "kelpo%2Fkelpo-build%3Alatest");
  EXPECT_EQ(Escape("a b&c=d"), "a%20b%26c%3Dd");
  EXPECT_EQ(Escape("kelpo-42"), "kelpo-42");
}

TEST_F(ClientTest, CreateInspectStartAndLogs) {
  KELPO_NEED_DOCKER(host);
  ASSERT_TRUE(connect(host));
  // The pauses keep the writes to the two outputs apart in time; without them the order in which
  // the Engine picks them up would not be certain, and the frame comparison below relies on it.
  auto config = testConfig({"--build", "--out=one", "--pause=0.2", "--stderr=two", "--pause=0.2",
                            "--out=three", "--exit=3"});
  config.Volumes = {"/kelpo"};
  config.Env = {"A=1"};
  config.HostConfig.Binds = {"/tmp:/host-tmp"};
  std::string name = uniqueName("run");
  std::string id = create(config, name);
  ASSERT_FALSE(id.empty());

  // Looks the container up by name and expects its identifier back, as the Engine accepts either
  // in the path.
  auto info = client_->InspectContainer(name);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Id, id);
  EXPECT_EQ(info->Name, "/" + name);
  EXPECT_FALSE(info->State.Running);
  EXPECT_EQ(info->Config.Image, kelpo::testing::TestImage);
  EXPECT_EQ(info->Config.Entrypoint, config.Entrypoint);
  EXPECT_EQ(info->Config.Cmd, config.Cmd);
  // Only containment is checked, since the Engine may add variables of its own or of the image.
  EXPECT_THAT(info->Config.Env, ::testing::Contains("A=1"));
  EXPECT_EQ(info->HostConfig.Binds, config.HostConfig.Binds);
  EXPECT_FALSE(info->HostConfig.Privileged);

  ASSERT_TRUE(client_->StartContainer(id, config.HostConfig).has_value());
  auto follow = client_->ContainerLogs(id, {.Follow = true, .Stdout = true, .Stderr = true});
  ASSERT_TRUE(follow.has_value()) << follow.error().Message();
  // Returns only when the followed stream ends, which is when the container ends, so the
  // inspection below can expect the exit code without polling.
  auto live = readAll(**follow);
  ASSERT_TRUE(live.has_value()) << live.error().Message();

  auto done = client_->InspectContainer(id);
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->State.Running);
  EXPECT_EQ(done->State.ExitCode, 3);
  EXPECT_EQ(done->Volumes.count("/kelpo"), 1u);

  // The stream keeps the order in which the container wrote to its two outputs.
  auto fs = frames(*live);
  // Compares the last four frames only; whatever the container printed before them is left out.
  std::vector<std::pair<int, std::string>> tail(fs.end() - 4, fs.end());
  EXPECT_EQ(tail,
            (std::vector<std::pair<int, std::string>>{
                {1, "one\n"}, {2, "two\n"}, {1, "three\n"}, {1, "kelpo-build: exiting with 3\n"}}));

  // A finished container's logs without follow: the same output; one stream alone filters.
  auto again = client_->ContainerLogs(id, {.Stdout = true, .Stderr = true});
  ASSERT_TRUE(again.has_value());
  // The fallback "?" makes a failed read differ from the followed output.
  EXPECT_EQ(readAll(**again).value_or("?"), *live);
  auto errs = client_->ContainerLogs(id, {.Stderr = true});
  ASSERT_TRUE(errs.has_value());
  EXPECT_EQ(joined(frames(readAll(**errs).value_or(""))), "two\n");
}

TEST_F(ClientTest, EngineFailuresCarryItsMessage) {
  KELPO_NEED_DOCKER(host);
  ASSERT_TRUE(connect(host));
  std::string name = uniqueName("dup");
  ASSERT_FALSE(create(testConfig({}), name).empty());

  // Calls the client directly, because create would report the expected failure as a test failure.
  auto dup = client_->CreateContainer(testConfig({}), name);
  ASSERT_FALSE(dup.has_value());
  EXPECT_THAT(dup.error().Message(), HasSubstr("is already in use"));
  EXPECT_FALSE(dup.error().Is(ErrorKind::NotFound));

  auto config = testConfig({});
  config.Image = "kelpo/no-such-image:latest";
  auto missing = client_->CreateContainer(config, "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            Error("No such image: kelpo/no-such-image:latest", ErrorKind::NotFound));

  std::string gone = uniqueName("gone");
  // All four requests are sent while the list is built, before the first check runs. No container
  // has this name, so each must fail in the same way.
  for (auto st : {client_->StartContainer(gone, {}), client_->StopContainer(gone, 5),
                  client_->KillContainer(gone, "9"), client_->RemoveContainer(gone, true, true)}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Message(), HasSubstr("No such container: " + gone));
    EXPECT_TRUE(st.error().Is(ErrorKind::NotFound));
  }
  auto info = client_->InspectContainer(gone);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), Error("No such container: " + gone, ErrorKind::NotFound));
  auto logs = client_->ContainerLogs(gone, {.Follow = true, .Stdout = true, .Stderr = true});
  ASSERT_FALSE(logs.has_value());
  EXPECT_EQ(logs.error(), Error("No such container: " + gone, ErrorKind::NotFound));

  // A container whose entry point does not exist is created but refuses to start.
  auto broken = testConfig({});
  broken.Image = kelpo::testing::BrokenImage;
  std::string id = create(broken, "");
  ASSERT_FALSE(id.empty());
  auto start = client_->StartContainer(id, {});
  ASSERT_FALSE(start.has_value());
  EXPECT_THAT(start.error().Message(), HasSubstr("kelpo-build"));
}

TEST_F(ClientTest, PullReadsTheProgressToTheEnd) {
  KELPO_NEED_DOCKER(host);
  ASSERT_TRUE(connect(host));
  // A tag that only the mirror has: creation fails until it is pulled.
  auto config = testConfig({});
  config.Image = kelpo::testing::MirrorOnlyImage(1);
  // An earlier run may have left the image on the Engine, and then the creation below would
  // succeed without a pull.
  kelpo::testing::RemoveImage(host, config.Image);
  auto before = client_->CreateContainer(config, "");
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(before.error().Is(ErrorKind::NotFound));
  ASSERT_TRUE(client_->PullImage(config.Image).has_value());
  std::string id = create(config, "");
  EXPECT_FALSE(id.empty());

  // The pull has to fail whether the Engine reports the trouble by its status or inside the
  // progress of an answer that began as a success.
  auto missing = client_->PullImage("127.0.0.1:9/kelpo/nothing:latest");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().Message().empty());
}

TEST_F(ClientTest, StopKillAndRemove) {
  KELPO_NEED_DOCKER(host);
  ASSERT_TRUE(connect(host));
  auto config = testConfig({"--sleep=60", "--ignore-term"});
  config.Volumes = {"/kelpo"};
  std::string stubborn = create(config, "");
  std::string polite = create(testConfig({"--sleep=60"}), "");
  std::string killed = create(testConfig({"--sleep=60"}), "");
  for (const auto& id : {stubborn, polite, killed}) {
    ASSERT_TRUE(client_->StartContainer(id, {}).has_value());
  }

  // A container that ignores the stop signal is killed when the grace period ends.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_->StopContainer(stubborn, 1).has_value());
  // Slightly less than the grace period of one second, to leave room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  // An exit code of 128 plus the signal number marks an end by signal: 128 + 9 = 137 for the kill.
  EXPECT_EQ(client_->InspectContainer(stubborn)->State.ExitCode, 137);
  // One that obeys it ends with the signal's code; stopping it again is no failure.
  ASSERT_TRUE(client_->StopContainer(polite, 30).has_value());
  // 128 + 15 = 143 shows that the stop signal ended it; had the 30 seconds run out, the kill would
  // have left 137.
  EXPECT_EQ(client_->InspectContainer(polite)->State.ExitCode, 143);
  EXPECT_TRUE(client_->StopContainer(polite, 5).has_value());

  ASSERT_TRUE(client_->KillContainer(killed, "9").has_value());
  // The kill request may be answered before the Engine has recorded the end, so this polls up to
  // 50 times, 100 ms apart.
  for (int i = 0; i < 50 && client_->InspectContainer(killed)->State.Running; i++) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(client_->InspectContainer(killed)->State.ExitCode, 137);

  ASSERT_TRUE(client_->RemoveContainer(stubborn, true, true).has_value());
  auto info = client_->InspectContainer(stubborn);
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().Is(ErrorKind::NotFound));
}

TEST_F(ClientTest, FollowedLogsCloseFromAnotherThread) {
  KELPO_NEED_DOCKER(host);
  ASSERT_TRUE(connect(host));
  std::string id = create(testConfig({"--sleep=60"}), "");
  ASSERT_TRUE(client_->StartContainer(id, {}).has_value());
  auto logs = client_->ContainerLogs(id, {.Follow = true, .Stdout = true, .Stderr = true});
  ASSERT_TRUE(logs.has_value());
  char buf[64];
  // Makes sure that the stream is already delivering before it is closed.
  auto first = (*logs)->Read(buf, sizeof buf);  // the container is writing
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(*first, 0u);

  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    (*logs)->Close();
  });
  auto t0 = std::chrono::steady_clock::now();
  std::size_t total = 0;
  for (;;) {
    // The container sleeps for 60 seconds, so a 0 within the 5 seconds checked below comes from
    // Close and not from the end of the output.
    auto n = (*logs)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    total += *n;
  }
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Closing the stream drops only the log connection; the container goes on.
  EXPECT_TRUE(client_->InspectContainer(id)->State.Running);
  logs->reset();  // destroying a closed stream does not wait for the container
}

}  // namespace
}  // namespace kelpo::platform::docker
