#include "runner/builtin/worker.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace kelpo::runner::builtin {

using namespace std::chrono_literals;

namespace {
// Grace period of the stop that ends every container when its run returns.
constexpr int kStopGrace = 5;
// Keeps deadlines computable for absurd repository time limits.
constexpr std::chrono::milliseconds kMaxLimit = std::chrono::hours(24 * 365);
}  // namespace

struct startAndWaitTask {
  std::mutex mu;
  std::condition_variable cv;
  // The task's single report: an error or the container's information.
  std::optional<Error> err;
  std::optional<platform::docker::ContainerInfo> info;
  // The start request has returned (or was never sent).
  bool start_done = false;
  // The run has returned: a container not started yet is not started any more.
  bool abandoned = false;
  std::unique_ptr<platform::docker::Stream> logs;
  std::thread thread;

  void report(Result<platform::docker::ContainerInfo> r) {
    std::lock_guard lock(mu);
    if (r) {
      info = std::move(*r);
    } else {
      err = r.error();
    }
    cv.notify_all();
  }

  // Ends the task's log read, if any; the thread then finishes by itself.
  void close() {
    std::lock_guard lock(mu);
    abandoned = true;
    if (logs) logs->Close();
  }
};

namespace {

// Start, follow the output to its end, inspect: the end of the output stream means the
// container has stopped.
void startAndWait(std::shared_ptr<startAndWaitTask> t,
                  std::shared_ptr<platform::docker::Client> client, std::string id,
                  platform::docker::HostConfig host_config) {
  {
    std::lock_guard lock(t->mu);
    if (t->abandoned) {
      t->start_done = true;
      t->cv.notify_all();
      return;
    }
  }
  auto started = client->StartContainer(id, host_config);
  {
    std::lock_guard lock(t->mu);
    t->start_done = true;
    t->cv.notify_all();
  }
  if (!started) return t->report(Fail(started.error()));

  auto logs = client->ContainerLogs(id, logOptsTail);
  if (!logs) return t->report(Fail(logs.error()));
  platform::docker::Stream* stream = logs->get();
  {
    std::lock_guard lock(t->mu);
    if (t->abandoned) stream->Close();
    t->logs = std::move(*logs);
  }
  std::vector<char> buf(32 * 1024);
  Status read_status;
  for (;;) {
    auto n = stream->Read(buf.data(), buf.size());
    if (!n) {
      // A broken connection says nothing about the container's end.
      read_status = Fail(n.error());
      break;
    }
    if (*n == 0) break;
  }
  {
    std::lock_guard lock(t->mu);
    t->logs.reset();
  }
  if (!read_status) return t->report(Fail(read_status.error()));
  t->report(client->InspectContainer(id));
}

// Stops (5 s grace) and kills the container; both errors ignored. A start still in flight is
// waited for first, so that no container of this run starts after it was stopped.
void stopContainer(const std::shared_ptr<platform::docker::Client>& client, const std::string& id,
                   const std::shared_ptr<startAndWaitTask>& task) {
  if (task) {
    std::unique_lock lock(task->mu);
    task->abandoned = true;
    if (task->thread.joinable()) task->cv.wait(lock, [&] { return task->start_done; });
  }
  client->StopContainer(id, kStopGrace);
  client->KillContainer(id, "9");
}

}  // namespace

runResult run(const std::shared_ptr<platform::docker::Client>& client,
              const platform::docker::ContainerConfig& config, const std::string& name,
              std::chrono::milliseconds limit,
              std::vector<std::shared_ptr<startAndWaitTask>>& tasks) {
  auto created = client->CreateContainer(config, name);
  if (!created) {
    // Most often the image is not there yet; a failed pull shows in the second creation.
    client->PullImage(config.Image);
    created = client->CreateContainer(config, name);
    // A failed creation carries no identifier here, so there is nothing to remove.
    if (!created) return {std::nullopt, Fail(created.error())};
  }
  const std::string id = *created;

  auto task = std::make_shared<startAndWaitTask>();
  bool forget = false;  // remove the container too: nobody will know it
  struct Deferred {
    std::function<void()> fn;
    ~Deferred() { fn(); }
  } deferred{[&] {
    stopContainer(client, id, task);
    if (forget) client->RemoveContainer(id, true, true);
  }};

  auto fallback = client->InspectContainer(id);
  if (!fallback) {
    forget = true;
    return {std::nullopt, Fail(fallback.error())};
  }

  tasks.push_back(task);
  {
    std::lock_guard lock(task->mu);
    task->thread = std::thread(startAndWait, task, client, id, config.HostConfig);
  }
  auto deadline = std::chrono::steady_clock::now() + std::clamp(limit, 0ms, kMaxLimit);
  std::unique_lock lock(task->mu);
  task->cv.wait_until(lock, deadline, [&] { return task->info || task->err; });
  if (task->info) return {task->info, {}};
  if (task->err) return {*fallback, Fail(*task->err)};
  return {*fallback, Fail(ErrTimeout)};
}

worker::~worker() { joinTasks(); }

void worker::joinTasks() {
  for (auto& t : tasks_) {
    t->close();
    if (t->thread.joinable()) t->thread.join();
  }
  tasks_.clear();
}

exitResult worker::Build(const std::string& name, const std::string& payload, bool pull_request) {
  std::vector<std::string> args = pull_request ? DefaultPullRequestArgs : DefaultBuildArgs;
  args.push_back("--");
  args.push_back(payload);

  platform::docker::ContainerConfig config;
  config.Image = image_;
  config.Entrypoint = DefaultEntrypoint;
  config.Cmd = std::move(args);
  config.Volumes = {"/kelpo", "/var/run/docker.sock"};
  config.HostConfig.Binds = {"/var/run/docker.sock:/var/run/docker.sock"};

  auto r = run(client_, config, name, timeout_, tasks_);
  build_ = std::move(r.info);
  if (!r.status) return {1, r.status};
  return {build_->State.ExitCode, {}};
}

Status worker::Notify(const std::string& payload) {
  if (!build_) return {};
  std::vector<std::string> args = DefaultNotifyArgs;
  args.push_back("--");
  args.push_back(payload);

  platform::docker::ContainerConfig config;
  config.Image = image_;
  config.Entrypoint = DefaultEntrypoint;
  config.Cmd = std::move(args);
  config.Env = {"affinity:container==" + build_->Id};
  config.HostConfig.VolumesFrom = {build_->Id};

  auto r = run(client_, config, "", DefaultNotifyTimeout, tasks_);
  notify_ = std::move(r.info);
  return r.status;
}

Result<std::unique_ptr<platform::docker::Stream>> worker::Logs() {
  if (!build_) return Fail(ErrLogging);
  return client_->ContainerLogs(build_->Id, logOpts);
}

void worker::Remove() {
  for (const auto* c : {&notify_, &build_}) {
    if (!*c) continue;
    client_->KillContainer((*c)->Id, "9");
    client_->RemoveContainer((*c)->Id, true, true);
  }
  joinTasks();
}

}  // namespace kelpo::runner::builtin
