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
  // Ends the transaction this connection holds: COMMIT (a refused COMMIT is rolled back) or
  // ROLLBACK.
  virtual Status Finish(bool commit);
  // Runs the statements as one transaction and gives each one's rows; the first failure
  // rolls it back and is returned. One after the other here; a driver may send them at once.
  virtual Result<std::vector<Rows>> Transact(const std::string& begin,
                                             const std::vector<Statement>& statements);
};

class Connector {
 public:
  virtual ~Connector() = default;
  virtual Result<std::unique_ptr<Conn>> Connect() = 0;
  // The statement that starts a transaction.
  virtual std::string BeginStatement() const { return "BEGIN"; }
  // A transaction on a connection of the driver's own choosing; none (a null connection)
  // leaves it to the pool: the begin statement on a pooled connection.
  virtual Result<std::unique_ptr<Conn>> Begin() { return std::unique_ptr<Conn>(); }
};

Result<std::unique_ptr<Connector>> NewSqliteConnector(const std::string& source);
Result<std::unique_ptr<Connector>> NewPostgresConnector(const std::string& source);

}  // namespace kelpo::platform::sql::detail
