// The SQLite driver on the engine's C library: readers from a pool, writers in line for one
// writer connection that commits them in batches.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/encoding/percent.h"
#include "platform/sql/conn.h"

namespace kelpo::platform::sql::detail {
namespace {

constexpr int kDefaultBusyTimeoutMs = 5000;
// Prepared statements kept per connection; the datastore uses a few dozen distinct texts.
constexpr std::size_t kStatementCache = 128;

Error sqliteError(sqlite3* db, int rc) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
    return Error(message, ErrorKind::UniqueViolation);
  }
  return Error(message);
}

// The options are read leniently: a '%' that starts no escape stays as written.
std::string percentDecode(std::string_view s) {
  return encoding::PercentDecodeLenient(s, encoding::Plus::Space);
}

class Writer;

// Lookups of cached statements by the statement's text without copying it.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class SqliteConn final : public Conn {
 public:
  // writer: where this connection sends the statements that write outside a transaction; none
  // for the writer's own connection.
  SqliteConn(sqlite3* db, Writer* writer) : db_(db), writer_(writer) {}
  ~SqliteConn() override {
    for (auto& [_, cached] : cache_) sqlite3_finalize(cached.stmt);
    sqlite3_close_v2(db_);
  }

  Result<ExecResult> Exec(std::string_view query, const std::vector<Value>& args) override;
  Result<Rows> Query(std::string_view query, const std::vector<Value>& args) override;

  bool Reusable() override {
    if (sqlite3_get_autocommit(db_)) return true;
    // Left inside a transaction: end it so the connection can serve again.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return sqlite3_get_autocommit(db_) != 0;
  }

  sqlite3* Handle() const { return db_; }

 private:
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;  // running: a nested use of the same text prepares its own
    // Of its last run: the column names, under the count of times it was prepared again (a
    // change of the schema does that and may change them), and the number of rows read.
    ColumnNames names;
    int prepared = 0;
    std::size_t rows = 0;
  };

  // The cache entry of the running statement, when it is the cached one.
  Cached* cachedRun(sqlite3_stmt* stmt, std::string_view query) {
    auto it = cache_.find(query);
    return it != cache_.end() && it->second.stmt == stmt ? &it->second : nullptr;
  }

  // The statement's column names, shared with its last run unless it was prepared again.
  static ColumnNames columnNames(sqlite3_stmt* stmt, Cached* cached) {
    const int prepared = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (cached && cached->names && cached->prepared == prepared) return cached->names;
    const int n = sqlite3_column_count(stmt);
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt, i);
      names->emplace_back(name ? name : "");
    }
    if (cached) {
      cached->names = names;
      cached->prepared = prepared;
    }
    return names;
  }

  // Whether a prepared statement must go to the writer: it writes, and no transaction of
  // this connection is open to hold it.
  bool forWriter(sqlite3_stmt* stmt) const {
    return writer_ != nullptr && sqlite3_stmt_readonly(stmt) == 0 && sqlite3_get_autocommit(db_);
  }

  Result<sqlite3_stmt*> prepare(std::string_view query, const std::vector<Value>& args) {
    sqlite3_stmt* stmt = nullptr;
    auto it = cache_.find(query);
    if (it != cache_.end() && !it->second.busy) {
      stmt = it->second.stmt;
      it->second.busy = true;
    } else {
      int rc =
          sqlite3_prepare_v2(db_, query.data(), static_cast<int>(query.size()), &stmt, nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return Fail(sqliteError(db_, rc));
      }
      if (stmt == nullptr) return Fail("sql: empty statement");
      if (it == cache_.end()) {
        if (cache_.size() >= kStatementCache) clearCache();
        Cached entry;
        entry.stmt = stmt;
        entry.busy = true;
        cache_.emplace(std::string(query), std::move(entry));
      }
    }
    int want = sqlite3_bind_parameter_count(stmt);
    if (want != static_cast<int>(args.size())) {
      Error e("sql: expected " + std::to_string(want) + " arguments, got " +
              std::to_string(args.size()));
      done(stmt, query, SQLITE_OK);
      return Fail(e);
    }
    // The values outlive the statement's run; bindings are cleared when it is done.
    for (int i = 0; i < want; ++i) {
      const Value& v = args[i];
      int rc = SQLITE_OK;
      if (std::holds_alternative<Null>(v)) {
        rc = sqlite3_bind_null(stmt, i + 1);
      } else if (auto* n = std::get_if<int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt, i + 1, *n);
      } else if (auto* b = std::get_if<bool>(&v)) {
        rc = sqlite3_bind_int64(stmt, i + 1, *b ? 1 : 0);
      } else if (auto* s = std::get_if<std::string>(&v)) {
        rc = sqlite3_bind_text64(stmt, i + 1, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else if (auto* bytes = std::get_if<Bytes>(&v)) {
        rc =
            sqlite3_bind_blob64(stmt, i + 1, bytes->data.data(), bytes->data.size(), SQLITE_STATIC);
      }
      if (rc != SQLITE_OK) {
        Error e = sqliteError(db_, rc);
        done(stmt, query, SQLITE_OK);
        return Fail(e);
      }
    }
    return stmt;
  }

  // Resets the statement and gives it back to the cache (or finalizes one prepared beside
  // it); gives the error of rc.
  Error done(sqlite3_stmt* stmt, std::string_view query, int rc) {
    Error e = rc == SQLITE_OK ? Error() : sqliteError(db_, rc);
    auto it = cache_.find(query);
    if (it != cache_.end() && it->second.stmt == stmt) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      it->second.busy = false;
    } else {
      sqlite3_finalize(stmt);
    }
    return e;
  }

  void clearCache() {
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (it->second.busy) {
        ++it;
        continue;
      }
      sqlite3_finalize(it->second.stmt);
      it = cache_.erase(it);
    }
  }

  sqlite3* db_;
  Writer* writer_;
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
};

Error lockedError() { return Error("database is locked"); }

// The one connection that writes. Writers of this process wait their turn in line (first
// come, first served, up to the busy timeout) instead of polling the engine's lock. A turn
// works inside a savepoint of a shared write transaction; when others are in line the turn
// passes on without committing, and the last turn of the batch commits for all of them, so
// one sync of the log makes a whole batch durable. Every turn returns only once its work is
// committed (or rolled back), as if it had committed alone.
class Writer {
 public:
  Writer(std::function<Result<sqlite3*>()> open, int busy_timeout_ms, std::string begin)
      : open_(std::move(open)), busy_timeout_(busy_timeout_ms), begin_(std::move(begin)) {}

  ~Writer() = default;

  // Waits for a turn and opens a savepoint for it; the connection is the caller's until
  // Leave.
  Result<SqliteConn*> Enter() {
    auto deadline = std::chrono::steady_clock::now() + busy_timeout_;
    {
      std::unique_lock lock(mu_);
      if (busy_) {
        Waiter me;
        line_.push_back(&me);
        if (!me.cv.wait_until(lock, deadline, [&] { return me.granted; })) {
          for (auto it = line_.begin(); it != line_.end(); ++it) {
            if (*it == &me) {
              line_.erase(it);
              break;
            }
          }
          return Fail(lockedError());
        }
      } else {
        busy_ = true;
      }
    }
    if (!conn_) {
      auto db = open_();
      if (!db) return Fail(passOn(db.error()));
      conn_ = std::make_unique<SqliteConn>(*db, nullptr);
    }
    if (!open_tx_) {
      if (auto r = conn_->Exec(begin_, {}); !r) return Fail(passOn(r.error()));
      open_tx_ = true;
      members_ = 0;
      started_ = std::chrono::steady_clock::now();
      batch_ = std::make_shared<Batch>();
    }
    if (auto r = conn_->Exec("SAVEPOINT kelpo_turn", {}); !r) {
      Error e = r.error();
      lostTransaction(e);
      return Fail(passOn(e));
    }
    return conn_.get();
  }

  // Ends the turn: keep joins its work to the batch and returns once the batch is committed
  // (the commit's error, if any); otherwise the work is rolled back at once.
  Status Leave(bool keep) {
    Status own;
    if (keep) {
      if (auto r = conn_->Exec("RELEASE kelpo_turn", {}); !r) {
        own = Fail(r.error());
        keep = false;
      }
    }
    if (!keep && open_tx_) {
      (void)conn_->Exec("ROLLBACK TO kelpo_turn", {});
      (void)conn_->Exec("RELEASE kelpo_turn", {});
    }
    // An engine error that ended the whole transaction took the batch's work with it.
    if (open_tx_ && sqlite3_get_autocommit(conn_->Handle())) {
      Error e("sql: the write transaction was rolled back by the engine");
      lostTransaction(e);
      if (keep) own = Fail(e);
      keep = false;
    }
    std::shared_ptr<Batch> mine;
    if (keep) {
      mine = batch_;
      members_++;
    }
    bool more;
    {
      std::lock_guard lock(mu_);
      more = !line_.empty() && members_ < kMaxBatch &&
             std::chrono::steady_clock::now() - started_ < kMaxBatchTime;
    }
    if (open_tx_ && !more) commit();
    std::unique_lock lock(mu_);
    handOver();
    if (!mine) return own;
    mine->cv.wait(lock, [&] { return mine->done; });
    return mine->result;
  }

 private:
  static constexpr int kMaxBatch = 256;
  static constexpr std::chrono::milliseconds kMaxBatchTime{10};

  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  struct Batch {
    std::condition_variable cv;
    bool done = false;
    Status result;
  };

  void commit() {
    Status result;
    if (auto r = conn_->Exec("COMMIT", {}); !r) {
      result = Fail(r.error());
      (void)conn_->Exec("ROLLBACK", {});
    }
    open_tx_ = false;
    finishBatch(result);
  }

  void lostTransaction(const Error& e) {
    if (!open_tx_) return;
    if (!sqlite3_get_autocommit(conn_->Handle())) (void)conn_->Exec("ROLLBACK", {});
    open_tx_ = false;
    finishBatch(Fail(e));
  }

  void finishBatch(Status result) {
    if (!batch_) return;
    std::lock_guard lock(mu_);
    batch_->result = std::move(result);
    batch_->done = true;
    batch_->cv.notify_all();
    batch_.reset();
  }

  // The turn goes to the first in line, or the writer is free. Called with mu_ held.
  void handOver() {
    if (line_.empty()) {
      busy_ = false;
      return;
    }
    Waiter* next = line_.front();
    line_.pop_front();
    next->granted = true;
    next->cv.notify_one();
  }

  Error passOn(Error e) {
    std::lock_guard lock(mu_);
    handOver();
    return e;
  }

  std::function<Result<sqlite3*>()> open_;
  const std::chrono::milliseconds busy_timeout_;
  const std::string begin_;

  std::mutex mu_;
  bool busy_ = false;
  std::deque<Waiter*> line_;

  // Touched only by the turn's holder.
  std::unique_ptr<SqliteConn> conn_;
  bool open_tx_ = false;
  int members_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::shared_ptr<Batch> batch_;
};

// A transaction: one turn of the writer.
class WriterTx final : public Conn {
 public:
  WriterTx(Writer& writer, SqliteConn& conn) : writer_(writer), conn_(&conn) {}
  ~WriterTx() override {
    if (conn_) (void)writer_.Leave(false);
  }

  Result<ExecResult> Exec(std::string_view query, const std::vector<Value>& args) override {
    if (!conn_) return Fail("sql: transaction has already been committed or rolled back");
    return conn_->Exec(query, args);
  }
  Result<Rows> Query(std::string_view query, const std::vector<Value>& args) override {
    if (!conn_) return Fail("sql: transaction has already been committed or rolled back");
    return conn_->Query(query, args);
  }
  bool Reusable() override { return false; }
  Status Finish(bool commit) override {
    if (!conn_) return Fail("sql: transaction has already been committed or rolled back");
    conn_ = nullptr;
    return writer_.Leave(commit);
  }

 private:
  Writer& writer_;
  SqliteConn* conn_;
};

// A statement that writes outside a transaction runs as a turn of its own.
template <class R, class Run>
Result<R> asTurn(Writer& writer, Run run) {
  auto conn = writer.Enter();
  if (!conn) return Fail(conn.error());
  auto r = run(**conn);
  auto st = writer.Leave(static_cast<bool>(r));
  if (!r) return r;
  if (!st) return Fail(st.error());
  return r;
}

Result<ExecResult> SqliteConn::Exec(std::string_view query, const std::vector<Value>& args) {
  auto stmt = prepare(query, args);
  if (!stmt) return Fail(stmt.error());
  if (forWriter(*stmt)) {
    done(*stmt, query, SQLITE_OK);
    return asTurn<ExecResult>(*writer_, [&](SqliteConn& w) { return w.Exec(query, args); });
  }
  int rc;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Fail(done(*stmt, query, rc));
  ExecResult result;
  result.RowsAffected = sqlite3_changes64(db_);
  result.LastInsertId = sqlite3_last_insert_rowid(db_);
  done(*stmt, query, SQLITE_OK);
  return result;
}

Result<Rows> SqliteConn::Query(std::string_view query, const std::vector<Value>& args) {
  auto stmt = prepare(query, args);
  if (!stmt) return Fail(stmt.error());
  if (forWriter(*stmt)) {
    done(*stmt, query, SQLITE_OK);
    return asTurn<Rows>(*writer_, [&](SqliteConn& w) { return w.Query(query, args); });
  }
  // The names and their number only after the first step: a statement prepared before the
  // schema changed is prepared again by it.
  Cached* cached = cachedRun(*stmt, query);
  ColumnNames columns;
  int n = 0;
  std::vector<Cell> cells;
  int rc;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
    if (!columns) {
      columns = columnNames(*stmt, cached);
      n = static_cast<int>(columns->size());
      // Room for as many rows as the last run read (within reason), so that rows are seldom
      // moved.
      const std::size_t expected = std::clamp<std::size_t>(cached ? cached->rows : 0, 1, 256);
      cells.reserve(static_cast<std::size_t>(n) * expected);
    }
    const std::size_t row = cells.size();
    cells.resize(row + static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      Cell& c = cells[row + static_cast<std::size_t>(i)];
      switch (sqlite3_column_type(*stmt, i)) {
        case SQLITE_INTEGER:
          c.kind = Cell::Kind::Int;
          c.i = sqlite3_column_int64(*stmt, i);
          break;
        case SQLITE_FLOAT:
          c.kind = Cell::Kind::Real;
          c.d = sqlite3_column_double(*stmt, i);
          break;
        case SQLITE_TEXT: {
          c.kind = Cell::Kind::Text;
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(*stmt, i));
          c.s.assign(p ? p : "", sqlite3_column_bytes(*stmt, i));
          break;
        }
        case SQLITE_BLOB: {
          c.kind = Cell::Kind::Blob;
          const auto* p = static_cast<const char*>(sqlite3_column_blob(*stmt, i));
          int len = sqlite3_column_bytes(*stmt, i);
          if (p && len > 0) c.s.assign(p, len);
          break;
        }
        default:
          c.kind = Cell::Kind::Null;
      }
    }
  }
  if (rc != SQLITE_DONE) return Fail(done(*stmt, query, rc));
  if (!columns) columns = columnNames(*stmt, cached);
  if (cached && n > 0) cached->rows = cells.size() / static_cast<std::size_t>(n);
  done(*stmt, query, SQLITE_OK);
  return Rows(std::move(columns), std::move(cells));
}

// Connections serve one thread at a time (the pool hands each to one caller), so they are
// opened without SQLite's per-connection mutex, and the allocator keeps no statistics (which
// would take a process-wide mutex on every allocation).
void configureOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Refused (and harmless) when the library was initialised already.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

class SqliteConnector final : public Connector {
 public:
  SqliteConnector(std::string file, int busy_timeout_ms, std::string begin)
      : file_(std::move(file)),
        busy_timeout_ms_(busy_timeout_ms),
        begin_(std::move(begin)),
        writer_([this] { return open(); }, busy_timeout_ms, begin_) {}

  Result<std::unique_ptr<Conn>> Connect() override {
    auto db = open();
    if (!db) return Fail(db.error());
    return std::unique_ptr<Conn>(std::make_unique<SqliteConn>(*db, &writer_));
  }

  std::string BeginStatement() const override { return begin_; }

  Result<std::unique_ptr<Conn>> Begin() override {
    auto conn = writer_.Enter();
    if (!conn) return Fail(conn.error());
    return std::unique_ptr<Conn>(std::make_unique<WriterTx>(writer_, **conn));
  }

 private:
  Result<sqlite3*> open() {
    configureOnce();
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
    int rc = sqlite3_open_v2(file_.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      Error e = sqliteError(db, rc);
      sqlite3_close_v2(db);
      return Fail(e);
    }
    sqlite3_extended_result_codes(db, 1);
    // Another process (or another handle on the file) may hold the write lock.
    sqlite3_busy_timeout(db, busy_timeout_ms_);
    // Write-ahead logging lets readers go on while one writer writes. The mode is kept in the
    // file; a connection that finds the file busy leaves it to the next one.
    char* message = nullptr;
    rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      Error e = sqliteError(db, rc);
      sqlite3_free(message);
      if (e.Message() != "database is locked") {
        sqlite3_close_v2(db);
        return Fail(e);
      }
    }
    return db;
  }

  std::string file_;
  int busy_timeout_ms_;
  std::string begin_;
  Writer writer_;
};

}  // namespace

Result<std::unique_ptr<Connector>> NewSqliteConnector(const std::string& source) {
  std::string file = source;
  int busy = kDefaultBusyTimeoutMs;
  std::string begin = "BEGIN IMMEDIATE";
  if (auto q = source.find('?'); q != std::string::npos && q >= 1) {
    std::string_view query = std::string_view(source).substr(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      auto eq = pair.find('=');
      std::string name = percentDecode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
      if (name == "_busy_timeout") {
        int ms = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
        if (ec != std::errc() || p != value.data() + value.size() || value.empty()) {
          return Fail("sqlite3: invalid _busy_timeout: " + value);
        }
        busy = ms;
      } else if (name == "_txlock") {
        if (value == "immediate") {
          begin = "BEGIN IMMEDIATE";
        } else if (value == "exclusive") {
          begin = "BEGIN EXCLUSIVE";
        } else if (value == "deferred") {
          begin = "BEGIN";
        } else {
          return Fail("sqlite3: invalid _txlock: " + value);
        }
      }
      // "_loc" names the zone of time values, which this layer never reads.
    }
    // A URI file name goes to SQLite whole (it ignores the options it does not know).
    if (!source.starts_with("file:")) file = source.substr(0, q);
  }
  return std::unique_ptr<Connector>(std::make_unique<SqliteConnector>(file, busy, begin));
}

}  // namespace kelpo::platform::sql::detail
