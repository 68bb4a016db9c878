// The database schema and its version. The schema is one migration, Setup: nine tables and
// five indexes in 14 statements, the same text for both engines, rewritten for PostgreSQL by
// transform. The version lives in the one-row table migration_version (0 on a new database,
// 1 once Setup has run). Run opens a handle and brings its schema up to date: the version is
// read outside any transaction; the pending migrations and the new version are written in
// one transaction, rolled back on any error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/sql/sql.h"

namespace kelpo::store::builtin::migrate {

// The SQL dialect statements are written for.
enum class Dialect { SQLite, Postgres };

// The process-wide dialect marker, set when the datastore is opened.
void SetDialect(Dialect dialect);
Dialect CurrentDialect();
// The dialect of the engine a handle or transaction talks to.
Dialect DialectOf(const platform::sql::Queryer& db);

// Under PostgreSQL every "?" becomes "$1", "$2", ... in order (quotes are not looked at: no
// statement of the system has a "?" inside a literal); under SQLite the text is unchanged.
std::string rebind(std::string_view statement, Dialect dialect);
std::string rebind(std::string_view statement);

// Under PostgreSQL "INTEGER PRIMARY KEY AUTOINCREMENT" becomes "SERIAL PRIMARY KEY", then
// "BLOB" becomes "BYTEA"; under SQLite the text is unchanged.
std::string transform(std::string_view statement, Dialect dialect);
std::string transform(std::string_view statement);

// The 14 schema statements, in order, as written (before transform).
const std::vector<std::string>& SetupStatements();

// The one migration: runs the 14 statements, each after transform (for the transaction's own
// engine), stopping at the first failure.
Status Setup(platform::sql::Queryer& tx);

// The version statements.
extern const char* const getVersion;          // SELECT version FROM migration_version
extern const char* const setVersion;          // UPDATE migration_version SET version = ?
extern const char* const createVersionTable;  // CREATE TABLE migration_version ( version INTEGER )
extern const char* const insertVersionRow;    // INSERT INTO migration_version (version) VALUES (0)

// Reads the version; on any failure creates the version table with its row 0 and reads again.
Result<int64_t> GetVersion(platform::sql::Queryer& db);
// Writes the version; on any failure creates the version table with its row 0 and writes again.
Status SetVersion(platform::sql::Queryer& tx, int64_t version);

using Migration = std::function<Status(platform::sql::Queryer& tx)>;
using VersionReader = std::function<Result<int64_t>(platform::sql::Queryer& db)>;
using VersionWriter = std::function<Status(platform::sql::Queryer& tx, int64_t version)>;

// Opens the handle for the engine and data source and applies the migrations the stored
// version has not seen yet. Fails with "Could not get DB version: %s", "Database version (%d)
// is greater than library version (%d).", "Could not start transaction: %s", the "When
// migrating from %d to %d, ..." and "When trying to set version to %d (from %d), ..." texts,
// or "Error committing migration from %d to %d: %s".
Result<std::shared_ptr<platform::sql::DB>> Run(const std::string& driver, const std::string& source,
                                               const std::vector<Migration>& migrations,
                                               const VersionReader& get_version,
                                               const VersionWriter& set_version);

}  // namespace kelpo::store::builtin::migrate
