/*
 * Checks the status badges and the CCTray feed through whole requests, comparing the answers as
 * exact text. One plain test pins the badge constants to literal copies of the documents. The
 * others share a fixture that stores one user and one private repository; most add builds to it
 * and then read the badge, the feed or both, once per database engine. The last of them also hands
 * the feed to the external xmllint program, so it needs that tool installed and the schema present
 * in the source tree.
 */
#include "server/badges.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "server/handlers_fixture_test.h"

namespace kelpo::server::testing {
namespace {

// The five badges as they must go out, byte for byte.
const std::string kSuccess =
    R"~(<svg xmlns="http://www.w3.org/2000/svg" width="91" height="20"><linearGradient id="a" x2="0" y2="100%"><stop offset="0" stop-color="#bbb" stop-opacity=".1"/><stop offset="1" stop-opacity=".1"/></linearGradient><rect rx="3" width="91" height="20" fill="#555"/><rect rx="3" x="37" width="54" height="20" fill="#4c1"/><path fill="#4c1" d="M37 0h4v20h-4z"/><rect rx="3" width="91" height="20" fill="url(#a)"/><g fill="#fff" text-anchor="middle" font-family="DejaVu Sans,Verdana,Geneva,sans-serif" font-size="11"><text x="19.5" y="15" fill="#010101" fill-opacity=".3">build</text><text x="19.5" y="14">build</text><text x="63" y="15" fill="#010101" fill-opacity=".3">success</text><text x="63" y="14">success</text></g></svg>)~";
// In all five documents the full width is the 37 units of the "build" label plus the coloured
// part: 87 = 37 + 50 here, 83 = 37 + 46 for failure. A longer status word means changing both
// widths.
const std::string kStarted =
    R"~(<svg xmlns="http://www.w3.org/2000/svg" width="87" height="20"><linearGradient id="a" x2="0" y2="100%"><stop offset="0" stop-color="#bbb" stop-opacity=".1"/><stop offset="1" stop-opacity=".1"/></linearGradient><rect rx="3" width="87" height="20" fill="#555"/><rect rx="3" x="37" width="50" height="20" fill="#dfb317"/><path fill="#dfb317" d="M37 0h4v20h-4z"/><rect rx="3" width="87" height="20" fill="url(#a)"/><g fill="#fff" text-anchor="middle" font-family="DejaVu Sans,Verdana,Geneva,sans-serif" font-size="11"><text x="19.5" y="15" fill="#010101" fill-opacity=".3">build</text><text x="19.5" y="14">build</text><text x="61" y="15" fill="#010101" fill-opacity=".3">started</text><text x="61" y="14">started</text></g></svg>)~";
const std::string kFailure =
    R"~(<svg xmlns="http://www.w3.org/2000/svg" width="83" height="20"><linearGradient id="a" x2="0" y2="100%"><stop offset="0" stop-color="#bbb" stop-opacity=".1"/><stop offset="1" stop-opacity=".1"/></linearGradient><rect rx="3" width="83" height="20" fill="#555"/><rect rx="3" x="37" width="46" height="20" fill="#e05d44"/><path fill="#e05d44" d="M37 0h4v20h-4z"/><rect rx="3" width="83" height="20" fill="url(#a)"/><g fill="#fff" text-anchor="middle" font-family="DejaVu Sans,Verdana,Geneva,sans-serif" font-size="11"><text x="19.5" y="15" fill="#010101" fill-opacity=".3">build</text><text x="19.5" y="14">build</text><text x="59" y="15" fill="#010101" fill-opacity=".3">failure</text><text x="59" y="14">failure</text></g></svg>)~";
// Shares its grey with the "none" badge, so only the widths, the word and its position tell the
// two apart.
const std::string kError =
    R"~(<svg xmlns="http://www.w3.org/2000/svg" width="76" height="20"><linearGradient id="a" x2="0" y2="100%"><stop offset="0" stop-color="#bbb" stop-opacity=".1"/><stop offset="1" stop-opacity=".1"/></linearGradient><rect rx="3" width="76" height="20" fill="#555"/><rect rx="3" x="37" width="39" height="20" fill="#9f9f9f"/><path fill="#9f9f9f" d="M37 0h4v20h-4z"/><rect rx="3" width="76" height="20" fill="url(#a)"/><g fill="#fff" text-anchor="middle" font-family="DejaVu Sans,Verdana,Geneva,sans-serif" font-size="11"><text x="19.5" y="15" fill="#010101" fill-opacity=".3">build</text><text x="19.5" y="14">build</text><text x="55.5" y="15" fill="#010101" fill-opacity=".3">error</text><text x="55.5" y="14">error</text></g></svg>)~";
const std::string kNone =
    R"~(<svg xmlns="http://www.w3.org/2000/svg" width="75" height="20"><linearGradient id="a" x2="0" y2="100%"><stop offset="0" stop-color="#bbb" stop-opacity=".1"/><stop offset="1" stop-opacity=".1"/></linearGradient><rect rx="3" width="75" height="20" fill="#555"/><rect rx="3" x="37" width="38" height="20" fill="#9f9f9f"/><path fill="#9f9f9f" d="M37 0h4v20h-4z"/><rect rx="3" width="75" height="20" fill="url(#a)"/><g fill="#fff" text-anchor="middle" font-family="DejaVu Sans,Verdana,Geneva,sans-serif" font-size="11"><text x="19.5" y="15" fill="#010101" fill-opacity=".3">build</text><text x="19.5" y="14">build</text><text x="55" y="15" fill="#010101" fill-opacity=".3">none</text><text x="55" y="14">none</text></g></svg>)~";

TEST(Badges, ConstantsAreTheFixedDocuments) {
  EXPECT_EQ(badgeSuccess, kSuccess);
  EXPECT_EQ(badgeStarted, kStarted);
  EXPECT_EQ(badgeFailure, kFailure);
  EXPECT_EQ(badgeError, kError);
  EXPECT_EQ(badgeNone, kNone);
  // The sizes follow from the text: "started" is as long as "success", but its colour has three
  // more characters and occurs twice, giving 726 against 720. They also catch a wrong edit made
  // alike in the header and in the copies above.
  EXPECT_EQ(badgeSuccess.size(), 720u);
  EXPECT_EQ(badgeStarted.size(), 726u);
  EXPECT_EQ(badgeFailure.size(), 726u);
  EXPECT_EQ(badgeError.size(), 726u);
  EXPECT_EQ(badgeNone.size(), 720u);
}

// Runs with a fixed local time zone so feed times are predictable.
class FeedsTest : public HandlerTest {
 protected:
  void SetUp() override {
    // The zone must be in place before any feed is rendered; tzset makes the C library take up the
    // changed variable.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    HandlerTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so this one has to stop
    // by itself before it uses the datastore.
    if (!db || HasFatalFailure()) return;
    owner = AddUser("octocat");
    repo = AddRepo("o", "n", *owner, /*is_private=*/true);
  }

  // The query is appended to the path as it is, so it must bring its own "?".
  Response Badge(const std::string& query = "") {
    return Do("GET", "/api/badges/o/n/status.svg" + query);
  }
  Response Feed() { return Do("GET", "/api/badges/o/n/cc.xml"); }

  std::shared_ptr<types::User> owner;
  std::shared_ptr<types::Repo> repo;
};

// Every request below is anonymous and the repository is private: badges and feeds answer
// anyone who names a registered repository.
TEST_P(FeedsTest, BadgeOfEachStatus) {
  // The badge is a reference to one of the constants above, which outlive the table.
  struct Case {
    const char* status;
    const std::string& badge;
  };
  // The last status is one badgeFor does not know, so it falls through to the "none" badge.
  const Case cases[] = {
      {"success", kSuccess}, {"pending", kStarted}, {"running", kStarted}, {"failure", kFailure},
      {"error", kError},     {"killed", kError},    {"unheard-of", kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Builds pile up in the same repository, so each pass relies on the badge following the newest
    // one.
    AddBuild(*repo, c.status);
    auto r = Badge();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "image/svg+xml");
    EXPECT_EQ(r.body, c.badge);
  }
}

// The same empty repository gets two different answers: the badge has a picture for "none", while
// the feed has no project state to report.
TEST_P(FeedsTest, NoBuildsGivesTheNoneBadgeAndNoFeed) {
  auto badge = Badge();
  EXPECT_EQ(badge.status, 200);
  EXPECT_EQ(badge.body, kNone);
  auto feed = Feed();
  EXPECT_EQ(feed.status, 404);
  EXPECT_EQ(feed.body, "");
}

// The newer build is on "dev", so a lookup that ignored the branch would show success for the
// first two requests.
TEST_P(FeedsTest, BadgeFollowsTheBranch) {
  AddBuild(*repo, "failure", {"failure"}, "master");
  AddBuild(*repo, "success", {"success"}, "dev");  // newer, on another branch
  EXPECT_EQ(Badge().body, kFailure);               // the default branch
  EXPECT_EQ(Badge("?branch=").body, kFailure);     // empty means the default branch
  EXPECT_EQ(Badge("?branch=dev").body, kSuccess);
  EXPECT_EQ(Badge("?branch=gone").body, kNone);
  auto r = Badge("?branch=gone");
  EXPECT_EQ(r.status, 200);
}

// The answer for a missing name depends on the caller: 401 without a session, 404 with one.
TEST_P(FeedsTest, UnknownRepositoryIsRefused) {
  auto anonymous = Do("GET", "/api/badges/o/missing/status.svg");
  EXPECT_EQ(anonymous.status, 401);
  auto signed_in = Do("GET", "/api/badges/o/missing/cc.xml", Bearer(SessionToken(*owner)));
  EXPECT_EQ(signed_in.status, 404);
}

TEST_P(FeedsTest, RunningBuild) {
  AddBuild(*repo, "running", {"running"});
  EXPECT_EQ(Badge().body, kStarted);
  auto feed = Feed();
  EXPECT_EQ(feed.status, 200);
  // An unfinished build has no result yet, so status and label read "Unknown" and the time is
  // empty, while the activity shows the work.
  EXPECT_EQ(feed.body,
            "<Projects><Project name=\"o/n\" activity=\"Building\" lastBuildStatus=\"Unknown\" "
            "lastBuildLabel=\"Unknown\" lastBuildTime=\"\" "
            "webUrl=\"http://ci.example.com/o/n\"></Project></Projects>");
}

TEST_P(FeedsTest, KilledBuildThatNeverStarted) {
  AddBuild(*repo, "killed", {"killed"}, "master", /*started=*/0, /*finished=*/0);
  EXPECT_EQ(Badge().body, kError);
  auto feed = Feed();
  EXPECT_EQ(feed.status, 200);
  // A finish time of 0 is still printed as a time: the Unix epoch, which is 01:00 in the fixture's
  // zone.
  EXPECT_EQ(feed.body,
            "<Projects><Project name=\"o/n\" activity=\"Sleeping\" lastBuildStatus=\"Exception\" "
            "lastBuildLabel=\"1\" lastBuildTime=\"1970-01-01T01:00:00+01:00\" "
            "webUrl=\"http://ci.example.com/o/n\"></Project></Projects>");
}

// A file that cannot be opened yields an empty string, which validate then reports as a schema
// without the attribute.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// xmllint's verdict on document against the CCTray schema, with the project name widened to
// a string ("owner/name" is no NMTOKEN).
std::string validate(const std::string& document, int* status) {
  std::string schema = readFile(KELPO_SOURCE_DIR "/test/testdata/cctray/schema.xsd");
  const std::string narrow = R"(<xs:attribute name="name" type="xs:NMTOKEN")";
  const auto at = schema.find(narrow);
  // Replacing at npos would throw, so a changed or unreadable schema is reported as a status of -1
  // with a reason instead.
  if (at == std::string::npos) {
    *status = -1;
    return "schema without the name attribute";
  }
  schema.replace(at, narrow.size(), R"(<xs:attribute name="name" type="xs:string")");
  // mkdtemp writes the generated name over the X's, so this has to be a writable array; the unique
  // directory keeps concurrent runs apart.
  char tmpl[] = "/tmp/kelpo-cctray-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    *status = -1;
    return "mkdtemp failed";
  }
  const std::string dir = tmpl;
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before xmllint opens them.
  std::ofstream(dir + "/schema.xsd") << schema;
  std::ofstream(dir + "/cc.xml") << document;
  // popen reads standard output only, so the error stream is merged in to capture messages written
  // there.
  const std::string cmd = "xmllint --noout --schema " + dir + "/schema.xsd " + dir + "/cc.xml 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return "cannot run xmllint";
  }
  // Output is drained to its end before pclose, which waits for the command and gives its wait
  // status; callers may only compare that with zero. A missing xmllint also ends up nonzero,
  // through the shell.
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *status = pclose(p);
  std::filesystem::remove_all(dir);
  return out;
}

TEST_P(FeedsTest, FinishedBuildFeedMatchesTheSchema) {
  // Twelve builds also tell numeric order from text order, in which "9" would come after "12".
  for (int i = 0; i < 11; ++i) AddBuild(*repo, "failure", {"failure"});
  AddBuild(*repo, "success", {"success"});  // number 12, the newest
  auto feed = Feed();
  ASSERT_EQ(feed.status, 200);
  EXPECT_EQ(feed.Header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(feed.body,
            "<Projects><Project name=\"o/n\" activity=\"Sleeping\" lastBuildStatus=\"Success\" "
            "lastBuildLabel=\"12\" lastBuildTime=\"2015-03-01T11:00:00+01:00\" "
            "webUrl=\"http://ci.example.com/o/n\"></Project></Projects>");
  EXPECT_EQ(Badge().body, kSuccess);

  int status = 0;
  const std::string verdict = validate(feed.body, &status);
  EXPECT_EQ(status, 0) << verdict;
  // "validates" is part of xmllint's success message; its failure message says "fails to
  // validate", which does not contain the word.
  EXPECT_NE(verdict.find("validates"), std::string::npos) << verdict;

  // The check itself can fail: an unknown activity does not validate.
  std::string broken = feed.body;
  // 8 is the length of "Sleeping"; the word must be in the feed, since replace throws when find
  // returns npos.
  broken.replace(broken.find("Sleeping"), 8, "Napping");
  validate(broken, &status);
  EXPECT_NE(status, 0);
}

// Runs every TEST_P above once on SQLite and once on Postgres; the plain constants test runs once.
INSTANTIATE_TEST_SUITE_P(Engines, FeedsTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sqltest::EngineParamName);

}  // namespace
}  // namespace kelpo::server::testing
