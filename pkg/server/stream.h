// The two server-sent-event streams of a repository: its build events, relayed from the bus,
// and the live output of one running job, read from the embedded runner's container or from
// the remote agent that took the build. Both require pull permission (the route's gate).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "docker/io.h"
#include "platform/error/error.h"
#include "platform/http/context.h"

namespace kelpo::server {

namespace http = kelpo::platform::http;

// GET /api/stream/:owner/:name: "text/event-stream"; every build change of the repository that
// the updater announces becomes one event named "message" whose data is the build with its
// jobs as JSON. The stream holds one bus subscription and no thread; it ends, unsubscribing,
// when the client leaves.
void GetRepoEvents(http::Context& c);

// GET /api/stream/:owner/:name/:build/:number (numbers read leniently): "text/event-stream";
// every frame of the job's live output, standard output and standard error alike, becomes one
// event named "message" whose id is the byte offset of the frame's payload within the stream
// and whose data is the payload. 404 no such build or job (or, with the embedded runner, no
// running container for it); with agents 500 when no agent address is recorded or the agent
// cannot be reached, the agent's own status when it answers another than 200. Failure answers
// carry the same content type and an empty body. The stream ends when the source ends or the
// client leaves; the source is closed either way.
void GetStream(http::Context& c);

// The live-log stream's sink: each write is one event on the request's answer, flushed, with
// the number of bytes written before it as its id.
class StreamWriter final : public docker::Writer {
 public:
  explicit StreamWriter(http::Context& writer) : writer_(writer) {}

  // Writes the piece as one event (id = Count() before it), flushes, then counts the piece and
  // waits while the browser is more than a little behind (so the source is read no faster than
  // the browser takes it). Returns the piece's length, or the error of the answer once the
  // client has gone.
  Result<std::size_t> Write(std::string_view piece) override;
  // Log bytes written so far.
  int64_t Count() const { return count_; }

 private:
  http::Context& writer_;
  int64_t count_ = 0;
};

// The address of a job's live output on the agent that runs it (agent address as recorded by
// the poll, the job's identifier, the agent secret, query-escaped). It carries the secret:
// never log it or show it.
std::string AgentStreamURL(std::string_view agent_address, int64_t job_id, std::string_view secret);

}  // namespace kelpo::server
