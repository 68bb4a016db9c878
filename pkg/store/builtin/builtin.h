// The SQL datastore: store::Store on SQLite 3 or PostgreSQL. Registered under the driver names
// "sqlite3" and "postgres" when the process starts, so store::New opens it:
//
//   store::New("sqlite3:///var/lib/kelpo/kelpo.sqlite", {.KeyFile = "/etc/kelpo/kelpo.key"})
//   store::New("postgres://kelpo@db:5432/kelpo?sslmode=disable", {.KeyFile = ...})
//
// Opening brings the schema up to date (store/builtin/migrate) and sets up the key that
// protects stored secrets (store/builtin/secret.h). Every statement is written with "?"
// placeholders and rewritten for the engine it runs on just before it runs; every value is a
// bound parameter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/sql/sql.h"
#include "store/builtin/migrate/migrate.h"
#include "store/builtin/secret.h"
#include "store/store.h"

namespace kelpo::store::builtin {

using migrate::Dialect;

// The placeholder rewriting for the process-wide dialect marker (set by Connect).
std::string rebind(std::string_view statement);

// The registered driver: parses the address, takes the data source from it (for sqlite3 the
// address without its scheme, e.g. "/dir/file.sqlite?_busy_timeout=9000"; for postgres the
// whole URL), connects, and sets up the secret key from the options.
Result<StorePtr> NewDriver(const std::string& address, const Options& options);

// Sets the dialect marker and opens the handle through the migration runner, which brings the
// schema up to date.
Result<std::shared_ptr<platform::sql::DB>> Connect(const std::string& driver,
                                                   const std::string& source);

// The composite store over an open handle.
StorePtr New(std::shared_ptr<platform::sql::DB> db, std::shared_ptr<const Secrets> secrets);

// Inserts one job and sets its ID. Not part of store::Store; answered by the composite store.
Status AddJob(Store& store, const JobPtr& job);

// The internal records of the blob, agent and star tables.
struct Blob {
  int64_t ID = 0;
  std::string Path;
  std::string Data;
};

struct Agent {
  int64_t ID = 0;
  std::string Addr;
  int64_t BuildID = 0;
};

struct Star {
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t RepoID = 0;
};

}  // namespace kelpo::store::builtin
