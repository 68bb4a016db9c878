#include "server/agents.h"

#include <memory>
#include <utility>

#include "platform/io/io.h"
#include "platform/log/log.h"
#include "queue/json.h"
#include "queue/queue.h"
#include "runner/runner.h"
#include "server/context.h"
#include "store/store.h"
#include "types/json.h"

namespace kelpo::server {

namespace log = kelpo::platform::log;

namespace {

std::shared_ptr<runner::Updater> mustUpdater(http::Context& c) {
  auto updater = ToUpdater(c);
  if (!updater) http::Panic("context value \"updater\" does not exist");
  return updater;
}

// Splits "host:port" or "[host]:port" the usual way; false when the text is not of that form.
bool splitHostPort(std::string_view addr, std::string& host) {
  if (addr.empty()) return false;
  if (addr.front() == '[') {
    const auto end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
      return false;
    }
    if (addr.find_first_of("[]", end + 1) != std::string_view::npos) return false;
    host.assign(addr.substr(1, end - 1));
    return true;
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  // An unbracketed host holds no colon of its own.
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;
  if (addr.find_first_of("[]") != std::string_view::npos) return false;
  host.assign(addr.substr(0, colon));
  return true;
}

// Report bodies: JSON by the records' keys; form values by the field names.
struct buildReport {
  types::Build build;
};
struct jobReport {
  types::Job job;
};

void from_json(const nlohmann::json& j, buildReport& out) {
  if (auto st = types::FromJson(j, out.build); !st) throw std::runtime_error(st.error().Message());
}
void from_json(const nlohmann::json& j, jobReport& out) {
  if (auto st = types::FromJson(j, out.job); !st) throw std::runtime_error(st.error().Message());
}

void FromForm(const platform::net::Values& values, buildReport& out) {
  http::BindField(values, "Number", out.build.Number);
  http::BindField(values, "Status", out.build.Status);
  http::BindField(values, "Started", out.build.Started);
  http::BindField(values, "Finished", out.build.Finished);
}
void FromForm(const platform::net::Values& values, jobReport& out) {
  http::BindField(values, "Number", out.job.Number);
  http::BindField(values, "Status", out.job.Status);
  http::BindField(values, "ExitCode", out.job.ExitCode);
  http::BindField(values, "Started", out.job.Started);
  http::BindField(values, "Finished", out.job.Finished);
}

// Records where the agent that took the work can be reached, then hands the work over. Runs on
// the worker pool: the store may block.
void answerPoll(const std::shared_ptr<http::Stream>& stream, const std::shared_ptr<queue::Queue>& q,
                const std::shared_ptr<store::Store>& db, const std::string& addr,
                const queue::WorkPtr& work) {
  if (work->Build) {
    if (auto st = db->SetAgent(work->Build, addr); !st) {
      log::Error("unable to store the agent address {} for build {} {}", addr,
                 work->Repo ? work->Repo->FullName : std::string(), work->Build->Number);
    }
  }
  std::string body = types::Dump(queue::ToJson(*work));
  body.push_back('\n');
  // The work is the agent's only once its answer has gone out whole; an answer cut short (the
  // agent left meanwhile) gives the work back to the head of the queue for the next poll.
  stream->OnWritten([q, work](bool whole) {
    if (whole) {
      (void)q->Ack(work);
      return;
    }
    log::Info("the answer to an agent's poll was cut short; build {} {} goes back to the queue",
              work->Repo ? work->Repo->FullName : std::string(),
              work->Build ? work->Build->Number : 0);
    (void)q->Requeue(work);
  });
  stream->Data(200, http::kContentJSON, body);
}

}  // namespace

std::string AgentAddress(std::string_view remote_addr) {
  std::string host;
  if (!splitHostPort(remote_addr, host)) host.assign(remote_addr);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::string(AgentLogPort);
  return host + ":" + std::string(AgentLogPort);
}

void PollBuild(http::Context& c) {
  auto q = ToQueue(c);
  if (!q) http::Panic("context value \"queue\" does not exist");
  auto db = ToDatastore(c);
  std::string addr = AgentAddress(c.Req().RemoteAddr());
  log::Info("agent connected and polling builds at {}", addr);

  // The wait holds no thread: the queue keeps the waiter, and whoever completes it (a
  // publisher, or the agent's connection closing) runs the answer.
  auto stream = c.Defer();
  auto gone = std::make_shared<queue::CloseSignal>(c.CloseNotify());
  q->PullAsync(
      [stream, q, db, addr = std::move(addr)](queue::WorkPtr work) {
        if (!work) {
          // The agent left before any work came: nothing was taken.
          stream->Finish(500);
          return;
        }
        auto answer = [stream, q, db, addr, work] { answerPoll(stream, q, db, addr, work); };
        // Never block the publisher (or the I/O thread) on the store.
        if (!stream->Post(answer)) answer();
      },
      std::move(gone));
}

void PushCommit(http::Context& c) {
  auto repo = RequireRepo(c);
  auto db = ToDatastore(c);
  buildReport report;
  if (!c.Bind(report)) return;

  auto owner = db->User(repo->UserID);
  if (!owner) {
    AbortLookup(c, 404, owner.error());
    return;
  }
  auto build = db->BuildNumber(repo, report.build.Number);
  if (!build) {
    AbortLookup(c, 404, build.error());
    return;
  }
  (*build)->Started = report.build.Started;
  (*build)->Finished = report.build.Finished;
  (*build)->Status = report.build.Status;
  if (auto st = mustUpdater(c)->SetBuild(*owner, repo, *build); !st) {
    c.AbortWithError(500, st.error());
    return;
  }
  c.SetStatus(200);
}

void PushBuild(http::Context& c) {
  auto repo = RequireRepo(c);
  auto db = ToDatastore(c);
  const int64_t number = ParseNumberOrZero(c.Param("commit"));
  jobReport report;
  if (!c.Bind(report)) return;

  auto found = LookupJob(c, *db, repo, number, report.job.Number);
  if (!found) return;
  auto& job = *found->job;
  job.Started = report.job.Started;
  job.Finished = report.job.Finished;
  job.ExitCode = report.job.ExitCode;
  job.Status = report.job.Status;
  if (auto st = mustUpdater(c)->SetJob(repo, found->build, found->job); !st) {
    c.AbortWithError(500, st.error());
    return;
  }
  c.SetStatus(200);
}

void PushLogs(http::Context& c) {
  auto repo = RequireRepo(c);
  auto db = ToDatastore(c);
  const int64_t build_number = ParseNumberOrZero(c.Param("commit"));
  const int64_t job_number = ParseNumberOrZero(c.Param("build"));

  auto found = LookupJob(c, *db, repo, build_number, job_number);
  if (!found) return;
  platform::io::ViewReader log(c.Req().Body());
  if (auto st = mustUpdater(c)->SetLogs(repo, found->build, found->job, log); !st) {
    c.AbortWithError(500, st.error());
    return;
  }
  c.SetStatus(200);
}

}  // namespace kelpo::server
