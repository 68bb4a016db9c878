#include "server/builds.h"

#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/encoding/text.h"
#include "queue/queue.h"
#include "remote/remote.h"
#include "runner/runner.h"
#include "server/context.h"
#include "store/store.h"
#include "types/json.h"
#include "yaml/inject/inject.h"

namespace kelpo::server {

namespace {

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool unfinished(const std::string& status) {
  return status == types::StatusPending || status == types::StatusRunning;
}

// A switch is on only for a true spelling; anything else (a false one or none) is off.
bool parseSwitch(std::string_view text) {
  return platform::encoding::ParseBool(text).value_or(false);
}

// The build named by the path, with its jobs: nullptr once the request has been answered
// (400 for a number that does not parse, 404 when there is no such build, 500 when the
// datastore fails).
std::shared_ptr<types::Build> loadBuild(http::Context& c, store::Store& db,
                                        const std::shared_ptr<types::Repo>& repo) {
  const auto number = ParseNumber(c.Param("number"));
  if (!number) {
    c.AbortWithError(400, Error("build number is not a decimal integer"));
    return nullptr;
  }
  auto build = db.BuildNumber(repo, *number);
  if (!build) {
    AbortLookup(c, 404, build.error());
    return nullptr;
  }
  auto jobs = db.JobList(*build);
  if (!jobs) {
    c.AbortWithError(500, jobs.error());  // a list read fails only with the database
    return nullptr;
  }
  (*build)->Jobs = std::move(*jobs);
  return *build;
}

}  // namespace

void GetCommits(http::Context& c) {
  auto repo = RequireRepo(c);
  auto builds = ToDatastore(c)->BuildList(repo, BuildListLimit, 0);
  if (!builds) {
    c.AbortWithError(500, builds.error());  // no builds is an empty list, not an error
    return;
  }
  AnswerJSONOrNull(c, 200, *builds);
}

void GetCommit(http::Context& c) {
  auto repo = RequireRepo(c);
  auto build = loadBuild(c, *ToDatastore(c), repo);
  if (!build) return;
  AnswerJSON(c, 200, *build);
}

void GetLogs(http::Context& c) {
  auto repo = RequireRepo(c);
  const int64_t build = ParseNumberOrZero(c.Param("number"));
  const int64_t job = ParseNumberOrZero(c.Param("task"));
  // No route carries "full" today, so every answer is capped.
  const bool full = parseSwitch(c.Param("full"));

  auto reader = ToDatastore(c)->GetBlobReader(store::LogPath(repo->FullName, build, job));
  if (!reader) {
    c.AbortWithError(500, reader.error());  // a log never stored reads as empty, no error
    return;
  }
  auto& log = **reader;
  c.SetStatus(200);
  std::array<char, 64 * 1024> buf;
  std::size_t left = LogAnswerLimit;
  while (full || left > 0) {
    const std::size_t want = full ? buf.size() : std::min(buf.size(), left);
    auto n = log.Read(std::span<char>(buf.data(), want));
    if (!n || *n == 0) break;
    // A client that went away is no failure of the answer.
    if (!c.Write(std::string_view(buf.data(), *n))) break;
    if (!full) left -= *n;
  }
  log.Close();
}

void RunBuild(http::Context& c) {
  auto repo = RequireRepo(c);
  auto db = ToDatastore(c);
  // The build's work carries the repository's keys.
  if (auto st = db->OpenKeys(repo); !st) {
    c.AbortWithError(500, st.error());
    return;
  }
  auto build = loadBuild(c, *db, repo);
  if (!build) return;

  auto user = db->User(repo->UserID);
  if (!user) {
    AbortLookup(c, 404, user.error());
    return;
  }
  auto owner = *user;

  if (unfinished(build->Status)) {
    c.AbortWithStatus(409);
    return;
  }

  build->Status = types::StatusPending;
  build->Started = 0;
  build->Finished = 0;
  for (auto& job : build->Jobs) {
    job->Status = types::StatusPending;
    job->ExitCode = 0;
    job->Started = 0;
    job->Finished = 0;
  }
  if (auto st = db->SetBuild(build); !st) {
    c.AbortWithError(500, st.error());
    return;
  }

  auto remote = ToRemote(c);
  if (!remote) http::Panic("context value \"remote\" does not exist");
  auto netrc = remote->Netrc(*owner);
  if (!netrc) {
    c.AbortWithError(500, netrc.error());
    return;
  }
  // The configuration of the build's commit as it stands now; the stored jobs run again with
  // their environments whatever matrix it declares today.
  auto yaml = remote->Script(*owner, *repo, *build);
  if (!yaml) {
    c.AbortWithError(404, yaml.error());
    return;
  }
  std::string text = std::move(*yaml);
  if (repo->Params && !repo->Params->empty()) text = yaml::inject::InjectSafe(text, repo->Params);

  // The answer is the reset build as it is now, before the runner starts changing it.
  AnswerJSON(c, 202, *build);

  auto work = NewWork(owner, repo, build, *netrc, std::move(text), ToSettings(c).get());
  if (auto q = ToQueue(c)) (void)q->Publish(std::move(work));
}

void KillBuild(http::Context& c) {
  auto repo = RequireRepo(c);
  auto db = ToDatastore(c);
  auto build = loadBuild(c, *db, repo);
  if (!build) return;

  if (!unfinished(build->Status)) {
    c.AbortWithStatus(409);
    return;
  }

  // A work still waiting never runs; one already taken is not among the items.
  if (auto q = ToQueue(c)) {
    for (const auto& work : q->Items()) {
      if (!work || !work->Repo || !work->Build) continue;
      if (work->Repo->FullName == repo->FullName && work->Build->Number == build->Number) {
        (void)q->Remove(work);
        break;
      }
    }
  }

  build->Status = types::StatusKilled;
  build->Finished = nowSeconds();
  if (build->Started == 0) build->Started = build->Finished;
  for (auto& job : build->Jobs) {
    if (!unfinished(job->Status)) continue;
    job->Status = types::StatusKilled;
    job->Started = build->Started;
    job->Finished = build->Finished;
  }
  if (auto st = db->SetBuild(build); !st) {
    c.AbortWithError(500, st.error());
    return;
  }

  if (auto runner = ToRunner(c)) {
    for (const auto& job : build->Jobs) (void)runner->Cancel(*job);
  }
  AnswerJSON(c, 200, *build);
}

}  // namespace kelpo::server
