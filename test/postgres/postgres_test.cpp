// The test PostgreSQL server that `make test` starts is reachable: every datastore suite
// relies on it, so under CI its absence is a failure, not a skip.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <string>

namespace {

TEST(TestPostgres, ConnectsAndSelectsOne) {
  const char* url = std::getenv("KELPO_TEST_POSTGRES");
  if (url == nullptr || *url == '\0') {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") {
      FAIL() << "KELPO_TEST_POSTGRES is not set under CI (run through scripts/with-postgres)";
    }
    GTEST_SKIP() << "KELPO_TEST_POSTGRES is not set";
  }
  PGconn* conn = PQconnectdb(url);
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* res = PQexec(conn, "SELECT 1");
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn);
  ASSERT_EQ(PQntuples(res), 1);
  EXPECT_STREQ(PQgetvalue(res, 0, 0), "1");
  PQclear(res);
  PQfinish(conn);
}

}  // namespace
