// The feeds for outside tools from the real binary: the SVG status badge of each build status
// and branch, byte for byte, and the CCTray feed, validated with xmllint against the CCTray
// schema. The builds' states come from a remote agent's reports and from the kill road.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "server/badges.h"
#include "test/docker_engine/engine.h"
#include "test/e2e/site.h"
// The test agent's header leaves its log server incomplete.
#include "platform/http/server.h"
#include "test/fakes/agent/fake_agent.h"

namespace kelpo::e2e {
namespace {

using fakes::agent::FakeAgent;
using ::testing::HasSubstr;

constexpr const char* kName = "Hello-World";
constexpr const char* kSecret = "e2e-agent-secret";
constexpr const char* kYaml =
    "build:\n"
    "  image: golang:1.4\n"
    "  commands:\n"
    "    - go test\n";
constexpr const char* kBadgePath = "/api/badges/Codertocat/Hello-World/status.svg";
constexpr const char* kFeedPath = "/api/badges/Codertocat/Hello-World/cc.xml";

// A badge put together from its parts: width W, right box width R, colour C, word position X.
std::string Badge(const std::string& w, const std::string& r, const std::string& c,
                  const std::string& x, const std::string& word) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"20\">" +
         "<linearGradient id=\"a\" x2=\"0\" y2=\"100%\">" +
         "<stop offset=\"0\" stop-color=\"#bbb\" stop-opacity=\".1\"/>" +
         "<stop offset=\"1\" stop-opacity=\".1\"/></linearGradient>" + "<rect rx=\"3\" width=\"" +
         w + "\" height=\"20\" fill=\"#555\"/>" + "<rect rx=\"3\" x=\"37\" width=\"" + r +
         "\" height=\"20\" fill=\"" + c + "\"/>" + "<path fill=\"" + c +
         "\" d=\"M37 0h4v20h-4z\"/>" + "<rect rx=\"3\" width=\"" + w +
         "\" height=\"20\" fill=\"url(#a)\"/>" +
         "<g fill=\"#fff\" text-anchor=\"middle\" "
         "font-family=\"DejaVu Sans,Verdana,Geneva,sans-serif\" font-size=\"11\">" +
         "<text x=\"19.5\" y=\"15\" fill=\"#010101\" fill-opacity=\".3\">build</text>" +
         "<text x=\"19.5\" y=\"14\">build</text>" + "<text x=\"" + x +
         "\" y=\"15\" fill=\"#010101\" fill-opacity=\".3\">" + word + "</text>" + "<text x=\"" + x +
         "\" y=\"14\">" + word + "</text></g></svg>";
}

// The success badge as it goes over the wire.
constexpr std::string_view kSuccessLiteral =
    R"~(<svg xmlns="http://www.w3.org/2000/svg" width="91" height="20"><linearGradient id="a" x2="0" y2="100%"><stop offset="0" stop-color="#bbb" stop-opacity=".1"/><stop offset="1" stop-opacity=".1"/></linearGradient><rect rx="3" width="91" height="20" fill="#555"/><rect rx="3" x="37" width="54" height="20" fill="#4c1"/><path fill="#4c1" d="M37 0h4v20h-4z"/><rect rx="3" width="91" height="20" fill="url(#a)"/><g fill="#fff" text-anchor="middle" font-family="DejaVu Sans,Verdana,Geneva,sans-serif" font-size="11"><text x="19.5" y="15" fill="#010101" fill-opacity=".3">build</text><text x="19.5" y="14">build</text><text x="63" y="15" fill="#010101" fill-opacity=".3">success</text><text x="63" y="14">success</text></g></svg>)~";

enum class Kind { Success, Started, Failure, Error, None };

struct BadgeCase {
  Kind kind;
  std::string_view constant;
  std::string built;
  size_t length;
};

const std::vector<BadgeCase>& Badges() {
  static const std::vector<BadgeCase> badges = {
      {Kind::Success, server::badgeSuccess, Badge("91", "54", "#4c1", "63", "success"), 720},
      {Kind::Started, server::badgeStarted, Badge("87", "50", "#dfb317", "61", "started"), 726},
      {Kind::Failure, server::badgeFailure, Badge("83", "46", "#e05d44", "59", "failure"), 726},
      {Kind::Error, server::badgeError, Badge("76", "39", "#9f9f9f", "55.5", "error"), 726},
      {Kind::None, server::badgeNone, Badge("75", "38", "#9f9f9f", "55", "none"), 720},
  };
  return badges;
}

const BadgeCase& BadgeOf(Kind kind) {
  for (const auto& b : Badges()) {
    if (b.kind == kind) return b;
  }
  return Badges().back();
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Success:
      return "success";
    case Kind::Started:
      return "started";
    case Kind::Failure:
      return "failure";
    case Kind::Error:
      return "error";
    case Kind::None:
      return "none";
  }
  return "?";
}

TEST(Badges, TheFiveBadgesAreTheDocumentsTheyShouldBe) {
  for (const auto& b : Badges()) {
    SCOPED_TRACE(KindName(b.kind));
    EXPECT_EQ(b.constant, b.built);
    EXPECT_EQ(b.constant.size(), b.length);
    EXPECT_EQ(b.built.size(), b.length);
  }
  EXPECT_EQ(server::badgeSuccess, kSuccessLiteral);
  EXPECT_EQ(BadgeOf(Kind::Success).built, kSuccessLiteral);
}

class Feeds : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zone of its own with a half-hour offset, so the feed's times show which zone they
    // were written in.
    ASSERT_TRUE(site.Begin({.agent_secret = kSecret, .env = {"TZ=<+0530>-5:30"}}));
    // A kill cancels the jobs' containers on the shared engine, named after job identifiers.
    ASSERT_TRUE(site.RaiseJobIDs(kelpo::testing::UniqueJobID()));
    ASSERT_TRUE(site.Activate(kName));  // private: the feeds still answer anybody
    auto started = FakeAgent::Start(
        {.server = site.Server(), .secret = kSecret, .address = "127.0.0.20", .serve_logs = false});
    ASSERT_TRUE(started) << started.error().Message();
    agent = std::move(*started);
  }

  // Delivers a push of branch at sha: a new pending build.
  void Push(const std::string& branch, const std::string& sha) {
    site.gh.SetFile(kOwner, kName, ".kelpo.yml", sha, kYaml);
    Response res = site.Deliver(kName, PushPayload(kName, branch, sha));
    ASSERT_EQ(res.status, 200) << res.body << "\n" << site.kelpo->Output();
  }

  // Reports the build's state as an agent does.
  void Report(int number, const std::string& status, int64_t started = 0, int64_t finished = 0) {
    auto res = agent->PushBuild(kOwner, kName,
                                {{"number", number},
                                 {"status", status},
                                 {"started_at", started},
                                 {"finished_at", finished}});
    ASSERT_TRUE(res) << res.error().Message();
    ASSERT_EQ(res->status, 200) << status;
  }

  // The badge as an anonymous visitor and as octocat see it; both must be the same.
  void ExpectBadge(const std::string& query, Kind kind) {
    SCOPED_TRACE("badge" + query);
    Response anonymous = site.Anonymous("GET", kBadgePath + query);
    Response signed_in = site.Call("GET", kBadgePath + query);
    for (const Response* res : {&anonymous, &signed_in}) {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->Header("Content-Type"), "image/svg+xml");
      EXPECT_TRUE(res->body == BadgeOf(kind).built)
          << "expected the " << KindName(kind) << " badge, got " << res->body;
    }
  }

  Site site;
  std::unique_ptr<FakeAgent> agent;
};

TEST_F(Feeds, BadgeOfEachStatusAndBranch) {
  if (IsSkipped() || HasFatalFailure()) return;
  // No build yet: the "none" badge, and no feed.
  ExpectBadge("", Kind::None);
  Response feed = site.Anonymous("GET", kFeedPath);
  EXPECT_EQ(feed.status, 404);
  EXPECT_EQ(feed.body, "");
  // Only registered repositories have badges.
  EXPECT_EQ(site.Anonymous("GET", "/api/badges/Codertocat/Spoon-Knife/status.svg").status, 401);
  EXPECT_EQ(site.Call("GET", "/api/badges/Codertocat/Spoon-Knife/status.svg").status, 404);

  Push("master", "6113728f27ae82c7b1a177c8d03f9e96e0adf246");
  ExpectBadge("", Kind::Started);
  const struct {
    std::string status;
    Kind kind;
  } statuses[] = {
      {"running", Kind::Started}, {"success", Kind::Success}, {"failure", Kind::Failure},
      {"error", Kind::Error},     {"killed", Kind::Error},    {"skipped", Kind::None},
      {"pending", Kind::Started},
  };
  for (const auto& s : statuses) {
    SCOPED_TRACE("status " + s.status);
    Report(1, s.status, 1400000000);
    ExpectBadge("", s.kind);
    ExpectBadge("?branch=", s.kind);
    ExpectBadge("?branch=master", s.kind);
  }

  // A newer build of another branch: the default branch keeps its own badge.
  Report(1, "success", 1400000000, 1400000060);
  Push("feature", "7d1b31e74ee336d15cbd21741bc88a537ed063a0");
  ExpectBadge("?branch=feature", Kind::Started);
  Response killed = site.Call("DELETE", Site::RepoPath(kName) + "/builds/2");
  ASSERT_EQ(killed.status, 200) << killed.body;
  EXPECT_EQ(ParseBody(killed)["status"], "killed");
  ExpectBadge("?branch=feature", Kind::Error);
  // The agent's later report stands over the kill.
  Report(2, "failure", 1400000100, 1400000200);
  ExpectBadge("?branch=feature", Kind::Failure);
  ExpectBadge("", Kind::Success);
  ExpectBadge("?branch=", Kind::Success);
  ExpectBadge("?branch=master", Kind::Success);
  ExpectBadge("?branch=gh-pages", Kind::None);
}

// xmllint's verdict on a document: its exit status and what it printed.
struct Verdict {
  int status = -1;
  std::string output;
};

Verdict Validate(const TempDir& dir, const std::string& schema, const std::string& document) {
  const std::string xsd = dir.Write("schema.xsd", schema);
  const std::string xml = dir.Write("cc.xml", document);
  Verdict v;
  const std::string command = "xmllint --noout --schema '" + xsd + "' '" + xml + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return v;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) v.output.append(buf, n);
  const int status = pclose(p);
  v.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return v;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(Feeds, CCTrayFeedOfTheNewestBuild) {
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string schema = ReadFile(KELPO_SOURCE_DIR "/test/testdata/cctray/schema.xsd");
  // A repository's name holds a "/", which an NMTOKEN cannot: the test's copy of the schema
  // takes any string there.
  const std::string narrow = R"(<xs:attribute name="name" type="xs:NMTOKEN" use="required" />)";
  const auto at = schema.find(narrow);
  ASSERT_NE(at, std::string::npos) << "the schema changed";
  std::string widened = schema;
  widened.replace(at, narrow.size(),
                  R"(<xs:attribute name="name" type="xs:string" use="required" />)");
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());

  const std::string web = site.kelpo->URL() + "/Codertocat/Hello-World";
  auto project = [&](const std::string& activity, const std::string& status,
                     const std::string& label, const std::string& time) {
    return "<Projects><Project name=\"Codertocat/Hello-World\" activity=\"" + activity +
           "\" lastBuildStatus=\"" + status + "\" lastBuildLabel=\"" + label +
           "\" lastBuildTime=\"" + time + "\" webUrl=\"" + web + "\"></Project></Projects>";
  };

  Push("master", "6113728f27ae82c7b1a177c8d03f9e96e0adf246");
  // Waiting or running: building, nothing known yet, and no time, which the schema would not
  // take (it wants a date), so this case is checked by its content.
  const std::string building = project("Building", "Unknown", "Unknown", "");
  for (const std::string status : {"pending", "running"}) {
    SCOPED_TRACE(status);
    Report(1, status, 1400000000);
    Response res = site.Anonymous("GET", kFeedPath);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_EQ(res.body, building);
  }
  EXPECT_NE(Validate(dir, widened, building).status, 0) << "xmllint takes an empty date";

  // Finished: sleeping, with the number and the start time in the server's zone (+05:30).
  const struct {
    std::string status;
    int64_t started;
    std::string feed_status, time;
  } finished[] = {
      {"success", 1400000000, "Success", "2014-05-13T22:23:20+05:30"},
      {"failure", 1400000000, "Failure", "2014-05-13T22:23:20+05:30"},
      {"error", 1400003600, "Exception", "2014-05-13T23:23:20+05:30"},
      {"killed", 0, "Exception", "1970-01-01T05:30:00+05:30"},
      {"skipped", 1400000000, "Unknown", "2014-05-13T22:23:20+05:30"},
  };
  for (const auto& f : finished) {
    SCOPED_TRACE(f.status);
    Report(1, f.status, f.started, f.started + 60);
    Response res = site.Call("GET", kFeedPath);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_EQ(res.body, project("Sleeping", f.feed_status, "1", f.time));
    Verdict v = Validate(dir, widened, res.body);
    EXPECT_EQ(v.status, 0) << v.output << "\n" << res.body;
    EXPECT_THAT(v.output, HasSubstr("validates"));
  }
  // The schema as published refuses the name, which is why the copy above is widened.
  Report(1, "success", 1400000000, 1400000060);
  Response res = site.Anonymous("GET", kFeedPath);
  Verdict strict = Validate(dir, schema, res.body);
  EXPECT_NE(strict.status, 0) << strict.output;
  EXPECT_THAT(strict.output, HasSubstr("NMTOKEN"));

  // The newest build is the one described, whatever its branch.
  Push("feature", "7d1b31e74ee336d15cbd21741bc88a537ed063a0");
  Report(2, "failure", 1400007200, 1400007260);
  EXPECT_EQ(site.Anonymous("GET", kFeedPath).body,
            project("Sleeping", "Failure", "2", "2014-05-14T00:23:20+05:30"));
}

}  // namespace
}  // namespace kelpo::e2e
