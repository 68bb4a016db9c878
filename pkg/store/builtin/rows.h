// What the table stores share: running statements for the engine they run on, taking a new
// row's identifier, and the JSON columns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"
#include "store/builtin/migrate/migrate.h"
#include "types/types.h"

namespace kelpo::store::builtin {

namespace sql = platform::sql;
using sql::Bytes;
using sql::Value;

// The query interfaces of the tables: the handle, or the transaction of AddBuild and SetBuild.
using buildDB = sql::Queryer;
using jobDB = sql::Queryer;
using repoDB = sql::Queryer;
using starDB = sql::Queryer;
using userDB = sql::Queryer;
using tokenDB = sql::Queryer;
using blobDB = sql::Queryer;
using agentDB = sql::Queryer;

inline std::string forEngine(const sql::Queryer& db, std::string_view statement) {
  return migrate::rebind(statement, migrate::DialectOf(db));
}

inline Result<sql::ExecResult> exec(sql::Queryer& db, std::string_view statement,
                                    const std::vector<Value>& args = {}) {
  return db.Exec(forEngine(db, statement), args);
}

inline Result<sql::Rows> query(sql::Queryer& db, std::string_view statement,
                               const std::vector<Value>& args = {}) {
  return db.Query(forEngine(db, statement), args);
}

// Runs an INSERT and gives the new row's identifier: SQLite reports it, PostgreSQL returns
// the identifier column named by RETURNING.
Result<int64_t> insert(sql::Queryer& db, std::string_view statement, std::string_view id_column,
                       const std::vector<Value>& args);

// A text map as a JSON object, keys in ascending order; an absent map is null.
std::string encodeMap(const std::optional<types::StringMap>& map);
// The map of a JSON column; null, or anything that is not an object of texts, gives none.
std::optional<types::StringMap> decodeMap(std::string_view json);

// A null record pointer given to an operation.
Error noRecord();

// Reads a single-row result with a scan function; NoRows when there is none.
template <class Scan>
auto scanOne(Result<sql::Rows> rows, Scan scan) -> decltype(scan(*rows)) {
  if (!rows) return Fail(rows.error());
  if (!rows->Next()) return Fail(sql::NoRowsError());
  return scan(*rows);
}

// Reads every row with a scan function; no rows gives no list (an empty vector).
template <class T, class Scan>
Result<std::vector<T>> scanAll(Result<sql::Rows> rows, Scan scan) {
  if (!rows) return Fail(rows.error());
  std::vector<T> out;
  out.reserve(rows->Size());
  while (rows->Next()) {
    auto v = scan(*rows);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace kelpo::store::builtin
