// Handlers of a repository's builds: the recent list, one build with its jobs, a job's stored
// log, the restart of a finished build and the kill of a waiting or running build. They run
// behind the repository steps of the route (repository loaded, pull or push checked) and take
// the repository from the request context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/context.h"

namespace kelpo::server {

namespace http = kelpo::platform::http;

// How many builds the list shows.
inline constexpr int64_t BuildListLimit = 20;
// A stored log answer stops after this many bytes.
inline constexpr std::size_t LogAnswerLimit = 2000000;

// GET /api/repos/:owner/:name/builds: 200 with at most 20 builds, highest number first,
// without jobs; null when the repository has none.
void GetCommits(http::Context& c);
// GET /api/repos/:owner/:name/builds/:number: 200 with the build and its jobs; 400 for a
// number that is not a decimal integer, 404 when there is no such build.
void GetCommit(http::Context& c);
// GET /api/repos/:owner/:name/logs/:number/:task: 200 with the stored log of job :task of
// build :number, at most LogAnswerLimit bytes, no content type. Numbers that do not parse
// read as 0; a log never stored is an empty answer.
void GetLogs(http::Context& c);
// POST /api/repos/:owner/:name/builds/:number: puts a finished build and its jobs back to
// "pending", answers 202 with it and queues it again with its configuration fetched anew.
// 409 while it is pending or running.
void RunBuild(http::Context& c);
// DELETE /api/repos/:owner/:name/builds/:number: takes a waiting build out of the queue,
// stores it and its unfinished jobs as "killed", cancels every job through the runner and
// answers 200 with it. 409 unless it is pending or running.
void KillBuild(http::Context& c);

}  // namespace kelpo::server
