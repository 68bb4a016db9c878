#include "server/hook.h"

#include <memory>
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

}  // namespace

void PostHook(http::Context& c) {
  auto remote = ToRemote(c);
  auto store = ToDatastore(c);
  auto session = ToSession(c);
  auto queue = ToQueue(c);
  auto settings = ToSettings(c);

  // 1. The delivery. No hook and no error: an event (or action) that is not built.
  auto parsed = remote->Hook(c.Req());
  if (!parsed) {
    log::Error("failure to parse hook. {}", parsed.error().Message());
    c.AbortWithError(400, parsed.error());
    return;
  }
  std::shared_ptr<types::Hook> hook = *parsed;
  if (!hook) {
    c.SetStatus(200);
    return;
  }
  if (!hook->Repo) {
    log::Error("failure to ascertain repo from hook.");
    c.AbortWithStatus(400);
    return;
  }

  // 2. Only a hook token issued for this very repository lets a delivery in; session and
  // personal tokens never do, whatever their label says.
  auto token = session->GetLogin(c.Req());
  if (!token || token->Kind != types::TokenHook || token->Label != hook->Repo->FullName) {
    log::Error("invalid token sent with hook.");
    c.AbortWithStatus(403);
    return;
  }

  if (hook->Commit && hook->Commit->Message.find(kSkipMarker) != std::string::npos) {
    log::Info("ignoring hook. [ci skip] found for {}", hook->Repo->FullName);
    c.AbortWithStatus(204);
    return;
  }

  // 3. The registered repository and its switches.
  auto found = store->RepoName(hook->Repo->Owner, hook->Repo->Name);
  if (!found) {
    log::Error("failure to find repo {}/{} from hook. {}", hook->Repo->Owner, hook->Repo->Name,
               found.error().Message());
    AbortLookup(c, 404, found.error());
    return;
  }
  std::shared_ptr<types::Repo> repo = *found;
  if (repo->UserID == 0) {
    log::Warning("ignoring hook. repo {} has no owner.", repo->FullName);
    c.AbortWithStatus(204);
    return;
  }
  const bool push_on = repo->Hooks && repo->Hooks->Push;
  const bool pull_on = repo->Hooks && repo->Hooks->PullRequest;
  if (!hook->PullRequest && !push_on) {
    log::Info("ignoring hook. repo {} is disabled.", repo->FullName);
    c.AbortWithStatus(204);
    return;
  }
  if (hook->PullRequest && !pull_on) {
    log::Warning("ignoring hook. repo {} is disabled for pull requests.", repo->FullName);
    c.AbortWithStatus(204);
    return;
  }

  auto owner = store->User(repo->UserID);
  if (!owner) {
    log::Error("failure to find repo owner {}. {}", repo->FullName, owner.error().Message());
    c.AbortWithError(500, owner.error());
    return;
  }
  std::shared_ptr<types::User> user = *owner;

  // 4. The build, then its configuration and jobs.
  auto build = std::make_shared<types::Build>();
  build->RepoID = repo->ID;
  build->Status = types::StatusPending;
  build->Commit = hook->Commit;
  build->PullRequest = hook->PullRequest;

  auto script = remote->Script(*user, *repo, *build);
  if (!script) {
    log::Error("failure to get .kelpo.yml for {}. {}", repo->FullName, script.error().Message());
    c.AbortWithError(404, script.error());
    return;
  }
  const std::string& fetched = *script;
  std::string text = fetched;
  if (repo->Params && !repo->Params->empty()) {
    text = yaml::inject::InjectSafe(fetched, repo->Params);
  }

  auto axes = yaml::matrix::Parse(text);
  if (!axes) {
    log::Error("failure to calculate matrix for {}. {}", repo->FullName, axes.error().Message());
    c.AbortWithError(404, axes.error());
    return;
  }
  build->Jobs = jobsFor(*axes);

  auto netrc = remote->Netrc(*user);
  if (!netrc) {
    log::Error("failure to generate netrc for {}. {}", repo->FullName, netrc.error().Message());
    c.AbortWithError(500, netrc.error());
    return;
  }

  // 5. Pull requests whose branch the configuration excludes are dropped. The condition is
  // read from the text as fetched: the substituted text is a re-encoding without a top-level
  // "when", so reading it there would let every pull request of a repository with
  // parameters through.
  if (build->PullRequest) {
    auto condition = yaml::ParseCondition(fetched).value;
    const std::string branch = build->Commit ? build->Commit->Branch : std::string();
    if (condition && !condition->MatchBranch(branch)) {
      log::Info("ignoring hook. yaml file excludes repo and branch {} {}", repo->FullName, branch);
      c.SetStatus(200);
      return;
    }
  }

  if (auto st = store->AddBuild(build); !st) {
    log::Error("failure to save commit for {}. {}", repo->FullName, st.error().Message());
    c.AbortWithError(500, st.error());
    return;
  }

  // 6. Answer first, so GitHub has its reply before the status call.
  AnswerJSON(c, 200, *build);
  (void)c.Flush();

  if (auto st = remote->Status(*user, *repo, *build); !st) {
    log::Error("error setting commit status for {}/{}", repo->FullName, build->Number);
  }

  auto work = std::make_shared<queue::Work>();
  work->User = user;
  work->Repo = repo;
  work->Build = build;
  work->Keys = repo->Keys;
  work->Netrc = *netrc;
  work->Yaml = text;
  if (settings) {
    work->Env = settings->Environment;
    work->Plugins = settings->Plugins;
  }
  (void)queue->Publish(std::move(work));
}

}  // namespace kelpo::server
