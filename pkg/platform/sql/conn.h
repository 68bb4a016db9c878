// The driver side of the SQL layer: one engine connection, and what opens them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"

namespace kelpo::platform::sql::detail {

// One engine connection, used by one thread at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<ExecResult> Exec(std::string_view query, const std::vector<Value>& args) = 0;
  virtual Result<Rows> Query(std::string_view query, const std::vector<Value>& args) = 0;
  // Whether the connection may go back to the pool (open, and outside any transaction).
  virtual bool Reusable() = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;
  virtual Result<std::unique_ptr<Conn>> Connect() = 0;
  // The statement that starts a transaction.
  virtual std::string BeginStatement() const { return "BEGIN"; }
};

Result<std::unique_ptr<Connector>> NewSqliteConnector(const std::string& source);
Result<std::unique_ptr<Connector>> NewPostgresConnector(const std::string& source);

}  // namespace kelpo::platform::sql::detail
