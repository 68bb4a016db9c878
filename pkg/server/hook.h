// Hook intake: the handler of POST /api/hook, the address that repository activation installs
// on GitHub. One push or pull-request delivery becomes a stored build with its jobs; the
// delivery is answered with that build, then the build's pending state is reported to GitHub
// and the work is published for the runner or the remote agents, all within the request.
#pragma once

#include "platform/http/context.h"

namespace kelpo::server {

namespace http = kelpo::platform::http;

// POST /api/hook?access_token=<hook token>. Answers 200 with the new build as JSON; 200 with
// an empty body for deliveries that are not built (other events, pull requests whose branch
// the configuration excludes); 204 for skipped commits and switched-off repositories; 400,
// 403, 404 or 500 with an empty body on failures.
void PostHook(http::Context& c);

}  // namespace kelpo::server
