/*
 * Builds the server's route table: every API route under /api and the sign-in routes under
 * /authorize. A request passes its group's steps, then the route's own steps, then the named
 * handler at the end of the list. The group steps put the shared services in place for what
 * follows, and the route's steps decide who may go on and which repository is meant. Order within
 * a list therefore matters, and a step that needs a service or a repository has to come after the
 * one that sets it.
 */
#include "routes.h"

#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/http/context.h"
#include "server/agents.h"
#include "server/badges.h"
#include "server/builds.h"
#include "server/context.h"
#include "server/hook.h"
#include "server/login.h"
#include "server/repos.h"
#include "server/stream.h"
#include "server/tokens.h"
#include "server/users.h"

namespace kelpo::main {

namespace {

using http::Handler;
using http::Named;
using Steps = std::vector<Handler>;

// A named handler. The parameter's type picks the handler where a name is also used by a
// helper of the same component (server::PutUser, server::PutRepo).
Handler handler(std::string name, void (*fn)(http::Context&)) { return Named(std::move(name), fn); }

// steps followed by the handler, as one chain.
Steps chain(Steps steps, Handler handler) {
  // The handler goes last so that it runs behind every step. steps is this function's own copy, so
  // a list such as agent can be passed again and again without growing.
  steps.push_back(std::move(handler));
  return steps;
}

// After the API chain, on the routes of one repository.
Steps repoChain() {
  // The repository is set first, then the caller's permission on it, and then the checks that rely
  // on both. Reading routes that use this list, such as the build list and the logs, pass
  // CheckPush as well; the event and log streams have a shorter list that ends at CheckPull.
  return {server::SetRepo(), server::SetPerm(), server::CheckPull(), server::CheckPush()};
}
// After the API chain, on the event and live-log streams.
Steps streamChain() { return {server::SetRepo(), server::SetPerm(), server::CheckPull()}; }

}  // namespace

// Empty on purpose: an OPTIONS request under /api is answered by what the group's steps,
// SetHeaders among them, have done before this is reached.
void optionsHandler(http::Context&) {}

void RegisterRoutes(http::Router& router, const Services& s) {
  namespace srv = kelpo::server;

  // These steps run for every /api route, including OPTIONS and the hook. They are built once, at
  // registration, from the services in s, so the services must be filled in before this function
  // is called. SetUser stands after the datastore and session steps.
  auto api = router.Group(
      "/api", Steps{srv::SetHeaders(), srv::SetBus(s.bus), srv::SetDatastore(s.store),
                    srv::SetRemote(s.remote), srv::SetQueue(s.queue), srv::SetSettings(s.config),
                    srv::SetSession(s.session), srv::SetUser(s.session), srv::SetRunner(s.runner)});
  // The steps for remote agents run after the API steps. MustAgent is first, so a caller it turns
  // away never reaches the updater or a repository.
  const Steps agent = {srv::MustAgent(), srv::SetSettings(s.config), srv::SetUpdater(s.updater)};
  // Works on a copy of agent and adds SetRepo at the end, for the agent routes whose path names an
  // owner and a repository.
  auto with_repo = [&agent] {
    Steps steps = agent;
    steps.push_back(srv::SetRepo());
    return steps;
  };

  // 1
  api.Handle("OPTIONS", "/*path", {handler("main.optionsHandler", optionsHandler)});
  // 2-7: the caller's account and personal tokens.
  api.Handle("GET", "/user", {srv::MustUser(), handler("server.GetUserCurr", srv::GetUserCurr)});
  // Paths are relative to the group, so this one is served as /api/user. It always means the
  // caller's own account; the /users routes below take a name and are for administrators.
  api.Handle("PATCH", "/user", {srv::MustUser(), handler("server.PutUserCurr", srv::PutUserCurr)});
  api.Handle("GET", "/user/repos",
             {srv::MustUser(), handler("server.GetUserRepos", srv::GetUserRepos)});
  api.Handle("GET", "/user/tokens",
             {srv::MustUser(), handler("server.GetUserTokens", srv::GetUserTokens)});
  api.Handle("POST", "/user/tokens",
             {srv::MustUser(), handler("server.PostToken", srv::PostToken)});
  api.Handle("DELETE", "/user/tokens/:label",
             {srv::MustUser(), handler("server.DelToken", srv::DelToken)});
  // 8-12: user administration.
  api.Handle("GET", "/users", {srv::MustAdmin(), handler("server.GetUsers", srv::GetUsers)});
  api.Handle("GET", "/users/:name", {srv::MustAdmin(), handler("server.GetUser", srv::GetUser)});
  api.Handle("POST", "/users/:name", {srv::MustAdmin(), handler("server.PostUser", srv::PostUser)});
  api.Handle("PATCH", "/users/:name", {srv::MustAdmin(), handler("server.PutUser", srv::PutUser)});
  api.Handle("DELETE", "/users/:name",
             {srv::MustAdmin(), handler("server.DeleteUser", srv::DeleteUser)});
  // 13-18: repositories.
  api.Handle("POST", "/repos/:owner/:name",
             {srv::MustUser(), handler("server.PostRepo", srv::PostRepo)});
  // From here to the logs the routes use the repository steps. The POST on this same path, just
  // above, asks only for a signed-in user.
  api.Handle("GET", "/repos/:owner/:name",
             chain(repoChain(), handler("server.GetRepo", srv::GetRepo)));
  api.Handle("PATCH", "/repos/:owner/:name",
             chain(repoChain(), handler("server.PutRepo", srv::PutRepo)));
  api.Handle("DELETE", "/repos/:owner/:name",
             chain(repoChain(), handler("server.DeleteRepo", srv::DeleteRepo)));
  api.Handle("POST", "/repos/:owner/:name/watch",
             chain(repoChain(), handler("server.Subscribe", srv::Subscribe)));
  api.Handle("DELETE", "/repos/:owner/:name/unwatch",
             chain(repoChain(), handler("server.Unsubscribe", srv::Unsubscribe)));
  // 19-23: builds and logs.
  api.Handle("GET", "/repos/:owner/:name/builds",
             chain(repoChain(), handler("server.GetCommits", srv::GetCommits)));
  api.Handle("GET", "/repos/:owner/:name/builds/:number",
             chain(repoChain(), handler("server.GetCommit", srv::GetCommit)));
  // The same path as the GET above: the method alone decides whether a build is shown, run or,
  // with DELETE, killed.
  api.Handle("POST", "/repos/:owner/:name/builds/:number",
             chain(repoChain(), handler("server.RunBuild", srv::RunBuild)));
  api.Handle("DELETE", "/repos/:owner/:name/builds/:number",
             chain(repoChain(), handler("server.KillBuild", srv::KillBuild)));
  api.Handle("GET", "/repos/:owner/:name/logs/:number/:task",
             chain(repoChain(), handler("server.GetLogs", srv::GetLogs)));
  // 24-25: status feeds.
  api.Handle("GET", "/badges/:owner/:name/status.svg",
             {srv::SetRepo(), handler("server.GetBadge", srv::GetBadge)});
  // Both badge routes set the repository but have no permission step, unlike the other repository
  // routes.
  api.Handle("GET", "/badges/:owner/:name/cc.xml",
             {srv::SetRepo(), handler("server.GetCC", srv::GetCC)});
  // 26: hook intake.
  api.Handle("POST", "/hook", {handler("server.PostHook", srv::PostHook)});
  // 27-30: remote agents.
  api.Handle("POST", "/queue/pull", chain(agent, handler("server.PollBuild", srv::PollBuild)));
  // The pushes name their repository in the path and use with_repo(); the pull above names none
  // and takes the plain agent list.
  api.Handle("POST", "/queue/push/:owner/:name",
             chain(with_repo(), handler("server.PushCommit", srv::PushCommit)));
  api.Handle("POST", "/queue/push/:owner/:name/:commit",
             chain(with_repo(), handler("server.PushBuild", srv::PushBuild)));
  api.Handle("POST", "/queue/push/:owner/:name/:commit/:build/logs",
             chain(with_repo(), handler("server.PushLogs", srv::PushLogs)));
  // 31-32: event and live-log streams.
  api.Handle("GET", "/stream/:owner/:name",
             chain(streamChain(), handler("server.GetRepoEvents", srv::GetRepoEvents)));
  // Two segments longer than the event stream's path, so the two patterns never match the same
  // request.
  api.Handle("GET", "/stream/:owner/:name/:build/:number",
             chain(streamChain(), handler("server.GetStream", srv::GetStream)));

  // 33-34: sign-in, outside /api, with its own chain in place of the API chain.
  auto sign_in = router.Group(
      "/authorize", Steps{srv::SetHeaders(), srv::SetDatastore(s.store), srv::SetRemote(s.remote),
                          srv::SetSettings(s.config), srv::SetSession(s.session)});
  // The empty path stands for /authorize itself. GET and POST share one handler, and this group
  // has no SetUser step.
  sign_in.Handle("GET", "", {handler("server.GetLogin", srv::GetLogin)});
  sign_in.Handle("POST", "", {handler("server.GetLogin", srv::GetLogin)});
}

}  // namespace kelpo::main
