// A thin SQL access layer over the engines' own C libraries (SQLite 3 and PostgreSQL's libpq):
// a thread-safe database handle with a connection pool, statements with bound values, rows
// read into typed values, and transactions that hold one pooled connection.
//
// Every value reaches the engine as a bound parameter: statements carry the engine's own
// placeholders ("?" for SQLite, "$1", "$2", ... for PostgreSQL) and are never built from values.
//
// Errors: a single-row read that finds no row fails with ErrorKind::NoRows ("sql: no rows in
// result set"); a statement that breaks a unique key (or primary key) fails with
// ErrorKind::UniqueViolation; every other engine error carries the engine's own message.
//
// Drivers and data sources:
// - "sqlite3": a file name, or a URI file name ("file:...") handed to SQLite whole. The query
//   part may carry "_busy_timeout" (milliseconds a writer waits for a lock; 5000 by default),
//   "_txlock" ("immediate" by default, "deferred" or "exclusive": how BEGIN takes its lock) and
//   "_loc" (accepted; this layer reads no time values). For a plain file name the query part is
//   removed before the file is opened. The database is opened read-write, created when
//   missing, and put into write-ahead-log mode (readers never wait for the writer). Reads run
//   on pooled connections, each used by one thread at a time. Writes (transactions, and
//   statements that write outside one) take turns, first come first served, on one writer
//   connection; a writer waits in line up to the busy timeout and then fails with "database
//   is locked". Turns that follow each other closely share one commit (each in a savepoint of
//   its own), and every write returns only once it is committed.
// - "postgres": a connection URL (postgres://user:password@host:port/database?options) or any
//   other connection string libpq accepts. Statements are prepared once per connection and
//   keep one plan for all values (plan_cache_mode force_generic_plan), unless the data source
//   sets plan_cache_mode itself.
// Opening checks nothing: the first statement makes the first connection, so an unreachable
// server or a file that cannot be opened is reported by that statement.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/error/error.h"

namespace kelpo::platform::sql {

// A byte string bound or read as BLOB (SQLite) or BYTEA (PostgreSQL).
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

struct Null {};

// A value bound to a placeholder.
using Value = std::variant<Null, int64_t, bool, std::string, Bytes>;

// One column value of a result row, as the engine gave it.
struct Cell {
  enum class Kind { Null, Int, Real, Text, Blob, Bool };
  Kind kind = Kind::Null;
  int64_t i = 0;  // Int and Bool
  double d = 0;   // Real
  std::string s;  // Text and Blob
};

struct ExecResult {
  int64_t RowsAffected = 0;
  std::optional<int64_t> LastInsertId;  // SQLite only; PostgreSQL reports none
};

// The column names of a result, shared by the rows read with them (and by every run of a
// statement that keeps its names).
using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

// Rows read by a query, held in memory; the connection is back in the pool already.
class Rows {
 public:
  Rows() = default;
  // cells holds the rows one after the other, each with one cell per column.
  Rows(ColumnNames columns, std::vector<Cell> cells)
      : columns_(std::move(columns)),
        width_(columns_ ? columns_->size() : 0),
        cells_(std::move(cells)),
        size_(width_ ? cells_.size() / width_ : 0) {}

  // Moves to the next row; false after the last one.
  bool Next() { return ++pos_ < size_; }
  // Reads the current row's columns, in order, into the destinations: int64_t, bool,
  // std::string, Bytes, double, or std::optional of one of them (NULL gives nullopt). NULL
  // into a plain int64_t, bool, string or double is an error; NULL into Bytes gives no bytes.
  template <class... T>
  Status Scan(T&... dest) const;
  // As Scan, but text and bytes are moved out of the row instead of copied: for a row that is
  // read once (read again, those columns come back empty).
  template <class... T>
  Status Take(T&... dest);
  // The iteration error (always none: rows are read whole before they are handed out).
  Status Err() const { return {}; }
  void Close() {}

  std::span<const std::string> Columns() const {
    if (!columns_) return {};
    return std::span<const std::string>(*columns_).subspan(first_, width_);
  }
  std::size_t Size() const { return size_; }
  std::span<const Cell> Current() const { return {cells_.data() + pos_ * width_, width_}; }
  std::span<Cell> Current() { return {cells_.data() + pos_ * width_, width_}; }
  // The columns [from, to) of every row, as rows of their own standing at the same row; their
  // cells move out of these rows.
  Rows Part(std::size_t from, std::size_t to);

 private:
  ColumnNames columns_;
  std::size_t first_ = 0;  // of the names, the first of these rows' columns
  std::size_t width_ = 0;
  std::vector<Cell> cells_;
  std::size_t size_ = 0;
  std::size_t pos_ = static_cast<std::size_t>(-1);
};

// The first row of a query, or the query's error; reading it reports NoRows when there is none.
class Row {
 public:
  explicit Row(Result<Rows> rows) : rows_(std::move(rows)) {}
  template <class... T>
  Status Scan(T&... dest);

 private:
  Result<Rows> rows_;
};

Error NoRowsError();

// One statement with its values.
struct Statement {
  std::string query;
  std::vector<Value> args;
};

// What both the handle and a transaction answer.
class Queryer {
 public:
  virtual ~Queryer() = default;
  virtual Result<ExecResult> Exec(std::string_view query, const std::vector<Value>& args = {}) = 0;
  virtual Result<Rows> Query(std::string_view query, const std::vector<Value>& args = {}) = 0;
  Row QueryRow(std::string_view query, const std::vector<Value>& args = {}) {
    return Row(Query(query, args));
  }
  // "sqlite3" or "postgres".
  virtual const std::string& Driver() const = 0;
};

namespace detail {
class Conn;
class Connector;
}  // namespace detail

class DB;

// A transaction on one pooled connection. Destroying it without Commit rolls it back.
class Tx final : public Queryer {
 public:
  ~Tx() override;
  Result<ExecResult> Exec(std::string_view query, const std::vector<Value>& args = {}) override;
  Result<Rows> Query(std::string_view query, const std::vector<Value>& args = {}) override;
  const std::string& Driver() const override;
  // Ends the transaction; the connection goes back to the pool. A failed COMMIT is rolled
  // back. Either may be called once; later calls fail.
  Status Commit();
  Status Rollback();

 private:
  friend class DB;
  Tx(std::shared_ptr<DB> db, std::unique_ptr<detail::Conn> conn);
  Status finish(bool commit);

  std::shared_ptr<DB> db_;
  std::unique_ptr<detail::Conn> conn_;
};

// The pooled handle: safe for concurrent use. Connections are opened on demand, without limit,
// and kept for reuse; they are closed when the handle goes away.
class DB final : public Queryer, public std::enable_shared_from_this<DB> {
 public:
  // Prepares a handle for the driver and data source; fails only on an unknown driver or a
  // malformed option. Connects nothing.
  static Result<std::shared_ptr<DB>> Open(const std::string& driver, const std::string& source);
  ~DB() override;

  Result<ExecResult> Exec(std::string_view query, const std::vector<Value>& args = {}) override;
  Result<Rows> Query(std::string_view query, const std::vector<Value>& args = {}) override;
  const std::string& Driver() const override { return driver_; }
  Result<std::unique_ptr<Tx>> Begin();
  // Runs the statements in one transaction and gives the rows of each, in order; the first
  // failure rolls the transaction back and is returned. PostgreSQL gets them all in one
  // exchange (a pipeline), so locks taken inside are held only while the server works.
  Result<std::vector<Rows>> Transact(const std::vector<Statement>& statements);

  // Connections currently idle in the pool (for tests).
  std::size_t IdleConnections();

  explicit DB(std::string driver, std::unique_ptr<detail::Connector> connector);

 private:
  friend class Tx;
  Result<std::unique_ptr<detail::Conn>> acquire();
  void release(std::unique_ptr<detail::Conn> conn);

  std::string driver_;
  std::unique_ptr<detail::Connector> connector_;
  std::mutex mu_;
  std::vector<std::unique_ptr<detail::Conn>> idle_;
};

// --- scanning ---

namespace detail {

Status scanCell(const Cell& c, int64_t& out);
Status scanCell(const Cell& c, bool& out);
Status scanCell(const Cell& c, std::string& out);
Status scanCell(const Cell& c, Bytes& out);
Status scanCell(const Cell& c, double& out);
template <class T>
Status scanCell(const Cell& c, std::optional<T>& out) {
  if (c.kind == Cell::Kind::Null) {
    out.reset();
    return {};
  }
  T v{};
  if (auto s = scanCell(c, v); !s) return s;
  out = std::move(v);
  return {};
}

// As scanCell, taking the cell's text or bytes where the destination holds them as they are.
template <class T>
Status takeCell(Cell& c, T& out) {
  return scanCell(c, out);
}
inline Status takeCell(Cell& c, std::string& out) {
  if (c.kind != Cell::Kind::Text && c.kind != Cell::Kind::Blob) return scanCell(c, out);
  out = std::move(c.s);
  return {};
}
inline Status takeCell(Cell& c, Bytes& out) {
  if (c.kind != Cell::Kind::Text && c.kind != Cell::Kind::Blob) return scanCell(c, out);
  out.data = std::move(c.s);
  return {};
}
template <class T>
Status takeCell(Cell& c, std::optional<T>& out) {
  if (c.kind == Cell::Kind::Null) {
    out.reset();
    return {};
  }
  T v{};
  if (auto s = takeCell(c, v); !s) return s;
  out = std::move(v);
  return {};
}

Error scanError(std::size_t index, const std::string& column, const Error& cause);
Error scanCountError(std::size_t want, std::size_t got);

// Reads row's cells into dest in turn with read(cell, d), stopping at the first that fails.
template <class RowT, class Read, class... T>
Status readRow(RowT row, std::span<const std::string> columns, Read read, T&... dest) {
  if (row.size() != sizeof...(T)) return Fail(scanCountError(row.size(), sizeof...(T)));
  Status status;
  std::size_t i = 0;
  auto one = [&](auto& d) {
    if (auto s = read(row[i], d); !s) {
      status = Fail(scanError(i, columns[i], s.error()));
      return false;
    }
    ++i;
    return true;
  };
  (one(dest) && ...);
  return status;
}

}  // namespace detail

template <class... T>
Status Rows::Scan(T&... dest) const {
  return detail::readRow(
      Current(), Columns(), [](const auto& cell, auto& d) { return detail::scanCell(cell, d); },
      dest...);
}

template <class... T>
Status Rows::Take(T&... dest) {
  return detail::readRow(
      Current(), Columns(), [](auto& cell, auto& d) { return detail::takeCell(cell, d); },
      dest...);
}

template <class... T>
Status Row::Scan(T&... dest) {
  if (!rows_) return Fail(rows_.error());
  if (!rows_->Next()) return Fail(NoRowsError());
  return rows_->Scan(dest...);
}

}  // namespace kelpo::platform::sql
