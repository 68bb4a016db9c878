#include "platform/sql/sql.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "platform/encoding/text.h"
#include "platform/sql/conn.h"

namespace kelpo::platform::sql {

Rows Rows::Part(std::size_t from, std::size_t to) {
  to = std::min(to, width_);
  from = std::min(from, to);
  const std::size_t width = to - from;
  std::vector<Cell> cells;
  cells.reserve(width * size_);
  for (std::size_t row = 0; row < size_; ++row) {
    auto begin = cells_.begin() + static_cast<std::ptrdiff_t>(row * width_ + from);
    cells.insert(cells.end(), std::make_move_iterator(begin),
                 std::make_move_iterator(begin + static_cast<std::ptrdiff_t>(width)));
  }
  Rows part;
  part.columns_ = columns_;
  part.first_ = first_ + from;
  part.width_ = width;
  part.cells_ = std::move(cells);
  part.size_ = width ? size_ : 0;
  part.pos_ = pos_;
  return part;
}

Error NoRowsError() { return Error("sql: no rows in result set", ErrorKind::NoRows); }

// --- handle ---

DB::DB(std::string driver, std::unique_ptr<detail::Connector> connector)
    : driver_(std::move(driver)), connector_(std::move(connector)) {}

DB::~DB() = default;

Result<std::shared_ptr<DB>> DB::Open(const std::string& driver, const std::string& source) {
  Result<std::unique_ptr<detail::Connector>> connector;
  if (driver == "sqlite3") {
    connector = detail::NewSqliteConnector(source);
  } else if (driver == "postgres") {
    connector = detail::NewPostgresConnector(source);
  } else {
    return Fail("sql: unknown driver \"" + driver + "\"");
  }
  if (!connector) return Fail(connector.error());
  return std::make_shared<DB>(driver, std::move(*connector));
}

Result<std::unique_ptr<detail::Conn>> DB::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  // Connecting happens outside the lock: it may take a network round trip.
  return connector_->Connect();
}

void DB::release(std::unique_ptr<detail::Conn> conn) {
  if (!conn || !conn->Reusable()) return;
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(conn));
}

std::size_t DB::IdleConnections() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

Result<ExecResult> DB::Exec(std::string_view query, const std::vector<Value>& args) {
  auto conn = acquire();
  if (!conn) return Fail(conn.error());
  auto result = (*conn)->Exec(query, args);
  release(std::move(*conn));
  return result;
}

Result<Rows> DB::Query(std::string_view query, const std::vector<Value>& args) {
  auto conn = acquire();
  if (!conn) return Fail(conn.error());
  auto result = (*conn)->Query(query, args);
  release(std::move(*conn));
  return result;
}

Result<std::unique_ptr<Tx>> DB::Begin() {
  auto own = connector_->Begin();
  if (!own) return Fail(own.error());
  if (*own) return std::unique_ptr<Tx>(new Tx(shared_from_this(), std::move(*own)));
  auto conn = acquire();
  if (!conn) return Fail(conn.error());
  if (auto r = (*conn)->Exec(connector_->BeginStatement(), {}); !r) {
    release(std::move(*conn));
    return Fail(r.error());
  }
  return std::unique_ptr<Tx>(new Tx(shared_from_this(), std::move(*conn)));
}

Result<std::vector<Rows>> DB::Transact(const std::vector<Statement>& statements) {
  auto own = connector_->Begin();
  if (!own) return Fail(own.error());
  if (*own) {
    // The driver's own transaction connection (SQLite's writer).
    Tx tx(shared_from_this(), std::move(*own));
    std::vector<Rows> out;
    for (const auto& st : statements) {
      auto rows = tx.Query(st.query, st.args);
      if (!rows) return Fail(rows.error());
      out.push_back(std::move(*rows));
    }
    if (auto c = tx.Commit(); !c) return Fail(c.error());
    return out;
  }
  auto conn = acquire();
  if (!conn) return Fail(conn.error());
  auto result = (*conn)->Transact(connector_->BeginStatement(), statements);
  release(std::move(*conn));
  return result;
}

// --- transaction ---

namespace {
Error txDone() { return Error("sql: transaction has already been committed or rolled back"); }
}  // namespace

Tx::Tx(std::shared_ptr<DB> db, std::unique_ptr<detail::Conn> conn)
    : db_(std::move(db)), conn_(std::move(conn)) {}

Tx::~Tx() {
  if (conn_) (void)Rollback();
}

const std::string& Tx::Driver() const { return db_->Driver(); }

Result<ExecResult> Tx::Exec(std::string_view query, const std::vector<Value>& args) {
  if (!conn_) return Fail(txDone());
  return conn_->Exec(query, args);
}

Result<Rows> Tx::Query(std::string_view query, const std::vector<Value>& args) {
  if (!conn_) return Fail(txDone());
  return conn_->Query(query, args);
}

Status Tx::finish(bool commit) {
  if (!conn_) return Fail(txDone());
  auto conn = std::move(conn_);
  auto st = conn->Finish(commit);
  db_->release(std::move(conn));  // dropped when it is still inside a transaction
  return st;
}

Status Tx::Commit() { return finish(true); }
Status Tx::Rollback() { return finish(false); }

namespace detail {

Result<std::vector<Rows>> Conn::Transact(const std::string& begin,
                                         const std::vector<Statement>& statements) {
  if (auto r = Exec(begin, {}); !r) return Fail(r.error());
  std::vector<Rows> out;
  for (const auto& st : statements) {
    auto rows = Query(st.query, st.args);
    if (!rows) {
      (void)Exec("ROLLBACK", {});
      return Fail(rows.error());
    }
    out.push_back(std::move(*rows));
  }
  if (auto c = Finish(true); !c) return Fail(c.error());
  return out;
}

Status Conn::Finish(bool commit) {
  auto r = Exec(commit ? "COMMIT" : "ROLLBACK", {});
  if (!r && commit) {
    // A COMMIT the engine refused (SQLite: still locked) leaves the transaction open.
    (void)Exec("ROLLBACK", {});
  }
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace detail

// --- scanning ---

namespace detail {
namespace {

const char* kindName(Cell::Kind k) {
  switch (k) {
    case Cell::Kind::Null:
      return "NULL";
    case Cell::Kind::Int:
      return "integer";
    case Cell::Kind::Real:
      return "real";
    case Cell::Kind::Text:
      return "text";
    case Cell::Kind::Blob:
      return "bytes";
    case Cell::Kind::Bool:
      return "boolean";
  }
  return "value";
}

Error unsupported(const Cell& c, const char* to) {
  return Error(std::string("converting ") + kindName(c.kind) + " to " + to + " is unsupported");
}

Status parseInt(std::string_view s, int64_t& out) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Fail("converting text \"" + std::string(s) + "\" to int64: invalid syntax");
  }
  out = v;
  return {};
}

}  // namespace

Status scanCell(const Cell& c, int64_t& out) {
  switch (c.kind) {
    case Cell::Kind::Int:
    case Cell::Kind::Bool:
      out = c.i;
      return {};
    case Cell::Kind::Text:
    case Cell::Kind::Blob:
      return parseInt(c.s, out);
    case Cell::Kind::Real:
      if (static_cast<double>(static_cast<int64_t>(c.d)) == c.d) {
        out = static_cast<int64_t>(c.d);
        return {};
      }
      return Fail(unsupported(c, "int64"));
    case Cell::Kind::Null:
      break;
  }
  return Fail(unsupported(c, "int64"));
}

Status scanCell(const Cell& c, bool& out) {
  switch (c.kind) {
    case Cell::Kind::Bool:
    case Cell::Kind::Int:
      if (c.i == 0 || c.i == 1) {
        out = c.i == 1;
        return {};
      }
      return Fail("converting integer " + std::to_string(c.i) + " to bool: out of range");
    case Cell::Kind::Text:
    case Cell::Kind::Blob:
      if (auto v = encoding::ParseBool(c.s)) {
        out = *v;
        return {};
      }
      return Fail("converting text \"" + c.s + "\" to bool: invalid syntax");
    default:
      return Fail(unsupported(c, "bool"));
  }
}

Status scanCell(const Cell& c, std::string& out) {
  switch (c.kind) {
    case Cell::Kind::Text:
    case Cell::Kind::Blob:
      out = c.s;
      return {};
    case Cell::Kind::Int:
      out = std::to_string(c.i);
      return {};
    case Cell::Kind::Bool:
      out = c.i ? "true" : "false";
      return {};
    case Cell::Kind::Real: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", c.d);
      out = buf;
      return {};
    }
    case Cell::Kind::Null:
      break;
  }
  return Fail(unsupported(c, "string"));
}

Status scanCell(const Cell& c, Bytes& out) {
  if (c.kind == Cell::Kind::Null) {
    out.data.clear();
    return {};
  }
  return scanCell(c, out.data);
}

Status scanCell(const Cell& c, double& out) {
  switch (c.kind) {
    case Cell::Kind::Real:
      out = c.d;
      return {};
    case Cell::Kind::Int:
      out = static_cast<double>(c.i);
      return {};
    case Cell::Kind::Text: {
      char* end = nullptr;
      out = std::strtod(c.s.c_str(), &end);
      if (end != c.s.c_str() + c.s.size() || c.s.empty()) {
        return Fail("converting text \"" + c.s + "\" to float64: invalid syntax");
      }
      return {};
    }
    default:
      return Fail(unsupported(c, "float64"));
  }
}

Error scanError(std::size_t index, const std::string& column, const Error& cause) {
  return Error("sql: Scan error on column index " + std::to_string(index) + ", name \"" + column +
               "\": " + cause.Message());
}

Error scanCountError(std::size_t want, std::size_t got) {
  return Error("sql: expected " + std::to_string(want) + " destination arguments in Scan, not " +
               std::to_string(got));
}

}  // namespace detail
}  // namespace kelpo::platform::sql
