#include "server/hook.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/log/log.h"
#include "queue/queue.h"
#include "remote/remote.h"
#include "server/context.h"
#include "server/session/session.h"
#include "store/store.h"
#include "types/types.h"
#include "yaml/inject/inject.h"
#include "yaml/matrix/matrix.h"
#include "yaml/yaml.h"

namespace kelpo::server {

namespace log = kelpo::platform::log;

namespace {

// The marker is matched case-sensitively on purpose: "[ci skip]" in lower case still builds.
constexpr std::string_view kSkipMarker = "[CI SKIP]";

std::vector<std::shared_ptr<types::Job>> jobsFor(const std::vector<types::Axis>& axes) {
  std::vector<types::Axis> cells = axes;
  if (cells.empty()) cells.emplace_back();  // no matrix: one job with an empty environment
  std::vector<std::shared_ptr<types::Job>> jobs;
  jobs.reserve(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    auto job = std::make_shared<types::Job>();
    job->Number = static_cast<int64_t>(i) + 1;
    job->Status = types::StatusPending;
    job->Environment = std::move(cells[i]);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// Each step below either hands on what the next one needs or answers the request itself and
// hands on nothing.

// 1. The delivery. No hook and no error: an event (or action) that is not built (200).
std::shared_ptr<types::Hook> readDelivery(http::Context& c, remote::Remote& remote) {
  auto parsed = remote.Hook(c.Req());
  if (!parsed) {
    log::Error("failure to parse hook. {}", parsed.error().Message());
    c.AbortWithError(400, parsed.error());
    return nullptr;
  }
  std::shared_ptr<types::Hook> hook = *parsed;
  if (!hook) {
    c.SetStatus(200);
    return nullptr;
  }
  if (!hook->Repo) {
    log::Error("failure to ascertain repo from hook.");
    c.AbortWithStatus(400);
    return nullptr;
  }
  return hook;
}

// 2. Only a hook token issued for this very repository lets a delivery in; session and
// personal tokens never do, whatever their label says. A commit asking to be skipped is let in
// and dropped (204).
bool admitDelivery(http::Context& c, session::Session& session, const types::Hook& hook) {
  auto token = session.GetLogin(c.Req());
  if (!token || token->Kind != types::TokenHook || token->Label != hook.Repo->FullName) {
    log::Error("invalid token sent with hook.");
    c.AbortWithStatus(403);
    return false;
  }
  if (hook.Commit && hook.Commit->Message.find(kSkipMarker) != std::string::npos) {
    log::Info("ignoring hook. [ci skip] found for {}", hook.Repo->FullName);
    c.AbortWithStatus(204);
    return false;
  }
  return true;
}

// 3. The registered repository, when it has an owner and its switches let this event build.
std::shared_ptr<types::Repo> loadBuildableRepo(http::Context& c, store::Store& store,
                                               const types::Hook& hook) {
  auto found = store.RepoName(hook.Repo->Owner, hook.Repo->Name);
  if (!found) {
    log::Error("failure to find repo {}/{} from hook. {}", hook.Repo->Owner, hook.Repo->Name,
               found.error().Message());
    AbortLookup(c, 404, found.error());
    return nullptr;
  }
  std::shared_ptr<types::Repo> repo = *found;
  if (repo->UserID == 0) {
    log::Warning("ignoring hook. repo {} has no owner.", repo->FullName);
    c.AbortWithStatus(204);
    return nullptr;
  }
  const bool push_on = repo->Hooks && repo->Hooks->Push;
  const bool pull_on = repo->Hooks && repo->Hooks->PullRequest;
  if (!hook.PullRequest && !push_on) {
    log::Info("ignoring hook. repo {} is disabled.", repo->FullName);
    c.AbortWithStatus(204);
    return nullptr;
  }
  if (hook.PullRequest && !pull_on) {
    log::Warning("ignoring hook. repo {} is disabled for pull requests.", repo->FullName);
    c.AbortWithStatus(204);
    return nullptr;
  }
  return repo;
}

// The repository's owner, on whose behalf GitHub is asked for the configuration, the clone
// credentials and the commit status.
std::shared_ptr<types::User> loadOwner(http::Context& c, store::Store& store,
                                       const types::Repo& repo) {
  auto owner = store.User(repo.UserID);
  if (!owner) {
    log::Error("failure to find repo owner {}. {}", repo.FullName, owner.error().Message());
    c.AbortWithError(500, owner.error());
    return nullptr;
  }
  return *owner;
}

// 4. The pending build of the delivered commit, not stored yet.
std::shared_ptr<types::Build> newBuild(const types::Repo& repo, const types::Hook& hook) {
  auto build = std::make_shared<types::Build>();
  build->RepoID = repo.ID;
  build->Status = types::StatusPending;
  build->Commit = hook.Commit;
  build->PullRequest = hook.PullRequest;
  return build;
}

// The build's configuration as fetched and as run (with the repository's parameters
// substituted).
struct buildConfig {
  std::string fetched;
  std::string text;
};

std::optional<buildConfig> fetchConfig(http::Context& c, remote::Remote& remote,
                                       const types::User& user, const types::Repo& repo,
                                       const types::Build& build) {
  auto script = remote.Script(user, repo, build);
  if (!script) {
    log::Error("failure to get .kelpo.yml for {}. {}", repo.FullName, script.error().Message());
    c.AbortWithError(404, script.error());
    return std::nullopt;
  }
  buildConfig config{*script, *script};
  if (repo.Params && !repo.Params->empty()) {
    config.text = yaml::inject::InjectSafe(config.fetched, repo.Params);
  }
  return config;
}

// One job per cell of the configuration's matrix.
bool planJobs(http::Context& c, const types::Repo& repo, const std::string& text,
              types::Build& build) {
  auto axes = yaml::matrix::Parse(text);
  if (!axes) {
    log::Error("failure to calculate matrix for {}. {}", repo.FullName, axes.error().Message());
    c.AbortWithError(404, axes.error());
    return false;
  }
  build.Jobs = jobsFor(*axes);
  return true;
}

// The clone credentials of the owner (a remote may answer none).
std::optional<std::shared_ptr<types::Netrc>> loadNetrc(http::Context& c, remote::Remote& remote,
                                                       const types::User& user,
                                                       const types::Repo& repo) {
  auto netrc = remote.Netrc(user);
  if (!netrc) {
    log::Error("failure to generate netrc for {}. {}", repo.FullName, netrc.error().Message());
    c.AbortWithError(500, netrc.error());
    return std::nullopt;
  }
  return *netrc;
}

// 5. Pull requests whose branch the configuration excludes are dropped (200). The condition is
// read from the text as fetched: the substituted text is a re-encoding without a top-level
// "when", so reading it there would let every pull request of a repository with
// parameters through.
bool branchExcluded(http::Context& c, const types::Repo& repo, const types::Build& build,
                    const std::string& fetched) {
  if (!build.PullRequest) return false;
  auto condition = yaml::ParseCondition(fetched).value;
  const std::string branch = build.Commit ? build.Commit->Branch : std::string();
  if (!condition || condition->MatchBranch(branch)) return false;
  log::Info("ignoring hook. yaml file excludes repo and branch {} {}", repo.FullName, branch);
  c.SetStatus(200);
  return true;
}

bool saveBuild(http::Context& c, store::Store& store, const types::Repo& repo,
               const std::shared_ptr<types::Build>& build) {
  if (auto st = store.AddBuild(build); !st) {
    log::Error("failure to save commit for {}. {}", repo.FullName, st.error().Message());
    c.AbortWithError(500, st.error());
    return false;
  }
  return true;
}

// 6. Answer first, so GitHub has its reply before the status call.
void answerThenReport(http::Context& c, remote::Remote& remote, const types::User& user,
                      const types::Repo& repo, const types::Build& build) {
  AnswerJSON(c, 200, build);
  (void)c.Flush();
  if (auto st = remote.Status(user, repo, build); !st) {
    log::Error("error setting commit status for {}/{}", repo.FullName, build.Number);
  }
}

}  // namespace

void PostHook(http::Context& c) {
  auto remote = ToRemote(c);
  auto store = ToDatastore(c);
  auto session = ToSession(c);
  auto queue = ToQueue(c);
  auto settings = ToSettings(c);

  auto hook = readDelivery(c, *remote);
  if (!hook || !admitDelivery(c, *session, *hook)) return;
  auto repo = loadBuildableRepo(c, *store, *hook);
  if (!repo) return;
  auto user = loadOwner(c, *store, *repo);
  if (!user) return;

  auto build = newBuild(*repo, *hook);
  auto config = fetchConfig(c, *remote, *user, *repo, *build);
  if (!config || !planJobs(c, *repo, config->text, *build)) return;
  auto netrc = loadNetrc(c, *remote, *user, *repo);
  if (!netrc) return;
  if (branchExcluded(c, *repo, *build, config->fetched)) return;

  if (!saveBuild(c, *store, *repo, build)) return;
  answerThenReport(c, *remote, *user, *repo, *build);
  (void)queue->Publish(
      NewWork(user, repo, build, std::move(*netrc), std::move(config->text), settings.get()));
}

}  // namespace kelpo::server
