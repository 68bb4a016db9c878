#include "server/badges.h"

#include <string>

#include "ccmenu/ccmenu.h"
#include "server/context.h"
#include "store/store.h"

namespace kelpo::server {

namespace {

std::string_view badgeFor(const std::string& status) {
  if (status == types::StatusSuccess) return badgeSuccess;
  if (status == types::StatusPending || status == types::StatusRunning) return badgeStarted;
  if (status == types::StatusFailure) return badgeFailure;
  if (status == types::StatusError || status == types::StatusKilled) return badgeError;
  return badgeNone;
}

}  // namespace

void GetBadge(http::Context& c) {
  auto repo = RequireRepo(c);
  std::string branch = c.Query("branch");
  if (branch.empty()) branch = repo->Branch;
  auto build = ToDatastore(c)->BuildLast(repo, branch);
  // No build of the branch is the "none" badge, still a 200; a failing datastore is no badge.
  if (!build && !NotFound(build.error())) {
    c.AbortWithError(500, build.error());
    return;
  }
  c.Data(200, "image/svg+xml", std::string(build ? badgeFor((*build)->Status) : badgeNone));
}

void GetCC(http::Context& c) {
  auto repo = RequireRepo(c);
  auto builds = ToDatastore(c)->BuildList(repo, 1, 0);
  if (!builds) {
    c.AbortWithError(500, builds.error());  // no builds is an empty list, not an error
    return;
  }
  if (builds->empty()) {
    c.AbortWithStatus(404);
    return;
  }
  c.XML(200, ccmenu::Marshal(*ccmenu::NewCC(*repo, *builds->front())));
}

}  // namespace kelpo::server
