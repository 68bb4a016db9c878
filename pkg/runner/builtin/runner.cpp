#include "runner/builtin/runner.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <set>
#include <thread>

#include "docker/stdcopy.h"
#include "platform/log/log.h"
#include "runner/builtin/work.h"
#include "runner/builtin/worker.h"

namespace kelpo::runner::builtin {

namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLaunchError = "001 Error launching build";
constexpr const char* kLogError = "002 Error launching build";
// Grace period of a cancelled job's container.
constexpr int kCancelGrace = 30;
// How often Logs looks for a running job's container that is not there yet.
constexpr auto kContainerPoll = 100ms;
// Repository time limits beyond ten years are as good as none (and keep the arithmetic sane).
constexpr int64_t kMaxTimeout = 10LL * 366 * 24 * 60;

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// The client's output stream as the reader the HTTP side expects.
class streamReader final : public docker::ReadCloser {
 public:
  explicit streamReader(std::unique_ptr<platform::docker::Stream> s) : s_(std::move(s)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    return s_->Read(buf.data(), buf.size());
  }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<platform::docker::Stream> s_;
};

}  // namespace

struct Runner::runState {
  std::set<int64_t> job_ids;  // the jobs of the build being run
  // Set by Cancel of one of those jobs (the kill handler cancels every job of a build it has
  // stored as killed), with the kill's finish time. Guarded by Runner::mu_.
  bool killed = false;
  int64_t killed_at = 0;
  std::vector<std::unique_ptr<worker>> workers;  // in job order
};

std::string cname(const types::Job& job) { return "kelpo-" + std::to_string(job.ID); }

bool Runner::killed(const runState& state) {
  std::lock_guard lock(mu_);
  return state.killed;
}

namespace {

// The states a kill stores: the build "killed" with the kill's finish time, and every job
// still pending or running "killed" with the build's times (exit codes kept).
void applyKill(types::Build& build, int64_t killed_at) {
  build.Status = types::StatusKilled;
  build.Finished = killed_at;
  if (build.Started == 0) build.Started = build.Finished;
  for (auto& job : build.Jobs) {
    if (!job) continue;
    if (job->Status == types::StatusPending || job->Status == types::StatusRunning) {
      job->Status = types::StatusKilled;
      job->Started = build.Started;
      job->Finished = build.Finished;
    }
  }
}

}  // namespace

Status Runner::Run(const queue::Work& work) {
  if (!work.Repo || !work.Build) return Fail("the work carries no repository or build");
  auto state = std::make_shared<runState>();
  {
    std::lock_guard lock(mu_);
    current_ = state;
  }
  Status result;
  try {
    result = run(work, *state);
  } catch (const std::exception& e) {
    log::Error("build runner: unexpected failure: {}", e.what());
    result = {};
  } catch (...) {
    log::Error("build runner: unexpected failure");
    result = {};
  }
  try {
    cleanupRun(work, *state);
  } catch (...) {
    log::Error("build runner: unexpected failure in the clean-up");
  }
  std::lock_guard lock(mu_);
  if (current_ == state) current_.reset();
  return result;
}

// The road of one build: mark it running, run its jobs one after the other, store its end,
// then notify. A kill seen between the steps ends the road with the kill's states.
Status Runner::run(const queue::Work& work, runState& state) {
  const auto user = work.User ? work.User : std::make_shared<types::User>();
  if (auto st = startBuild(user, work, state); !st) return st;

  auto client = platform::docker::Client::New(options_.docker_host);
  if (!client) return Fail(client.error());

  std::shared_ptr<types::Job> first_job;
  for (const auto jobs = work.Build->Jobs; const auto& job : jobs) {
    if (!job) continue;
    if (killed(state)) return storeKill(user, work, state);
    if (!first_job) first_job = job;
    auto was_killed = runJob(work, state, *client, job);
    if (!was_killed) return Fail(was_killed.error());
    if (*was_killed) return storeKill(user, work, state);
  }

  if (killed(state)) return storeKill(user, work, state);
  if (auto st = finishBuild(user, work); !st) return st;
  return notifyBuild(work, state, first_job);
}

Status Runner::startBuild(const std::shared_ptr<types::User>& user, const queue::Work& work,
                          runState& state) {
  types::Build& build = *work.Build;
  build.Started = now();
  build.Status = types::StatusRunning;
  if (auto st = updater_->SetBuild(user, work.Repo, work.Build); !st) return st;
  std::lock_guard lock(mu_);
  for (const auto& job : build.Jobs) {
    if (job) state.job_ids.insert(job->ID);
  }
  return {};
}

// A kill of this build: store the killed states once more, now that this run will write no
// other, so that they stand whatever the run wrote in between.
Status Runner::storeKill(const std::shared_ptr<types::User>& user, const queue::Work& work,
                         runState& state) {
  int64_t killed_at;
  {
    std::lock_guard lock(mu_);
    killed_at = state.killed_at;
  }
  applyKill(*work.Build, killed_at);
  return updater_->SetBuild(user, work.Repo, work.Build);
}

namespace {

// A finished job's state from its container's outcome.
void settleJob(types::Job& job, const exitResult& exit) {
  if (!exit.status) {
    job.Status = exit.status.error() == ErrTimeout ? types::StatusKilled : types::StatusError;
  } else if (exit.code != 0) {
    job.Status = types::StatusFailure;
    job.ExitCode = exit.code;
  } else {
    job.Status = types::StatusSuccess;
  }
}

// The job's log: the container's output, demultiplexed. When the container never ran, or ran
// but its output cannot be read, the log says why, and the build goes on.
std::string collectLog(worker& w, const exitResult& exit) {
  docker::StringWriter buf;
  if (auto logs = w.Logs(); !logs) {
    std::string text = !exit.status ? std::string(kLaunchError) + exit.status.error().Message()
                                    : std::string(kLogError) + logs.error().Message();
    buf.Write(text);
  } else {
    streamReader reader(std::move(*logs));
    docker::StdCopy(buf, buf, reader);  // whatever it could read is the log
    reader.Close();
  }
  return buf.Take();
}

}  // namespace

// One job: running, its container, its log, its end. True when the build was killed on the way
// (the job's states are then the kill's).
Result<bool> Runner::runJob(const queue::Work& work, runState& state,
                            const std::shared_ptr<platform::docker::Client>& client,
                            const std::shared_ptr<types::Job>& job) {
  const auto& repo = work.Repo;
  const auto& build = work.Build;
  const bool pull_request = build->PullRequest && build->PullRequest->Number != 0;
  const auto timeout = std::clamp<int64_t>(repo->Timeout, 0, kMaxTimeout) * options_.timeout_unit;

  job->Status = types::StatusRunning;
  job->Started = now();
  if (auto st = updater_->SetJob(repo, build, job); !st) return Fail(st.error());

  auto payload = encode(makeWork(work, job));
  if (!payload) return Fail(payload.error());
  // A kill that came while this job was being written found no container to stop.
  if (killed(state)) return true;

  state.workers.push_back(std::make_unique<worker>(timeout, client, options_.image));
  worker& w = *state.workers.back();
  auto exit = w.Build(cname(*job), *payload, pull_request);
  const bool was_killed = killed(state);
  if (!was_killed) settleJob(*job, exit);

  docker::StringReader log_reader(collectLog(w, exit));
  if (auto st = updater_->SetLogs(repo, build, job, log_reader); !st) return Fail(st.error());
  if (was_killed) return true;

  job->Finished = now();
  if (auto st = updater_->SetJob(repo, build, job); !st) return Fail(st.error());
  return false;
}

// The build's end: "success" when every job succeeded, else the state of the first job that
// did not.
Status Runner::finishBuild(const std::shared_ptr<types::User>& user, const queue::Work& work) {
  types::Build& build = *work.Build;
  build.Status = types::StatusSuccess;
  for (const auto& job : build.Jobs) {
    if (job && job->Status != types::StatusSuccess) {
      build.Status = job->Status;
      break;
    }
  }
  build.Finished = now();
  return updater_->SetBuild(user, work.Repo, work.Build);
}

// The notification container runs beside the first job's container, with the first job's
// work.
Status Runner::notifyBuild(const queue::Work& work, runState& state,
                           const std::shared_ptr<types::Job>& first_job) {
  if (!first_job || state.workers.empty()) return {};
  auto payload = encode(makeWork(work, first_job));
  if (!payload) return Fail(payload.error());
  state.workers.front()->Notify(*payload);
  return {};
}

void Runner::cleanupRun(const queue::Work& work, runState& state) {
  for (auto& w : state.workers) w->Remove();
  if (!work.Build) return;
  types::Build& build = *work.Build;
  if (build.Status != types::StatusRunning) return;

  const auto user = work.User ? work.User : std::make_shared<types::User>();
  int64_t killed_at = 0;
  bool was_killed;
  {
    std::lock_guard lock(mu_);
    was_killed = state.killed;
    killed_at = state.killed_at;
  }
  if (was_killed) {
    // The run ended early on a failure while the build was being killed: the kill stands.
    applyKill(build, killed_at);
    updater_->SetBuild(user, work.Repo, work.Build);
    return;
  }

  const int64_t t = now();
  for (auto& job : build.Jobs) {
    if (!job) continue;
    if (job->Status == types::StatusRunning) {
      job->Status = types::StatusError;
      job->Finished = t;
      job->ExitCode = 255;
    } else if (job->Status == types::StatusPending) {
      job->Status = types::StatusError;
      job->Started = t;
      job->Finished = t;
      job->ExitCode = 255;
    }
    updater_->SetJob(work.Repo, work.Build, job);
  }
  if (build.Started == 0) build.Started = t;
  build.Status = types::StatusError;
  build.Finished = t;
  updater_->SetBuild(user, work.Repo, work.Build);
}

Status Runner::Cancel(const types::Job& job) {
  {
    std::lock_guard lock(mu_);
    if (current_ && current_->job_ids.count(job.ID)) {
      if (!current_->killed) current_->killed_at = now();
      current_->killed = true;
      // The kill handler hands over its own copies of the jobs; those it killed carry the
      // kill's finish time.
      if (job.Status == types::StatusKilled && job.Finished != 0) {
        current_->killed_at = job.Finished;
      }
    }
  }
  auto client = platform::docker::Client::New(options_.docker_host);
  if (!client) return Fail(client.error());
  return (*client)->StopContainer(cname(job), kCancelGrace);
}

Result<std::unique_ptr<docker::ReadCloser>> Runner::Logs(const types::Job& job) {
  auto client = platform::docker::Client::New(options_.docker_host);
  if (!client) return Fail(client.error());
  auto info = (*client)->InspectContainer(cname(job));
  if (!info && info.error().Is(ErrorKind::NotFound) && job.Status == types::StatusRunning) {
    // Not created yet: the run reports the job running first. A job of a finished build has
    // no container any more, and it is not waited for.
    const auto until = std::chrono::steady_clock::now() + options_.container_wait;
    while (!info && info.error().Is(ErrorKind::NotFound) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kContainerPoll);
      info = (*client)->InspectContainer(cname(job));
    }
  }
  if (!info) return Fail(info.error());
  for (int i = 0; i < 6 && !info->State.Running; i++) {
    std::this_thread::sleep_for(1s);
    std::string id = info->Id;
    info = (*client)->InspectContainer(id);
    if (!info) return Fail(info.error());
  }
  if (!info->State.Running) return Fail(platform::docker::ErrNotFound);
  auto stream = (*client)->ContainerLogs(info->Id, logOptsTail);
  if (!stream) return Fail(stream.error());
  return std::make_unique<streamReader>(std::move(*stream));
}

Result<bool> Runner::RemoveContainer(const types::Job& job) {
  auto client = platform::docker::Client::New(options_.docker_host);
  if (!client) return Fail(client.error());
  auto info = (*client)->InspectContainer(cname(job));
  if (!info) {
    if (info.error().Is(ErrorKind::NotFound)) return false;
    return Fail(info.error());
  }
  (void)(*client)->KillContainer(info->Id, "9");  // one that has ended already cannot be
  if (auto st = (*client)->RemoveContainer(info->Id, true, true); !st) {
    if (st.error().Is(ErrorKind::NotFound)) return false;
    return Fail(st.error());
  }
  return true;
}

void Runner::Poll(queue::Queue& queue, queue::CloseNotifier* stop) {
  for (;;) {
    queue::WorkPtr work = stop ? queue.PullClose(*stop) : queue.Pull();
    if (!work) {
      if (stop) return;
      continue;
    }
    queue.Ack(work);
    if (auto st = Run(*work); !st) log::Error("{}", st.error().Message());
  }
}

Status Runner::SetBuild(const std::shared_ptr<types::User>& user,
                        const std::shared_ptr<types::Repo>& repo,
                        const std::shared_ptr<types::Build>& build) {
  return updater_->SetBuild(user, repo, build);
}

Status Runner::SetJob(const std::shared_ptr<types::Repo>& repo,
                      const std::shared_ptr<types::Build>& build,
                      const std::shared_ptr<types::Job>& job) {
  return updater_->SetJob(repo, build, job);
}

Status Runner::SetLogs(const std::shared_ptr<types::Repo>& repo,
                       const std::shared_ptr<types::Build>& build,
                       const std::shared_ptr<types::Job>& job, docker::Reader& log) {
  return updater_->SetLogs(repo, build, job, log);
}

}  // namespace kelpo::runner::builtin
