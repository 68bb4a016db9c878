#include "platform/sql/sql.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

#include "platform/sql/testing.h"

namespace kelpo::platform::sql {
namespace {

using testing::Engine;
using testing::TempDatabase;

class SqlTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    tmp_ = TempDatabase::Create(GetParam());
    if (!tmp_) return;
    auto db = DB::Open(tmp_->Driver(), tmp_->Source());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
  }
  void TearDown() override {
    db_.reset();
    tmp_.reset();
  }
  bool pg() const { return GetParam() == Engine::Postgres; }
  // The statement in the engine's placeholders: each "?" numbered "$1", "$2", ... for
  // PostgreSQL. The values are always bound.
  std::string stmt(std::string_view text) const {
    if (!pg()) return std::string(text);
    std::string out;
    int n = 0;
    for (char c : text) {
      if (c == '?') {
        out += "$" + std::to_string(++n);
      } else {
        out += c;
      }
    }
    return out;
  }

  std::unique_ptr<TempDatabase> tmp_;
  std::shared_ptr<DB> db_;
};

#define NEED_DB() \
  if (!db_) return

TEST_P(SqlTest, BindsAndScansEveryKind) {
  NEED_DB();
  std::string blob_type = pg() ? "BYTEA" : "BLOB";
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (i BIGINT, s VARCHAR(255), b BOOLEAN, y " + blob_type +
                        ", n INTEGER)"));
  std::string bytes("\x00\x01\xff\\x", 5);
  auto r = db_->Exec(
      stmt("INSERT INTO t (i, s, b, y, n) VALUES (?, ?, ?, ?, ?)"),
      {int64_t{-9000000000}, std::string("it's \"quoted\" ?"), true, Bytes{bytes}, Null{}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->RowsAffected, 1);

  int64_t i = 0;
  std::string s;
  bool b = false;
  Bytes y;
  std::optional<int64_t> n = 5;
  auto st = db_->QueryRow("SELECT i, s, b, y, n FROM t").Scan(i, s, b, y, n);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(i, -9000000000);
  EXPECT_EQ(s, "it's \"quoted\" ?");
  EXPECT_TRUE(b);
  EXPECT_EQ(y.data, bytes);
  EXPECT_FALSE(n.has_value());

  // NULL into a plain integer is a scan error naming the column; into bytes it is empty.
  int64_t plain = 0;
  auto bad = db_->QueryRow("SELECT n FROM t").Scan(plain);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("name \"n\""), std::string::npos) << bad.error().Message();
  Bytes none{"x"};
  ASSERT_TRUE(db_->QueryRow("SELECT n FROM t").Scan(none));
  EXPECT_TRUE(none.data.empty());
}

// Take reads what Scan reads (same conversions, same errors), moving text and bytes out.
TEST_P(SqlTest, TakeReadsAsScanDoes) {
  NEED_DB();
  std::string blob_type = pg() ? "BYTEA" : "BLOB";
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (i BIGINT, s VARCHAR(400), b BOOLEAN, y " + blob_type +
                        ", n VARCHAR(10), e VARCHAR(10))"));
  std::string bytes("\x00\x01\xff\\x", 5);
  std::string text(300, 'q');
  text = "long enough not to fit a short string " + text;
  ASSERT_TRUE(db_->Exec(stmt("INSERT INTO t (i, s, b, y, n, e) VALUES (?, ?, ?, ?, ?, ?)"),
                        {int64_t{42}, text, true, Bytes{bytes}, Null{}, std::string("")}));
  const std::string all = "SELECT i, s, b, y, n, e FROM t";
  auto scanned = db_->Query(all);
  auto taken = db_->Query(all);
  ASSERT_TRUE(scanned && taken);
  ASSERT_TRUE(scanned->Next() && taken->Next());
  struct Read {
    std::string i, s;
    bool b = false;
    Bytes y{"x"};
    std::optional<std::string> n{"x"};
    std::optional<std::string> e;
  } a, b;
  ASSERT_TRUE(scanned->Scan(a.i, a.s, a.b, a.y, a.n, a.e));
  auto st = taken->Take(b.i, b.s, b.b, b.y, b.n, b.e);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(b.i, "42");  // an integer into text converts
  EXPECT_EQ(b.s, text);
  EXPECT_TRUE(b.b);
  EXPECT_EQ(b.y.data, bytes);
  EXPECT_FALSE(b.n.has_value());
  EXPECT_EQ(b.e, std::optional<std::string>(""));
  EXPECT_EQ(std::tie(a.i, a.s, a.b, a.y, a.n, a.e), std::tie(b.i, b.s, b.b, b.y, b.n, b.e));
  // The text left the row: it was moved, not copied.
  EXPECT_EQ(taken->Current()[1].s, "");

  // The errors are Scan's: NULL into plain text, a wrong count.
  auto nulls = db_->Query("SELECT n FROM t");
  ASSERT_TRUE(nulls && nulls->Next());
  std::string plain;
  auto bad = nulls->Take(plain);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("name \"n\""), std::string::npos) << bad.error().Message();
  std::string one, two;
  EXPECT_FALSE(nulls->Take(one, two));
}

TEST_P(SqlTest, NoRowsIsItsOwnKind) {
  NEED_DB();
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (i INTEGER)"));
  int64_t i = 0;
  auto st = db_->QueryRow(stmt("SELECT i FROM t WHERE i = ?"), {int64_t{1}}).Scan(i);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::NoRows));
  EXPECT_EQ(st.error().Message(), "sql: no rows in result set");

  auto rows = db_->Query("SELECT i FROM t");
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->Next());
}

TEST_P(SqlTest, UniqueViolationIsItsOwnKind) {
  NEED_DB();
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (i INTEGER, UNIQUE (i))"));
  ASSERT_TRUE(db_->Exec(stmt("INSERT INTO t (i) VALUES (?)"), {int64_t{1}}));
  auto r = db_->Exec(stmt("INSERT INTO t (i) VALUES (?)"), {int64_t{1}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::UniqueViolation)) << r.error().Message();
  // Other failures are plain errors with the engine's message.
  auto other = db_->Exec("INSERT INTO missing (i) VALUES (1)");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrorKind::Other));
  EXPECT_NE(other.error().Message().find("missing"), std::string::npos);
}

TEST_P(SqlTest, RowsComeInOrderAndScanFailsOnWrongCount) {
  NEED_DB();
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (i INTEGER, s VARCHAR(10))"));
  for (int64_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(
        db_->Exec(stmt("INSERT INTO t (i, s) VALUES (?, ?)"), {k, "v" + std::to_string(k)}));
  }
  auto rows = db_->Query("SELECT i, s FROM t ORDER BY i DESC");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while (rows->Next()) {
    int64_t i;
    std::string s;
    ASSERT_TRUE(rows->Scan(i, s));
    got.push_back(std::to_string(i) + s);
    int64_t only;
    EXPECT_FALSE(rows->Scan(only));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"3v3", "2v2", "1v1"}));
}

// A statement run again after the table changed reads the table as it is now, names and all.
TEST_P(SqlTest, ColumnNamesFollowTheSchema) {
  NEED_DB();
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (a INTEGER, b INTEGER)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO t (a, b) VALUES (1, 2)"));
  auto names = [&] {
    auto rows = db_->Query("SELECT * FROM t");
    EXPECT_TRUE(rows);
    if (!rows) return std::vector<std::string>{};
    EXPECT_TRUE(rows->Next());
    return std::vector<std::string>(rows->Columns().begin(), rows->Columns().end());
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(db_->Exec("ALTER TABLE t RENAME COLUMN b TO c"));
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "c"}));
  ASSERT_TRUE(db_->Exec("ALTER TABLE t ADD COLUMN d INTEGER"));
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "c", "d"}));
  auto rows = db_->Query("SELECT * FROM t");
  ASSERT_TRUE(rows && rows->Next());
  int64_t a = 0, c = 0;
  std::optional<int64_t> d = 7;
  ASSERT_TRUE(rows->Scan(a, c, d));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(c, 2);
  EXPECT_FALSE(d);
}

// Parts of a row are rows of their own: their columns, their cells, the same current row.
TEST_P(SqlTest, PartsOfRowsKeepTheirColumnsAndRow) {
  NEED_DB();
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (i INTEGER, s VARCHAR(10), u VARCHAR(10))"));
  for (int64_t k = 1; k <= 3; ++k) {
    const std::string v = std::to_string(k);
    ASSERT_TRUE(db_->Exec(stmt("INSERT INTO t (i, s, u) VALUES (?, ?, ?)"), {k, "s" + v, "u" + v}));
  }
  auto rows = db_->Query("SELECT i, s, u FROM t ORDER BY i");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next() && rows->Next());  // the second row
  auto head = rows->Part(0, 1);
  auto tail = rows->Part(1, 3);
  EXPECT_EQ(std::vector<std::string>(tail.Columns().begin(), tail.Columns().end()),
            (std::vector<std::string>{"s", "u"}));
  int64_t i = 0;
  std::string s, u;
  ASSERT_TRUE(head.Take(i));
  ASSERT_TRUE(tail.Take(s, u));
  EXPECT_EQ(i, 2);
  EXPECT_EQ(s + u, "s2u2");
  EXPECT_FALSE(tail.Scan(s)) << "a part reads only its own columns";
  ASSERT_TRUE(tail.Next());
  ASSERT_TRUE(tail.Scan(s, u));
  EXPECT_EQ(s + u, "s3u3");
  EXPECT_FALSE(tail.Next());
}

// Statements kept prepared fill up and are let go; a transaction of several statements that
// comes at that moment still runs every one of them.
TEST_P(SqlTest, StatementsRunWhenTheKeptOnesAreLetGo) {
  NEED_DB();
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (i INTEGER)"));
  // The statement told apart from its k-th twin by trailing spaces only, so that each twin is
  // kept prepared on its own; the values are bound.
  auto twin = [&](std::string_view text, int k) {
    std::string out = stmt(text);
    out.append(static_cast<std::size_t>(k), ' ');
    return out;
  };
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 127; ++k) {
      int64_t got = 0;
      ASSERT_TRUE(db_->QueryRow(twin("SELECT count(1) + ? FROM t", k), {int64_t{k}}).Scan(got));
      ASSERT_EQ(got, k + 10 * round);
    }
    std::vector<Statement> statements;
    for (int k = 0; k < 10; ++k) {
      statements.push_back({stmt("INSERT INTO t (i) VALUES (?)"), {int64_t{k}}});
      statements.push_back({twin("SELECT count(1) FROM t WHERE i >= ?", k), {int64_t{k}}});
    }
    auto rows = db_->Transact(statements);
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 20u);
    int64_t first = 0;
    ASSERT_TRUE((*rows)[1].Next());
    ASSERT_TRUE((*rows)[1].Scan(first));
    EXPECT_EQ(first, 1 + 10 * round);
  }
}

TEST_P(SqlTest, TransactionsCommitAndRollBack) {
  NEED_DB();
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (i INTEGER)"));
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE((*tx)->Exec("INSERT INTO t (i) VALUES (1)"));
    ASSERT_TRUE((*tx)->Commit());
    EXPECT_FALSE((*tx)->Commit());  // once only
  }
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO t (i) VALUES (2)"));
    int64_t inside = 0;
    ASSERT_TRUE((*tx)->QueryRow("SELECT count(1) FROM t").Scan(inside));
    EXPECT_EQ(inside, 2);
    ASSERT_TRUE((*tx)->Rollback());
  }
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO t (i) VALUES (3)"));
    // Dropped without a commit: rolled back.
  }
  int64_t count = 0;
  ASSERT_TRUE(db_->QueryRow("SELECT count(1) FROM t").Scan(count));
  EXPECT_EQ(count, 1);
  // Every connection came back to the pool, outside any transaction.
  EXPECT_GE(db_->IdleConnections(), 1u);
}

TEST_P(SqlTest, ConcurrentUseFromManyThreads) {
  NEED_DB();
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (i INTEGER)"));
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        if (!db_->Exec(stmt("INSERT INTO t (i) VALUES (?)"), {int64_t{t * 1000 + k}})) {
          ++failures;
        }
        int64_t n;
        if (!db_->QueryRow("SELECT count(1) FROM t").Scan(n)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  int64_t count = 0;
  ASSERT_TRUE(db_->QueryRow("SELECT count(1) FROM t").Scan(count));
  EXPECT_EQ(count, kThreads * kEach);
}

INSTANTIATE_TEST_SUITE_P(Engines, SqlTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         testing::EngineParamName);

// --- SQLite specifics ---

class SqlSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelpo-sqlite-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SqlSqlite, CreatesTheFileOnFirstStatementInWalMode) {
  std::string file = dir_ + "/new.sqlite";
  auto db = DB::Open("sqlite3", file + "?_busy_timeout=9000&_loc=auto&_txlock=deferred");
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_FALSE(std::filesystem::exists(file));  // opening connects nothing
  std::string mode;
  ASSERT_TRUE((*db)->QueryRow("PRAGMA journal_mode").Scan(mode));
  EXPECT_EQ(mode, "wal");
  EXPECT_TRUE(std::filesystem::exists(file));  // the options were not part of the file name
  int64_t timeout = 0;
  ASSERT_TRUE((*db)->QueryRow("PRAGMA busy_timeout").Scan(timeout));
  EXPECT_EQ(timeout, 9000);
}

TEST_F(SqlSqlite, DefaultBusyTimeoutAndUriFileNames) {
  std::string file = dir_ + "/uri.sqlite";
  auto db = DB::Open("sqlite3", "file:" + file + "?_busy_timeout=100&cache=private");
  ASSERT_TRUE(db);
  int64_t timeout = 0;
  ASSERT_TRUE((*db)->QueryRow("PRAGMA busy_timeout").Scan(timeout));
  EXPECT_EQ(timeout, 100);
  EXPECT_TRUE(std::filesystem::exists(file));

  auto plain = DB::Open("sqlite3", dir_ + "/plain.sqlite");
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->QueryRow("PRAGMA busy_timeout").Scan(timeout));
  EXPECT_EQ(timeout, 5000);
}

TEST_F(SqlSqlite, RejectsMalformedOptions) {
  auto a = DB::Open("sqlite3", dir_ + "/x.sqlite?_busy_timeout=soon");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "sqlite3: invalid _busy_timeout: soon");
  auto b = DB::Open("sqlite3", dir_ + "/x.sqlite?_txlock=later");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "sqlite3: invalid _txlock: later");
  auto c = DB::Open("mysql", "x");
  ASSERT_FALSE(c);
}

// The options' escapes are read leniently, unlike a query the server decodes (which drops a
// malformed pair) or one the HTTP client reads (which fails): a '%' that starts no escape stays
// as written, '+' is a blank and ';' is no separator.
TEST_F(SqlSqlite, OptionsDecodeLeniently) {
  struct Case {
    const char* options;
    int64_t timeout;    // the busy timeout set, when error is nullptr
    const char* error;  // the open's error
  } cases[] = {
      {"_busy_timeout=%37%30%30", 700, nullptr},
      {"_bus%79_timeout=250&_txlock=imm%65diate", 250, nullptr},
      {"_busy_timeout=300&bad=%zz&_txlock=deferred", 300, nullptr},
      {"_busy_timeout=1+2", 0, "sqlite3: invalid _busy_timeout: 1 2"},
      {"_busy_timeout=%zz", 0, "sqlite3: invalid _busy_timeout: %zz"},
      {"_txlock=%4", 0, "sqlite3: invalid _txlock: %4"},
      {"_busy_timeout=300;_txlock=deferred", 0,
       "sqlite3: invalid _busy_timeout: 300;_txlock=deferred"},
  };
  for (const auto& c : cases) {
    auto db = DB::Open("sqlite3", dir_ + "/options.sqlite?" + c.options);
    if (c.error) {
      ASSERT_FALSE(db) << c.options;
      EXPECT_EQ(db.error().Message(), c.error) << c.options;
      continue;
    }
    ASSERT_TRUE(db) << c.options << ": " << db.error().Message();
    int64_t timeout = 0;
    ASSERT_TRUE((*db)->QueryRow("PRAGMA busy_timeout").Scan(timeout)) << c.options;
    EXPECT_EQ(timeout, c.timeout) << c.options;
  }
}

TEST_F(SqlSqlite, UnopenableFileFailsOnFirstStatement) {
  auto db = DB::Open("sqlite3", dir_ + "/no/such/folder/x.sqlite");
  ASSERT_TRUE(db);
  auto r = (*db)->Exec("CREATE TABLE t (i INTEGER)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unable to open database file");
}

TEST_F(SqlSqlite, ImmediateTransactionsWaitForEachOther) {
  // Two read-then-write transactions at once: with BEGIN IMMEDIATE the second waits for the
  // first instead of failing on a stale snapshot.
  auto db = DB::Open("sqlite3", dir_ + "/tx.sqlite");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (i INTEGER)"));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k) {
        auto tx = (*db)->Begin();
        if (!tx) {
          ++failures;
          continue;
        }
        std::optional<int64_t> max;
        if (!(*tx)->QueryRow("SELECT MAX(i) FROM t").Scan(max) ||
            !(*tx)->Exec("INSERT INTO t (i) VALUES (?)", {max.value_or(0) + 1}) ||
            !(*tx)->Commit()) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  int64_t distinct = 0;
  ASSERT_TRUE((*db)->QueryRow("SELECT count(DISTINCT i) FROM t").Scan(distinct));
  EXPECT_EQ(distinct, 60);
}

// Writers take turns on one connection and turns that follow each other share a commit: a
// write must still be committed when it returns, and a turn that fails or rolls back must not
// take the others' work with it.
TEST_F(SqlSqlite, EveryWriteIsCommittedWhenItReturns) {
  const std::string file = dir_ + "/w.sqlite";
  auto db = DB::Open("sqlite3", file);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (i INTEGER, UNIQUE (i))"));
  // A second handle has connections of its own: it sees committed rows only.
  auto other = DB::Open("sqlite3", file);
  ASSERT_TRUE(other);
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> unseen{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        const int64_t v = t * 1000 + k;
        bool ok;
        if (k % 4 == 0) {
          // Every fourth write is a transaction; every eighth of them is rolled back.
          auto tx = (*db)->Begin();
          ok = tx && (*tx)->Exec("INSERT INTO t (i) VALUES (?)", {v});
          if (ok && k % 8 == 0) {
            ok = static_cast<bool>((*tx)->Rollback());
            if (ok) continue;
          } else {
            ok = ok && (*tx)->Commit();
          }
        } else {
          ok = static_cast<bool>((*db)->Exec("INSERT INTO t (i) VALUES (?)", {v}));
        }
        if (!ok) {
          ++failures;
          continue;
        }
        // A write that breaks the unique key fails alone.
        if ((*db)->Exec("INSERT INTO t (i) VALUES (?)", {v})) ++failures;
        int64_t seen = 0;
        if (!(*other)->QueryRow("SELECT count(1) FROM t WHERE i = ?", {v}).Scan(seen) ||
            seen != 1) {
          ++unseen;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(unseen, 0);
  int64_t count = 0, rolled_back = 0;
  ASSERT_TRUE((*other)->QueryRow("SELECT count(1) FROM t").Scan(count));
  ASSERT_TRUE(
      (*other)->QueryRow("SELECT count(1) FROM t WHERE i % 1000 % 8 = 0").Scan(rolled_back));
  EXPECT_EQ(count, kThreads * (kEach - kEach / 8));
  EXPECT_EQ(rolled_back, 0);
}

TEST_F(SqlSqlite, AWriterWaitsInLineUpToTheBusyTimeout) {
  auto db = DB::Open("sqlite3", dir_ + "/line.sqlite?_busy_timeout=200");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (i INTEGER)"));
  auto tx = (*db)->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec("INSERT INTO t (i) VALUES (1)"));
  // Reads go on beside an open transaction and do not see it.
  int64_t count = -1;
  ASSERT_TRUE((*db)->QueryRow("SELECT count(1) FROM t").Scan(count));
  EXPECT_EQ(count, 0);
  auto t0 = std::chrono::steady_clock::now();
  auto late = (*db)->Exec("INSERT INTO t (i) VALUES (2)");
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  // A writer in line gets its turn when the transaction ends.
  std::thread next([&] { EXPECT_TRUE((*db)->Exec("INSERT INTO t (i) VALUES (3)")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE((*tx)->Commit());
  next.join();
  ASSERT_TRUE((*db)->QueryRow("SELECT count(1) FROM t").Scan(count));
  EXPECT_EQ(count, 2);
}

TEST(SqlPostgres, UnreachableServerFailsOnFirstStatement) {
  auto db =
      DB::Open("postgres", "postgres://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2");
  ASSERT_TRUE(db);
  auto r = (*db)->Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Message().empty());
}

// Prepared statements keep one plan on every connection, unless the data source chose.
TEST(SqlPostgres, ConnectionsKeepOnePlanPerStatementUnlessTheSourceChoseOtherwise) {
  auto tmp = TempDatabase::Create(Engine::Postgres);
  if (!tmp) return;
  const std::string chosen = tmp->Source() + (tmp->Source().find('?') == std::string::npos
                                                   ? "?"
                                                   : "&") +
                             "options=-c%20plan_cache_mode%3Dforce_custom_plan";
  for (const auto& [source, want] :
       std::vector<std::pair<std::string, std::string>>{{tmp->Source(), "force_generic_plan"},
                                                        {chosen, "force_custom_plan"}}) {
    auto db = DB::Open("postgres", source);
    ASSERT_TRUE(db);
    // Two at once: each of the two connections was set up on its own.
    auto tx = (*db)->Begin();
    ASSERT_TRUE(tx) << tx.error().Message();
    std::string in_tx, outside;
    ASSERT_TRUE((*tx)->QueryRow("SELECT current_setting('plan_cache_mode')").Scan(in_tx));
    ASSERT_TRUE((*db)->QueryRow("SELECT current_setting('plan_cache_mode')").Scan(outside));
    ASSERT_TRUE((*tx)->Commit());
    EXPECT_EQ(in_tx, want) << source;
    EXPECT_EQ(outside, want) << source;
  }
}

}  // namespace
}  // namespace kelpo::platform::sql
