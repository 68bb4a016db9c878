// The embedded runner's own cost per job: wall time of a build of 10 jobs whose containers
// exit at once, divided by 10, beside `docker run --rm` of the same image (the floor). Needs
// a Docker Engine with the test build image: KELPO_TEST_DOCKER (or DOCKER_HOST), as
// scripts/docker-engine up prints it. Prints figures; asserts nothing.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "runner/builtin/runner.h"

namespace builtin = kelpo::runner::builtin;
using Clock = std::chrono::steady_clock;

namespace {

// Reads every log and keeps nothing, as cheaply as a store would take it.
class nullUpdater final : public builtin::Updater {
 public:
  kelpo::Status SetBuild(const std::shared_ptr<kelpo::types::User>&,
                         const std::shared_ptr<kelpo::types::Repo>&,
                         const std::shared_ptr<kelpo::types::Build>&) override {
    return {};
  }
  kelpo::Status SetJob(const std::shared_ptr<kelpo::types::Repo>&,
                       const std::shared_ptr<kelpo::types::Build>&,
                       const std::shared_ptr<kelpo::types::Job>&) override {
    return {};
  }
  kelpo::Status SetLogs(const std::shared_ptr<kelpo::types::Repo>&,
                        const std::shared_ptr<kelpo::types::Build>&,
                        const std::shared_ptr<kelpo::types::Job>&,
                        kelpo::docker::Reader& log) override {
    char buf[4096];
    for (;;) {
      auto n = log.Read(buf);
      if (!n || *n == 0) return {};
    }
  }
};

int64_t next_id = 2'000'000'000;

kelpo::queue::Work tenJobs() {
  kelpo::queue::Work w;
  w.User = std::make_shared<kelpo::types::User>();
  w.Repo = std::make_shared<kelpo::types::Repo>();
  w.Repo->FullName = "bench/app";
  w.Repo->Timeout = 60;
  w.Build = std::make_shared<kelpo::types::Build>();
  w.Build->PullRequest = std::make_shared<kelpo::types::PullRequest>();
  for (int i = 0; i < 10; i++) {
    auto j = std::make_shared<kelpo::types::Job>();
    j->ID = next_id++;
    j->Number = i + 1;
    j->Status = kelpo::types::StatusPending;
    w.Build->Jobs.push_back(j);
  }
  return w;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  const char* host = std::getenv("KELPO_TEST_DOCKER");
  if (!host || !*host) host = std::getenv("DOCKER_HOST");
  if (!host || !*host) {
    std::printf("runner_bench: no Docker Engine (set KELPO_TEST_DOCKER); nothing measured\n");
    return 0;
  }
  next_id += static_cast<int64_t>(getpid()) * 1000;
  builtin::Runner runner(std::make_shared<nullUpdater>(), {.docker_host = host});

  constexpr int kRounds = 3;
  auto warm = tenJobs();
  runner.Run(warm);
  double best = 1e9, total = 0;
  for (int r = 0; r < kRounds; r++) {
    auto w = tenJobs();
    auto t0 = Clock::now();
    auto st = runner.Run(w);
    double s = seconds(Clock::now() - t0);
    if (!st || w.Build->Status != kelpo::types::StatusSuccess) {
      std::printf("runner_bench: the build did not succeed (%s)\n",
                  st ? w.Build->Status.c_str() : st.error().Message().c_str());
      return 0;
    }
    best = std::min(best, s);
    total += s;
  }

  // The floor: the engine's own cost of a container from the command line.
  std::string cmd = "DOCKER_HOST='" + std::string(host) + "' /usr/bin/docker run --rm " +
                    builtin::DefaultAgent + " --build -- '{}' >/dev/null 2>&1";
  std::system(cmd.c_str());
  constexpr int kRuns = 10;
  auto t0 = Clock::now();
  int failed = 0;
  for (int i = 0; i < kRuns; i++) failed += std::system(cmd.c_str()) != 0;
  double docker_run = seconds(Clock::now() - t0) / kRuns;

  double per_job = total / kRounds / 10;
  std::printf("runner_bench: 10-job build (each job exits at once, plus one notification)\n");
  std::printf("  build wall time      mean %.3f s, best %.3f s over %d builds\n", total / kRounds,
              best, kRounds);
  std::printf("  per job              mean %.1f ms, best %.1f ms\n", per_job * 1000, best * 100);
  if (failed) std::printf("  docker run --rm      %d of %d runs failed\n", failed, kRuns);
  std::printf("  docker run --rm      %.1f ms per container (%d runs)\n", docker_run * 1000, kRuns);
  std::printf("  ratio per job / docker run --rm: %.2f (target: within 1.5)\n",
              per_job / docker_run);
  return 0;
}
