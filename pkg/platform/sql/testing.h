// Test support: a throwaway database per test case, on SQLite (a file in a fresh temporary
// folder) or on the test PostgreSQL server named by KELPO_TEST_POSTGRES (a database created
// with a unique name and dropped afterwards), so test cases can run in parallel.
//
//   TEST_P(MySuite, Case) {
//     auto db = sql::testing::TempDatabase::Create(GetParam());  // skips or fails as needed
//     ...
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace kelpo::platform::sql::testing {

enum class Engine { SQLite, Postgres };

inline std::string EngineName(Engine e) { return e == Engine::SQLite ? "SQLite" : "Postgres"; }

// For INSTANTIATE_TEST_SUITE_P(..., ::testing::Values(Engine::SQLite, Engine::Postgres),
//                              EngineParamName);
inline std::string EngineParamName(const ::testing::TestParamInfo<Engine>& info) {
  return EngineName(info.param);
}

// The test server's URL; nullopt when none is configured.
inline std::optional<std::string> PostgresURL() {
  const char* url = std::getenv("KELPO_TEST_POSTGRES");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

inline bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The URL with its database (the path) replaced.
inline std::string WithDatabase(const std::string& url, const std::string& name) {
  auto scheme = url.find("://");
  auto start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  auto query = url.find('?');
  std::string head = url.substr(0, start == std::string::npos ? query : start);
  std::string tail = query == std::string::npos ? "" : url.substr(query);
  return head + "/" + name + tail;
}

class TempDatabase {
 public:
  // Prepares an empty database. For PostgreSQL without a test server this skips the test
  // (fails under CI=true); check HasFailure()/IsSkipped() or use ASSERT_DATABASE.
  static std::unique_ptr<TempDatabase> Create(Engine engine) {
    std::unique_ptr<TempDatabase> db(new TempDatabase(engine));
    if (engine == Engine::SQLite) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "kelpo-sql-XXXXXX").string();
      if (mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return nullptr;
      }
      db->dir_ = tmpl;
      db->source_ = tmpl + "/test.sqlite";
      db->address_ = "sqlite3://" + db->source_;
      return db;
    }
    auto base = PostgresURL();
    if (!base) {
      if (UnderCI()) {
        ADD_FAILURE()
            << "KELPO_TEST_POSTGRES is not set under CI (run through scripts/with-postgres)";
      } else {
        [] { GTEST_SKIP() << "KELPO_TEST_POSTGRES is not set"; }();
      }
      return nullptr;
    }
    static std::atomic<int> counter{0};
    std::random_device rd;
    db->name_ = "kelpo_t_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
                std::to_string(rd() % 1000000);
    db->base_ = *base;
    if (!db->admin("CREATE DATABASE " + db->name_)) return nullptr;
    db->source_ = WithDatabase(*base, db->name_);
    db->address_ = db->source_;
    return db;
  }

  ~TempDatabase() {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    if (!name_.empty() && !source_.empty())
      admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

  Engine engine() const { return engine_; }
  // The data source for sql::DB::Open: the SQLite file, or the PostgreSQL URL.
  const std::string& Source() const { return source_; }
  // The datastore address: sqlite3:///path/test.sqlite or the PostgreSQL URL.
  const std::string& Address() const { return address_; }
  const std::string& Driver() const {
    static const std::string sqlite = "sqlite3", postgres = "postgres";
    return engine_ == Engine::SQLite ? sqlite : postgres;
  }
  // A folder for other files of the test (SQLite only; empty for PostgreSQL).
  const std::string& Dir() const { return dir_; }

 private:
  explicit TempDatabase(Engine engine) : engine_(engine) {}

  bool admin(const std::string& statement) {
    PGconn* conn = PQconnectdb(base_.c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (ok) {
      PGresult* res = PQexec(conn, statement.c_str());
      ok = PQresultStatus(res) == PGRES_COMMAND_OK;
      if (!ok) ADD_FAILURE() << statement << ": " << PQerrorMessage(conn);
      PQclear(res);
    } else {
      ADD_FAILURE() << "cannot reach the test PostgreSQL: " << PQerrorMessage(conn);
    }
    PQfinish(conn);
    return ok;
  }

  Engine engine_;
  std::string dir_;
  std::string name_;
  std::string base_;
  std::string source_;
  std::string address_;
};

// An outage under whoever uses the database at source (TempDatabase::Source()). PostgreSQL:
// the database refuses new connections and those open are cut, until AdmitConnections.
// SQLite: the file, its write-ahead log and its index are overwritten in place (sizes kept:
// open connections map the index) with bytes that are no database, for good.
inline bool BreakDatabase(Engine engine, const std::string& source) {
  if (engine == Engine::SQLite) {
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      const std::string path = source + suffix;
      std::error_code ec;
      const auto size = std::filesystem::file_size(path, ec);
      if (ec) continue;
      std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
      f << std::string(static_cast<std::size_t>(size), 'x');
      if (!f) return false;
    }
    return true;
  }
  const auto slash = source.rfind('/');
  const auto query = source.find('?', slash);
  const std::string name =
      source.substr(slash + 1, query == std::string::npos ? std::string::npos : query - slash - 1);
  PGconn* conn = PQconnectdb(WithDatabase(source, "postgres").c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  // The name is an identifier in the first statement (the test's own database, never outside
  // input) and a bound value in the second.
  const char* values[] = {name.c_str()};
  for (const auto& [statement, bound] :
       {std::pair<std::string, bool>{"ALTER DATABASE " + name + " ALLOW_CONNECTIONS false", false},
        {"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> "
         "pg_backend_pid()",
         true}}) {
    if (!ok) break;
    PGresult* res =
        bound ? PQexecParams(conn, statement.c_str(), 1, nullptr, values, nullptr, nullptr, 0)
              : PQexec(conn, statement.c_str());
    ok = PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK;
    if (!ok) ADD_FAILURE() << statement << ": " << PQerrorMessage(conn);
    PQclear(res);
  }
  PQfinish(conn);
  return ok;
}

// Ends a PostgreSQL outage of BreakDatabase: the database takes connections again.
inline bool AdmitConnections(const std::string& source) {
  const auto slash = source.rfind('/');
  const auto query = source.find('?', slash);
  const std::string name =
      source.substr(slash + 1, query == std::string::npos ? std::string::npos : query - slash - 1);
  PGconn* conn = PQconnectdb(WithDatabase(source, "postgres").c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* res = PQexec(conn, ("ALTER DATABASE " + name + " ALLOW_CONNECTIONS true").c_str());
    ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
  }
  PQfinish(conn);
  return ok;
}

}  // namespace kelpo::platform::sql::testing
