/*
 * Walks the store's unfinished builds, stores each as killed along with its open jobs, then, given
 * a runner, removes the containers of its jobs. Storing comes first for each build, so an engine
 * failure cannot hold back the killed states. A store error ends the walk at once, and builds
 * settled before it stay killed.
 */
#include "runner/builtin/leftovers.h"

#include <ctime>

#include "platform/log/log.h"

namespace kelpo::runner::builtin {

namespace log = platform::log;

namespace {
bool unfinished(const std::string& status) {
  return status == types::StatusPending || status == types::StatusRunning;
}
}  // namespace

Result<Leftovers> KillLeftovers(store::Store& store, Runner* runner) {
  Leftovers left;
  auto builds = store.BuildListUnfinished();
  if (!builds) return Fail(builds.error());
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  bool engine_failed = false;
  for (const auto& build : *builds) {
    if (!build) continue;
    auto jobs = store.JobList(build);
    if (!jobs) return Fail(jobs.error());
    // The jobs are attached because the one SetBuild below has to store their new states too.
    build->Jobs = *jobs;
    build->Status = types::StatusKilled;
    build->Finished = now;
    if (build->Started == 0) build->Started = now;
    for (auto& job : build->Jobs) {
      if (!job || !unfinished(job->Status)) continue;
      job->Status = types::StatusKilled;
      if (job->Started == 0) job->Started = now;
      job->Finished = now;
    }
    if (auto st = store.SetBuild(build); !st) return Fail(st.error());
    ++left.builds;
    if (!runner) continue;
    // Finished jobs of the build keep their containers until the run's end too.
    for (const auto& job : build->Jobs) {
      // One engine failure holds for later builds as well: they are still stored as killed, but
      // their containers stay.
      if (!job || engine_failed) continue;
      auto removed = runner->RemoveContainer(*job);
      if (!removed) {
        log::Error("cannot remove the container {} left by an earlier run: {}", cname(*job),
                   removed.error().Message());
        engine_failed = true;  // the rest would fail alike
        continue;
      }
      if (*removed) ++left.containers;
    }
  }
  return left;
}

}  // namespace kelpo::runner::builtin
