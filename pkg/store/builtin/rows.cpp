/*
 * Gets a new row's identifier on either engine and converts text maps to and from a JSON column.
 * The two conversions mirror each other: an absent map is written as null and read back as none,
 * an empty one as {} and read back as empty.
 */
#include "store/builtin/rows.h"

#include <nlohmann/json.hpp>

namespace kelpo::store::builtin {

Result<int64_t> insert(sql::Queryer& db, std::string_view statement, std::string_view id_column,
                       const std::vector<Value>& args) {
  if (migrate::DialectOf(db) == migrate::Dialect::Postgres) {
    int64_t id = 0;
    std::string q = forEngine(db, statement) + " RETURNING " + std::string(id_column);
    if (auto s = db.QueryRow(q, args).Scan(id); !s) return Fail(s.error());
    return id;
  }
  auto r = db.Exec(forEngine(db, statement), args);
  if (!r) return Fail(r.error());
  if (!r->LastInsertId) return Fail("datastore: the engine reported no new identifier");
  return *r->LastInsertId;
}

std::string encodeMap(const std::optional<types::StringMap>& map) {
  if (!map) return "null";
  nlohmann::json j = nlohmann::json::object();  // std::map underneath: keys in ascending order
  for (const auto& [k, v] : *map) j[k] = v;
  // Invalid UTF-8 is replaced by the replacement character; by default dump would throw on it.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<types::StringMap> decodeMap(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  types::StringMap out;
  for (const auto& [k, v] : j.items()) {
    // One value that is not text discards the whole map: {"a":"1","b":2} gives none.
    if (!v.is_string()) return std::nullopt;
    out[k] = v.get<std::string>();
  }
  return out;
}

Error noRecord() { return Error("datastore: no record given"); }

}  // namespace kelpo::store::builtin
