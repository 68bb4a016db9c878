// A datastore that fails is not a datastore that finds nothing: with the database broken under
// the running server, every handler and gate answers 500 where it would otherwise have said
// "not found" (404), "signed out" (401) or "token revoked" (403), and once the database is back
// the missing records are told as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sql/sql.h"
#include "server/badges.h"
#include "server/handlers_fixture_test.h"

namespace kelpo::server::testing {
namespace {

namespace sql = platform::sql;

class OutageTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    if (!db) return;
    owner = AddUser("octocat");
    repo = AddRepo("octocat", "hello-world", *owner);
    AddBuild(*repo, "success");
    owner_session = SessionToken(*owner);
    auto personal = std::make_shared<types::Token>();
    personal->Kind = types::TokenUser;
    personal->UserID = owner->ID;
    personal->Login = owner->Login;
    personal->Label = "ci";
    personal->Issued = Now();
    ASSERT_TRUE(db->AddToken(personal));
    owner_personal = *sessions->GenerateToken(*personal);
    auto raw = sql::DB::Open(Database().Driver(), Database().Source());
    ASSERT_TRUE(raw) << raw.error().Message();
    raw_ = *raw;
  }

  bool pg() const { return GetParam() == Engine::Postgres; }

  // Every statement on the table fails from now on (the engine no longer knows it), until
  // Restore.
  void Break(const std::string& table) {
    auto r = raw_->Exec("ALTER TABLE " + table + " RENAME TO " + table + "_gone", {});
    ASSERT_TRUE(r) << r.error().Message();
    broken_.push_back(table);
  }
  void Restore() {
    for (const auto& table : broken_) {
      auto r = raw_->Exec("ALTER TABLE " + table + "_gone RENAME TO " + table, {});
      ASSERT_TRUE(r) << r.error().Message();
    }
    broken_.clear();
  }

  std::shared_ptr<types::User> owner;
  std::shared_ptr<types::Repo> repo;
  std::string owner_session, owner_personal;
  std::shared_ptr<sql::DB> raw_;

 private:
  std::vector<std::string> broken_;
};

struct Call {
  const char* name;
  const char* table;  // the one table that fails
  const char* method;
  std::string target;
  int who;    // 0 anonymous, 1 session token, 2 personal token
  int after;  // the answer, with the database back, to the second target
};

TEST_P(OutageTest, AFailingTableIsA500WhereAMissingRecordIsNot) {
  if (!db) return;
  const std::string r = "/api/repos/octocat/hello-world";
  const std::string gone = "/api/repos/octocat/nothing";
  const std::string badge = "/api/badges/octocat/hello-world";
  // Each call twice: against the failing table (500), then with the database back, mostly for
  // a record that does not exist (what the failing table was answered with until now).
  const struct {
    Call call;
    std::string second_target;
  } cases[] = {
      {{"signed-in caller", "users", "GET", "/api/user", 1, 200}, "/api/user"},
      {{"personal token's user", "users", "GET", "/api/user", 2, 200}, "/api/user"},
      {{"personal token's copy", "tokens", "GET", "/api/user", 2, 200}, "/api/user"},
      {{"token list", "tokens", "GET", "/api/user/tokens", 1, 200}, "/api/user/tokens"},
      {{"token to delete", "tokens", "DELETE", "/api/user/tokens/ci", 1, 404},
       "/api/user/tokens/nothing"},
      {{"watched list", "stars", "GET", "/api/user/repos", 1, 200}, "/api/user/repos"},
      {{"repository, anonymous", "repos", "GET", r + "/builds", 0, 401}, gone + "/builds"},
      {{"repository, signed in", "repos", "GET", r + "/builds", 1, 404}, gone + "/builds"},
      {{"badge's repository", "repos", "GET", badge + "/status.svg", 0, 401},
       "/api/badges/octocat/nothing/status.svg"},
      {{"badge's build", "builds", "GET", badge + "/status.svg?branch=dev", 0, 200},
       badge + "/status.svg?branch=dev"},
      {{"feed's build", "builds", "GET", badge + "/cc.xml", 0, 200}, badge + "/cc.xml"},
      {{"build list", "builds", "GET", r + "/builds", 1, 200}, r + "/builds"},
      {{"one build", "builds", "GET", r + "/builds/1", 1, 404}, r + "/builds/7"},
      {{"a build's jobs", "jobs", "GET", r + "/builds/1", 1, 200}, r + "/builds/1"},
      {{"a job's log", "blobs", "GET", r + "/logs/1/1", 1, 200}, r + "/logs/1/1"},
  };
  for (const auto& [c, second_target] : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = c.who == 1 ? owner_session : c.who == 2 ? owner_personal : "";
    Break(c.table);
    auto res = Do(c.method, c.target, Bearer(token));
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
    Restore();
    EXPECT_EQ(Do(c.method, second_target, Bearer(token)).status, c.after);
  }
}

// The badge and the feed of a repository without builds, and a caller whose account is gone:
// nothing found, as before.
TEST_P(OutageTest, NothingFoundIsToldAsBefore) {
  if (!db) return;
  AddRepo("octocat", "empty", *owner);
  auto none = Do("GET", "/api/badges/octocat/empty/status.svg");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, std::string(badgeNone));
  EXPECT_EQ(Do("GET", "/api/badges/octocat/empty/cc.xml").status, 404);
  ASSERT_TRUE(db->DelUser(owner));
  EXPECT_EQ(Do("GET", "/api/user", Bearer(owner_session)).status, 401);
  EXPECT_EQ(Do("GET", "/api/user", Bearer(owner_personal)).status, 403);
}

// The whole database gone: PostgreSQL refusing connections and cutting those open (and then
// back); the SQLite file overwritten by something that is no database.
TEST_P(OutageTest, WholeDatabaseDown) {
  if (!db) return;
  raw_.reset();
  ASSERT_TRUE(platform::sql::testing::BreakDatabase(GetParam(), Database().Source()));
  const struct {
    const char* target;
    std::string token;
  } calls[] = {
      {"/api/user", owner_session},
      {"/api/user", owner_personal},
      {"/api/badges/octocat/hello-world/status.svg", ""},
      {"/api/repos/octocat/hello-world/builds", ""},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.target);
    EXPECT_EQ(Do("GET", call.target, Bearer(call.token)).status, 500);
  }
  if (!pg()) return;
  // Back up: the pool's connections are made anew.
  ASSERT_TRUE(platform::sql::testing::AdmitConnections(Database().Source()));
  for (const auto& call : calls) {
    SCOPED_TRACE(call.target);
    EXPECT_EQ(Do("GET", call.target, Bearer(call.token)).status, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, OutageTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sqltest::EngineParamName);

}  // namespace
}  // namespace kelpo::server::testing
