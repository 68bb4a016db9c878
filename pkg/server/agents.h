// The remote-agent endpoints under /api/queue. With an agent secret configured the server runs
// no builds itself: agents long-poll for queued work and push back build states, job states
// and job logs. Every request carries the secret as the form value "token" (the route's agent
// gate checks it); the pushes also name the repository (:owner, :name), which the route loads.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/context.h"

namespace kelpo::server {

namespace http = kelpo::platform::http;

// The port on which an agent serves the live output of the jobs it runs.
inline constexpr std::string_view AgentLogPort = "1999";

// Where the agent behind a poll's TCP peer address ("ip:port", "[ip6]:port") serves live logs:
// the peer's host joined with AgentLogPort, an IPv6 host in brackets. A peer address that does
// not split into host and port is taken whole as the host.
std::string AgentAddress(std::string_view remote_addr);

// POST /api/queue/pull: waits, without holding a thread, until a work is queued, records the
// polling agent's address for the work's build, answers 200 with the work as JSON and, once
// the answer has gone out whole, acknowledges it; an answer cut short puts the work back at the
// head of the queue. 500 when the agent's connection closes first (nothing is taken). A build
// polled again (restarted) records the new agent's address, so its live log is read from the
// agent that runs it now.
void PollBuild(http::Context& c);
// POST /api/queue/push/:owner/:name: a build report (JSON); its number picks the stored build,
// whose status, started and finished times take the report's values and go through the
// updater. 200 empty; 400 bad JSON; 404 no owner account or no such build; 500 updater error.
void PushCommit(http::Context& c);
// POST /api/queue/push/:owner/:name/:commit, :commit holding the build number (read leniently):
// a job report (JSON); its number picks the build's job, whose status, exit code, started and
// finished times take the report's values and go through the updater. 200 empty; 400 bad
// JSON; 404 no such build or job; 500 updater error.
void PushBuild(http::Context& c);
// POST /api/queue/push/:owner/:name/:commit/:build/logs, :commit the build number and :build
// the job number (both read leniently): the body is the job's whole log, stored through the
// updater in place of an earlier one. 200 empty; 404 no such build or job; 500 updater error.
void PushLogs(http::Context& c);

}  // namespace kelpo::server
