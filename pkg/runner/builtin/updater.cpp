/*
 * Saves a build's progress in the store and announces it on the bus. Build and job writes go to
 * the store first, and only a successful one leads to an event, which carries the whole build as
 * JSON under the repository's full name. A build write also passes the state to the remote when
 * there is one. Logs go straight from the reader into the store and cause no event.
 */
#include "runner/builtin/updater.h"

#include <exception>

#include "store/store.h"
#include "types/json.h"

namespace kelpo::runner::builtin {

namespace {

class updater final : public Updater {
 public:
  updater(std::shared_ptr<bus::Bus> bus, std::shared_ptr<store::Store> store,
          std::shared_ptr<remote::Remote> remote)
      : bus_(std::move(bus)), store_(std::move(store)), remote_(std::move(remote)) {}

  Status SetBuild(const std::shared_ptr<types::User>& user,
                  const std::shared_ptr<types::Repo>& repo,
                  const std::shared_ptr<types::Build>& build) override {
    if (!user || !repo || !build) return Fail("build update without user, repository or build");
    // A failed write returns here, so neither the remote nor the bus hears of a state that was not
    // saved.
    if (auto st = store_->SetBuild(build); !st) return st;
    // A commit status that cannot be posted changes nothing here.
    if (remote_) remote_->Status(*user, *repo, *build);
    return announce(*repo, build);
  }

  Status SetJob(const std::shared_ptr<types::Repo>& repo,
                const std::shared_ptr<types::Build>& build,
                const std::shared_ptr<types::Job>& job) override {
    if (!repo || !build || !job) return Fail("job update without repository, build or job");
    if (auto st = store_->SetJob(job); !st) return st;
    return announce(*repo, build);
  }

  Status SetLogs(const std::shared_ptr<types::Repo>& repo,
                 const std::shared_ptr<types::Build>& build, const std::shared_ptr<types::Job>& job,
                 docker::Reader& log) override {
    if (!repo || !build || !job) return Fail("job log without repository, build or job");
    return store_->SetBlobReader(store::LogPath(repo->FullName, build->Number, job->Number), log);
  }

 private:
  // Sends the whole build, with its jobs (read from the store when the record has none).
  Status announce(const types::Repo& repo, const std::shared_ptr<types::Build>& build) {
    if (build->Jobs.empty()) {
      // Fills the shared record itself, so the caller's build has its jobs afterwards. If the read
      // fails, the event still goes out, without jobs.
      if (auto jobs = store_->JobList(build); jobs) build->Jobs = std::move(*jobs);
    }
    std::string msg;
    try {
      msg = types::Dump(types::ToJson(*build));
    } catch (const std::exception& e) {
      // An exception while the JSON is made becomes a failed status, and nothing is sent.
      return Fail(e.what());
    }
    bus_->Send(std::make_shared<const bus::Event>(
        bus::Event{.Kind = bus::KindRepo, .Name = repo.FullName, .Msg = std::move(msg)}));
    return {};
  }

  std::shared_ptr<bus::Bus> bus_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<remote::Remote> remote_;
};

}  // namespace

std::shared_ptr<Updater> NewUpdater(std::shared_ptr<bus::Bus> bus,
                                    std::shared_ptr<store::Store> store,
                                    std::shared_ptr<remote::Remote> remote) {
  return std::make_shared<updater>(std::move(bus), std::move(store), std::move(remote));
}

}  // namespace kelpo::runner::builtin
