// The server-sent event streams of the real binary: a job's live log read from the remote agent
// that runs it and from a real container of the embedded runner (ids as byte offsets), and the
// repository event streams that browsers follow (each follower gets each of its repository's
// events once, and nothing of other repositories).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "test/docker_engine/engine.h"
#include "test/e2e/site.h"
// The test agent's header leaves its log server incomplete.
#include "platform/http/server.h"
#include "test/fakes/agent/fake_agent.h"

namespace kelpo::e2e {
namespace {

using fakes::agent::FakeAgent;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kName = "Hello-World";
constexpr const char* kOther = "Spoon-Knife";
constexpr const char* kSecret = "e2e-agent-secret";
constexpr int64_t t0 = 1400000000;  // a start time the agents report

constexpr const char* kTwoJobs =
    "build:\n"
    "  image: golang:1.4\n"
    "  commands:\n"
    "    - go test\n"
    "matrix:\n"
    "  GO_VERSION:\n"
    "    - \"1.4\"\n"
    "    - \"1.3\"\n";

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Text as an event's data line carries it.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void ExpectEmptyFailure(EventStream& s, int status) {
  EXPECT_EQ(s.Status(), status);
  EXPECT_EQ(s.Head().Header("Content-Type"), "text/event-stream");
  EXPECT_TRUE(s.WaitEnd()) << "a failure answer that does not end";
  EXPECT_EQ(s.Pending(), "");
}

TEST(AgentLiveLog, FramesOfTheAgentBecomeEventsWithByteOffsets) {
  Site site;
  if (!site.Begin({.agent_secret = kSecret})) return;
  ASSERT_TRUE(site.Activate(kName));
  const Json push = PushPayload(kName);
  site.gh.SetFile(kOwner, kName, ".kelpo.yml", HeadSha(push), kTwoJobs);
  Response delivered = site.Deliver(kName, push);
  ASSERT_EQ(delivered.status, 200) << site.kelpo->Output();
  ASSERT_EQ(ParseBody(delivered)["jobs"].size(), 2u);
  const int64_t job1 = ParseBody(delivered)["jobs"][0]["id"].get<int64_t>();
  const int64_t job2 = ParseBody(delivered)["jobs"][1]["id"].get<int64_t>();
  const uint16_t port = site.kelpo->Port();

  // No agent has taken the build yet, so there is nobody to read from.
  {
    auto s = EventStream::Open(port, site.StreamPath(kName, "/1/1"));
    ASSERT_TRUE(s);
    ExpectEmptyFailure(*s, 500);
  }

  auto agent =
      FakeAgent::Start({.server = site.Server(), .secret = kSecret, .address = "127.0.0.10"});
  ASSERT_TRUE(agent) << agent.error().Message();
  auto work = (*agent)->Poll();
  ASSERT_TRUE(work) << work.error().Message();
  ASSERT_EQ(work->status, 200) << work->body;

  auto live = EventStream::Open(port, site.StreamPath(kName, "/1/1"));
  ASSERT_TRUE(live);
  ASSERT_EQ(live->Status(), 200);
  EXPECT_EQ(live->Head().Header("Content-Type"), "text/event-stream");
  auto log = (*agent)->Job(job1);
  ASSERT_TRUE(log->WaitOpen(1)) << "the server did not ask the agent for the live log";
  EXPECT_EQ((*agent)->LogRequests(),
            std::vector<std::string>{"/stream/" + std::to_string(job1) + "?token=" + kSecret});

  // Each frame, of standard output or standard error, is one event as it comes; its id is the
  // number of log bytes sent before it. A frame that arrives in pieces is still one event.
  const std::string split = fakes::agent::Frame(1, "in two pieces");
  struct Step {
    std::function<void()> send;
    std::string id, data;
  } steps[] = {
      {[&] { log->Stdout("hello"); }, "0", "hello"},
      {[&] { log->Stderr("abc"); }, "5", "abc"},
      {[&] { log->Stdout("two\nlines\r\n"); }, "8", "two\\nlines\\r\\n"},
      {[&] { log->Stdout(""); }, "19", ""},
      {[&] {
         log->Raw(split.substr(0, 10));
         log->Raw(split.substr(10));
       },
       "19", "in two pieces"},
      {[&] { log->Stderr("after\n"); }, "32", "after\\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE("event " + step.id + " \"" + step.data + "\"");
    step.send();
    auto event = live->Next();
    ASSERT_TRUE(event) << "no event";
    EXPECT_EQ(event->raw, "id: " + step.id + "\nevent: message\ndata: " + step.data);
  }
  // The agent's answer ends with the job: so does the stream.
  log->End();
  EXPECT_TRUE(live->WaitEnd()) << "the stream outlived its source";
  EXPECT_EQ(live->Pending(), "");
  EXPECT_FALSE(live->Next(0ms));

  // A browser that leaves closes its request to the agent, also before the job printed
  // anything.
  auto second = (*agent)->Job(job2);
  {
    auto silent = EventStream::Open(port, site.StreamPath(kName, "/1/2"));
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->Status(), 200);
    ASSERT_TRUE(second->WaitOpen(1));
    silent->Close();
    EXPECT_TRUE(second->WaitOpen(0)) << "the request to the agent stayed open";
  }
  auto leaving = EventStream::Open(port, site.StreamPath(kName, "/1/2"));
  ASSERT_TRUE(leaving);
  ASSERT_EQ(leaving->Status(), 200);
  ASSERT_TRUE(second->WaitOpen(1));
  second->Stdout("still running\n");
  auto first = leaving->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "still running\\n");
  leaving->Close();
  EXPECT_TRUE(second->WaitOpen(0)) << "the request to the agent stayed open";

  // The agent's refusal is the stream's answer; numbers that find nothing are not found.
  (*agent)->AnswerStatus(job2, 401);
  auto refused = EventStream::Open(port, site.StreamPath(kName, "/1/2"));
  ASSERT_TRUE(refused);
  ExpectEmptyFailure(*refused, 401);
  for (const std::string rest : {"/1/9", "/2/1", "/x/1", "/1/x"}) {
    SCOPED_TRACE(rest);
    auto missing = EventStream::Open(port, site.StreamPath(kName, rest));
    ASSERT_TRUE(missing);
    ExpectEmptyFailure(*missing, 404);
  }
  // The repository is private: anonymous browsers are turned away by the gate.
  auto anonymous = EventStream::Open(port, "/api/stream/Codertocat/Hello-World/1/1");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->Status(), 401);
  EXPECT_EQ((*agent)->LogRequests().size(), 4u) << "requests to the agent: one per opened stream";
}

// The repository event streams. The agents' reports are the only source of events here, so
// each one can be waited for.
TEST(RepoEvents, EachFollowerGetsEachEventOfItsRepositoryOnce) {
  Site site;
  if (!site.Begin({.agent_secret = kSecret})) return;
  for (const char* name : {kName, kOther}) {
    ASSERT_TRUE(site.Activate(name));
    const Json push = PushPayload(name);
    site.gh.SetFile(kOwner, name, ".kelpo.yml", HeadSha(push), kTwoJobs);
    ASSERT_EQ(site.Deliver(name, push).status, 200) << site.kelpo->Output();
  }
  const uint16_t port = site.kelpo->Port();
  auto agent = FakeAgent::Start(
      {.server = site.Server(), .secret = kSecret, .address = "127.0.0.11", .serve_logs = false});
  ASSERT_TRUE(agent) << agent.error().Message();

  auto anonymous = EventStream::Open(port, "/api/stream/Codertocat/Hello-World");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->Status(), 401);

  auto a1 = EventStream::Open(port, site.StreamPath(kName));
  auto a2 = EventStream::Open(port, site.StreamPath(kName));
  auto b = EventStream::Open(port, site.StreamPath(kOther));
  ASSERT_TRUE(a1 && a2 && b);
  for (auto* s : {a1.get(), a2.get(), b.get()}) {
    ASSERT_EQ(s->Status(), 200);
    EXPECT_EQ(s->Head().Header("Content-Type"), "text/event-stream");
  }

  // One event for a follower: the build with its jobs as JSON, named "message", without id.
  auto next = [](EventStream& s, const char* who) -> Json {
    auto event = s.Next();
    if (!event) {
      ADD_FAILURE() << who << " got no event";
      return Json();
    }
    EXPECT_FALSE(event->has_id) << event->raw;
    EXPECT_EQ(event->name, "message");
    EXPECT_TRUE(event->raw.starts_with("event: message\ndata: ")) << event->raw;
    EXPECT_EQ(Occurrences(event->raw, "\n"), 1u) << "one line for the name, one for the data";
    Json build = Json::parse(event->data, nullptr, false);
    EXPECT_TRUE(build.is_object()) << event->data;
    return build;
  };

  struct Report {
    std::string what;
    std::function<Result<fakes::agent::Answer>()> send;
    std::function<void(const Json&)> check;
  } reports[] = {
      {"build running",
       [&] {
         return (*agent)->PushBuild(kOwner, kName,
                                    {{"number", 1}, {"status", "running"}, {"started_at", t0}});
       },
       [](const Json& build) {
         EXPECT_EQ(build["status"], "running");
         EXPECT_EQ(build["started_at"], t0);
       }},
      {"job 1 running",
       [&] {
         return (*agent)->PushJob(kOwner, kName, "1",
                                  {{"number", 1}, {"status", "running"}, {"started_at", t0}});
       },
       [](const Json& build) { EXPECT_EQ(build["jobs"][0]["status"], "running"); }},
      {"job 1 success",
       [&] {
         return (*agent)->PushJob(kOwner, kName, "1",
                                  {{"number", 1},
                                   {"status", "success"},
                                   {"exit_code", 0},
                                   {"started_at", t0},
                                   {"finished_at", t0 + 3}});
       },
       [](const Json& build) {
         EXPECT_EQ(build["jobs"][0]["status"], "success");
         EXPECT_EQ(build["jobs"][0]["finished_at"], t0 + 3);
         EXPECT_EQ(build["jobs"][1]["status"], "pending");
       }},
  };
  for (const auto& r : reports) {
    SCOPED_TRACE(r.what);
    auto sent = r.send();
    ASSERT_TRUE(sent) << sent.error().Message();
    ASSERT_EQ(sent->status, 200);
    const std::pair<EventStream*, const char*> followers[] = {{a1.get(), "first follower"},
                                                              {a2.get(), "second follower"}};
    for (auto [s, who] : followers) {
      Json build = next(*s, who);
      EXPECT_EQ(build["number"], 1) << who;
      EXPECT_EQ(build["jobs"].size(), 2u) << who << ": the build comes with its jobs";
      r.check(build);
    }
  }

  // The other repository's change reaches its own follower only. Then one more change of the
  // first repository: once it has arrived, the other one would have been relayed before it.
  auto other = (*agent)->PushBuild(kOwner, kOther,
                                   {{"number", 1}, {"status", "running"}, {"started_at", 4242}});
  ASSERT_TRUE(other && other->status == 200);
  Json seen_by_b = next(*b, "follower of the other repository");
  EXPECT_EQ(seen_by_b["started_at"], 4242);
  auto marker = (*agent)->PushJob(kOwner, kName, "1",
                                  {{"number", 2}, {"status", "running"}, {"started_at", t0 + 3}});
  ASSERT_TRUE(marker && marker->status == 200);
  for (auto* s : {a1.get(), a2.get()}) {
    Json build = next(*s, "follower");
    EXPECT_EQ(build["started_at"], t0) << "an event of the other repository: " << build.dump();
    EXPECT_EQ(build["jobs"][1]["status"], "running");
  }
  // Nothing else is on its way: no copy, nothing of the other repository.
  EXPECT_FALSE(a1->Next(300ms));
  EXPECT_FALSE(a2->Next(0ms));
  EXPECT_FALSE(b->Next(0ms));

  // A follower that leaves is unsubscribed; the others go on.
  EXPECT_EQ(Occurrences(site.kelpo->Output(), "closed event stream"), 0u);
  a2->Close();
  EXPECT_TRUE(Eventually([&] {
    return Occurrences(site.kelpo->Output(), "closed event stream") == 1;
  })) << site.kelpo->Output();
  auto done = (*agent)->PushBuild(
      kOwner, kName,
      {{"number", 1}, {"status", "success"}, {"started_at", t0}, {"finished_at", t0 + 9}});
  ASSERT_TRUE(done && done->status == 200);
  EXPECT_EQ(next(*a1, "remaining follower")["status"], "success");
  EXPECT_FALSE(b->Next(200ms));
  a1->Close();
  b->Close();
  EXPECT_TRUE(Eventually([&] {
    return Occurrences(site.kelpo->Output(), "closed event stream") == 3;
  })) << site.kelpo->Output();
}

// The live log of a job that the embedded runner runs in a container of the test Docker
// Engine: the container's output arrives while it runs, and the stream ends with it.
TEST(ContainerLiveLog, OutputOfARunningContainerArrivesAndEndsWithIt) {
  KELPO_NEED_DOCKER(docker);
  setenv("DOCKER_HOST", docker.c_str(), 1);
  Site site;
  if (!site.Begin({})) return;
  ASSERT_TRUE(site.RaiseJobIDs(kelpo::testing::UniqueJobID()));
  ASSERT_TRUE(site.Activate(kName));
  const Json push = PushPayload(kName);
  site.gh.SetFile(kOwner, kName, ".kelpo.yml", HeadSha(push),
                  "build:\n"
                  "  image: golang:1.4\n"
                  "  commands:\n"
                  "    - go test\n"
                  "matrix:\n"
                  "  KELPO_TEST:\n"
                  "    - out=live-log-begins sleep=4\n");
  Response delivered = site.Deliver(kName, push);
  ASSERT_EQ(delivered.status, 200) << site.kelpo->Output();
  const uint16_t port = site.kelpo->Port();
  const std::string build_path = Site::RepoPath(kName) + "/builds/1";

  // The stream opens once the job's container runs; before that it is not found.
  std::unique_ptr<EventStream> live;
  ASSERT_TRUE(Eventually(
      [&] {
        live = EventStream::Open(port, site.StreamPath(kName, "/1/1"));
        if (!live) return true;
        if (live->Status() == 200) return true;
        EXPECT_EQ(live->Status(), 404);
        return false;
      },
      90s))
      << site.kelpo->Output();
  ASSERT_TRUE(live);
  ASSERT_EQ(live->Status(), 200);
  EXPECT_EQ(live->Head().Header("Content-Type"), "text/event-stream");

  std::vector<Event> events;
  bool running_at_first_tick = false;
  for (;;) {
    auto event = live->Next(30s);
    if (!event) break;
    if (event->data.starts_with("tick 0") && !running_at_first_tick) {
      // Read while the job still runs: the ticks go on for seconds after this one.
      const Json shown = ParseBody(site.Call("GET", build_path));
      running_at_first_tick = shown.contains("jobs") && shown["jobs"].size() == 1 &&
                              shown["jobs"][0].value("status", "") == "running";
    }
    events.push_back(*event);
  }
  ASSERT_TRUE(live->Ended()) << "the stream did not end with the container";
  EXPECT_TRUE(running_at_first_tick) << "the output did not arrive while the job ran";
  ASSERT_FALSE(events.empty());

  // The build finishes; its stored log is the same output, and each event's id is the offset
  // of its piece within it.
  Json final_build;
  ASSERT_TRUE(Eventually(
      [&] {
        final_build = ParseBody(site.Call("GET", build_path));
        return final_build.value("status", "") == "success";
      },
      60s))
      << final_build.dump() << "\n"
      << site.kelpo->Output();
  Response stored = site.Call("GET", Site::RepoPath(kName) + "/logs/1/1");
  ASSERT_EQ(stored.status, 200);
  const std::string& log = stored.body;
  EXPECT_THAT(log, HasSubstr("\nlive-log-begins\ntick 0\ntick 1\ntick 2\ntick 3\n"));
  EXPECT_THAT(log, HasSubstr("kelpo-build: exiting with 0"));
  std::string wire;
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i) + ": " + events[i].raw);
    ASSERT_TRUE(events[i].has_id);
    EXPECT_EQ(events[i].name, "message");
    const size_t at = std::stoull(events[i].id);
    const size_t end = i + 1 < events.size() ? std::stoull(events[i + 1].id) : log.size();
    ASSERT_LE(at, end);
    ASSERT_LE(end, log.size());
    if (i == 0) {
      EXPECT_EQ(at, 0u);
    }
    EXPECT_EQ(events[i].data, Escaped(log.substr(at, end - at)));
    wire += events[i].data;
  }
  EXPECT_EQ(wire, Escaped(log)) << "the stream and the stored log differ";
  for (int i = 0; i < 4; ++i) {
    EXPECT_THAT(wire, HasSubstr("tick " + std::to_string(i) + "\\n"));
  }

  // Once the build's containers are gone there is no live log to read.
  ASSERT_TRUE(Eventually(
      [&] {
        auto late = EventStream::Open(port, site.StreamPath(kName, "/1/1"));
        return late && late->Status() == 404;
      },
      60s));
}

}  // namespace
}  // namespace kelpo::e2e
