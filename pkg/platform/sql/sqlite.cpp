// The SQLite driver on the engine's C library.
#include <sqlite3.h>

#include <charconv>
#include <map>
#include <string>
#include <unordered_map>

#include "platform/encoding/text.h"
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

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    using encoding::HexValue;
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override {
    for (auto& [_, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  Result<ExecResult> Exec(std::string_view query, const std::vector<Value>& args) override {
    auto stmt = prepare(query, args);
    if (!stmt) return Fail(stmt.error());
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

  Result<Rows> Query(std::string_view query, const std::vector<Value>& args) override {
    auto stmt = prepare(query, args);
    if (!stmt) return Fail(stmt.error());
    int n = sqlite3_column_count(*stmt);
    std::vector<std::string> columns;
    columns.reserve(n);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(*stmt, i);
      columns.emplace_back(name ? name : "");
    }
    std::vector<std::vector<Cell>> data;
    int rc;
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
      std::vector<Cell> row(n);
      for (int i = 0; i < n; ++i) {
        Cell& c = row[i];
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
      data.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return Fail(done(*stmt, query, rc));
    done(*stmt, query, SQLITE_OK);
    return Rows(std::move(columns), std::move(data));
  }

  bool Reusable() override {
    if (sqlite3_get_autocommit(db_)) return true;
    // Left inside a transaction: end it so the connection can serve again.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return sqlite3_get_autocommit(db_) != 0;
  }

 private:
  Result<sqlite3_stmt*> prepare(std::string_view query, const std::vector<Value>& args) {
    sqlite3_stmt* stmt = nullptr;
    std::string key(query);
    if (auto it = cache_.find(key); it != cache_.end()) {
      stmt = it->second;
      cache_.erase(it);  // checked out while it runs, so a nested use cannot share it
    } else {
      int rc = sqlite3_prepare_v2(db_, key.data(), static_cast<int>(key.size()), &stmt, nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return Fail(sqliteError(db_, rc));
      }
      if (stmt == nullptr) return Fail("sql: empty statement");
    }
    int want = sqlite3_bind_parameter_count(stmt);
    if (want != static_cast<int>(args.size())) {
      sqlite3_finalize(stmt);
      return Fail("sql: expected " + std::to_string(want) + " arguments, got " +
                  std::to_string(args.size()));
    }
    // The values outlive the statement's run; bindings are cleared before it is cached.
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
        sqlite3_finalize(stmt);
        return Fail(e);
      }
    }
    return stmt;
  }

  // Resets the statement and returns it to the cache; gives the error of rc.
  Error done(sqlite3_stmt* stmt, std::string_view query, int rc) {
    Error e = rc == SQLITE_OK ? Error() : sqliteError(db_, rc);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (cache_.size() >= kStatementCache) {
      for (auto& [_, s] : cache_) sqlite3_finalize(s);
      cache_.clear();
    }
    auto [it, inserted] = cache_.emplace(std::string(query), stmt);
    if (!inserted) sqlite3_finalize(stmt);
    return e;
  }

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

class SqliteConnector final : public Connector {
 public:
  SqliteConnector(std::string file, int busy_timeout_ms, std::string begin)
      : file_(std::move(file)), busy_timeout_ms_(busy_timeout_ms), begin_(std::move(begin)) {}

  Result<std::unique_ptr<Conn>> Connect() override {
    sqlite3* db = nullptr;
    int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
    int rc = sqlite3_open_v2(file_.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      Error e = sqliteError(db, rc);
      sqlite3_close_v2(db);
      return Fail(e);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busy_timeout_ms_);
    auto conn = std::make_unique<SqliteConn>(db);
    // Write-ahead logging lets readers go on while one writer writes. The mode is kept in the
    // file; a connection that finds the file busy leaves it to the next one.
    if (auto r = conn->Query("PRAGMA journal_mode=WAL", {});
        !r && r.error().Message() != "database is locked") {
      return Fail(r.error());
    }
    return std::unique_ptr<Conn>(std::move(conn));
  }

  std::string BeginStatement() const override { return begin_; }

 private:
  std::string file_;
  int busy_timeout_ms_;
  std::string begin_;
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
