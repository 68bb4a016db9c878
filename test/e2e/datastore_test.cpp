// The datastore seen from outside, through the real binary on SQLite and PostgreSQL: a push
// whose texts are longer than their columns is built (they are kept cut to their columns), and
// a database that fails under the running server is answered 500 by the gates, the badge and
// the hook, where a missing record would have been 401 or 404, until it is back.
#include <gtest/gtest.h>

#include <string>

#include "platform/sql/testing.h"
#include "test/e2e/site.h"

namespace kelpo::e2e {
namespace {

constexpr const char* kName = "Hello-World";
constexpr const char* kSecret = "e2e-agent-secret";  // builds wait for agents: no engine needed
constexpr const char* kYaml =
    "build:\n"
    "  image: golang:1.4\n"
    "  commands:\n"
    "    - go test\n";

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class DatastoreRoad : public ::testing::TestWithParam<Engine> {
 protected:
  // The source of the server's database as the test tools take it (the SQLite file).
  std::string Source() const {
    const std::string& address = site.kelpo->DatabaseAddress();
    const std::string lite = "sqlite3://";
    return address.starts_with(lite) ? address.substr(lite.size()) : address;
  }

  Site site;
};

TEST_P(DatastoreRoad, APushWithLongTextsIsBuilt) {
  if (!site.Begin({.engine = GetParam(), .agent_secret = kSecret})) return;
  ASSERT_TRUE(site.Activate(kName, /*is_private=*/false));
  Json push = PushPayload(kName);
  ASSERT_TRUE(push.is_object());
  // 1800 characters, some of two or three bytes.
  const std::string message = Repeat("r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac ", 200);
  push["head_commit"]["message"] = message;
  push["commits"][0]["message"] = message;
  push["head_commit"]["author"]["email"] = std::string(600, 'a') + "@example.com";
  site.gh.SetFile(kOwner, kName, ".kelpo.yml", HeadSha(push), kYaml);

  Response delivered = site.Deliver(kName, push);
  ASSERT_EQ(delivered.status, 200) << site.kelpo->Output();

  Response build = site.Call("GET", Site::RepoPath(kName) + "/builds/1");
  ASSERT_EQ(build.status, 200) << site.kelpo->Output();
  const Json stored = ParseBody(build);
  // 512 characters: 56 whole pieces of nine characters, then the next one but its last blank.
  EXPECT_EQ(stored["head_commit"]["message"],
            Repeat("r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac ", 56) + "r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac");
  EXPECT_EQ(stored["head_commit"]["author"]["email"], std::string(512, 'a'));
  EXPECT_EQ(stored["status"], "pending");
  EXPECT_EQ(stored["jobs"].size(), 1u);
}

TEST_P(DatastoreRoad, AnOutageIsA500) {
  if (!site.Begin({.engine = GetParam(), .agent_secret = kSecret})) return;
  ASSERT_TRUE(site.Activate(kName, /*is_private=*/false));
  const Json push = PushPayload(kName);
  site.gh.SetFile(kOwner, kName, ".kelpo.yml", HeadSha(push), kYaml);
  const std::string badge = "/api/badges/Codertocat/Hello-World/status.svg";
  ASSERT_EQ(site.Call("GET", "/api/user").status, 200);
  ASSERT_EQ(site.Anonymous("GET", badge).status, 200);

  ASSERT_TRUE(platform::sql::testing::BreakDatabase(GetParam(), Source()));
  EXPECT_EQ(site.Call("GET", "/api/user").status, 500) << "an outage signs the caller out";
  EXPECT_EQ(site.Anonymous("GET", badge).status, 500);
  EXPECT_EQ(site.Call("GET", Site::RepoPath(kName) + "/builds").status, 500);
  EXPECT_EQ(site.Deliver(kName, push).status, 500) << "GitHub is told the repository is gone";

  if (GetParam() != Engine::Postgres) return;
  // Back up: the same server serves again, and the delivery GitHub repeats is built.
  ASSERT_TRUE(platform::sql::testing::AdmitConnections(Source()));
  EXPECT_EQ(site.Call("GET", "/api/user").status, 200);
  EXPECT_EQ(site.Anonymous("GET", badge).status, 200);
  EXPECT_EQ(site.Deliver(kName, push).status, 200) << site.kelpo->Output();
}

INSTANTIATE_TEST_SUITE_P(Engines, DatastoreRoad,
                         ::testing::Values(Engine::SQLite, Engine::Postgres),
                         platform::sql::testing::EngineParamName);

}  // namespace
}  // namespace kelpo::e2e
