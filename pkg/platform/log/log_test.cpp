/*
 * Checks the process-wide logger from call to output: whole lines in order from several threads,
 * prompt writing without a flush, writing at exit, and delivery to a caller's sink. The standard
 * output tests point descriptor 1 at a temporary file and read it back. The chosen sink is process
 * state, so each test picks one with SetSink before it logs.
 */
#include "platform/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelpo::platform::log {
namespace {

// Standard output goes to a file while a test runs.
class StdoutToFile {
 public:
  StdoutToFile() {
    char name[] = "/tmp/kelpo-log-XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    // Text still in stdio's buffer belongs to the old destination, so it goes out before
    // descriptor 1 changes.
    std::fflush(stdout);
    saved_ = dup(1);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutToFile() {
    Restore();
    unlink(path_.c_str());
  }
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

const std::regex kLine(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d (info|warning|error) (.*)$)");

TEST(Log, LinesFromManyThreadsAreAllWrittenWholeAndInOrder) {
  SetSink(nullptr);
  StdoutToFile out;
  constexpr int kThreads = 8, kEach = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 1000 == 999) {
          Error("thread {} line {}", t, i);
        } else {
          Info("thread {} line {} {}", t, i, std::string(static_cast<size_t>(i % 200), 'x'));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Flush comes before Restore: lines still buffered would otherwise be written to the restored
  // descriptor.
  Flush();
  out.Restore();

  std::map<int, int> next;
  int lines = 0;
  for (const auto& line : out.Lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(m[2].str().c_str(), "thread %d line %d", &t, &i), 2) << line;
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    EXPECT_EQ(m[1].str(), i % 1000 == 999 ? "error" : "info");
    next[t] = i + 1;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kEach);
}

TEST(Log, ALineIsWrittenSoonWithoutAFlush) {
  SetSink(nullptr);
  StdoutToFile out;
  Info("soon");
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& line : out.Lines()) seen = seen || line.ends_with(" info soon");
  }
  EXPECT_TRUE(seen) << "not written within 2 s";
}

TEST(Log, AnExitingProcessWritesEveryLine) {
  char name[] = "/tmp/kelpo-log-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    // fork carries over just the calling thread, so a sink made by an earlier test has no writer
    // here and the exit handler writes the lines. At about 42 bytes each they stay well under
    // kMaxPending, where log() would wait.
    SetSink(nullptr);
    for (int i = 0; i < 20000; ++i) Info("line {}", i);
    std::exit(0);
  }
  close(fd);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  std::ifstream in(name);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(line.ends_with(" info line " + std::to_string(count))) << line;
    ++count;
  }
  unlink(name);
  EXPECT_EQ(count, 20000);
}

TEST(Log, ACallersSinkSeesEachLineAtOnce) {
  std::ostringstream text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
  SetSink(sink);
  Warning("careful {}", 1);
  EXPECT_NE(text.str().find(" warning careful 1"), std::string::npos) << text.str();
  // text dies with this test while the replaced logger and its sink live on, so later lines must
  // go elsewhere first.
  SetSink(nullptr);
}

}  // namespace
}  // namespace kelpo::platform::log
