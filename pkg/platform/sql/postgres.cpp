// The PostgreSQL driver on libpq. Values go as parameters of prepared statements (text form,
// types inferred by the server; bytes in binary form as bytea); results come in text form.
#include <libpq-fe.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/sql/conn.h"

namespace kelpo::platform::sql::detail {
namespace {

constexpr std::size_t kStatementCache = 128;
constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23,
              kOidOid = 26, kFloat4Oid = 700, kFloat8Oid = 701;

std::string trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

void ignoreNotice(void*, const char*) {}

// Statements worth preparing once per connection: the datastore's reads and writes.
bool cacheable(std::string_view q) {
  while (!q.empty() && std::isspace(static_cast<unsigned char>(q.front()))) q.remove_prefix(1);
  for (std::string_view word : {"SELECT", "INSERT", "UPDATE", "DELETE"}) {
    if (q.size() >= word.size()) {
      bool same = true;
      for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(q[i])) != word[i]) {
          same = false;
          break;
        }
      }
      if (same) return true;
    }
  }
  return false;
}

struct Params {
  std::vector<std::string> text;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;
  std::string signature;  // one letter per value kind, part of the prepared statement's key

  explicit Params(const std::vector<Value>& args) {
    std::size_t n = args.size();
    text.resize(n);
    values.resize(n);
    lengths.resize(n);
    formats.resize(n);
    types.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Value& v = args[i];
      if (std::holds_alternative<Null>(v)) {
        values[i] = nullptr;
        signature.push_back('n');
        continue;
      }
      if (auto* num = std::get_if<int64_t>(&v)) {
        text[i] = std::to_string(*num);
        signature.push_back('i');
      } else if (auto* b = std::get_if<bool>(&v)) {
        text[i] = *b ? "true" : "false";
        signature.push_back('b');
      } else if (auto* s = std::get_if<std::string>(&v)) {
        values[i] = s->c_str();  // text form ends at a NUL byte, as libpq reads it
        signature.push_back('s');
        continue;
      } else if (auto* bytes = std::get_if<Bytes>(&v)) {
        values[i] = bytes->data.data();
        lengths[i] = static_cast<int>(bytes->data.size());
        formats[i] = 1;
        types[i] = kByteaOid;
        signature.push_back('y');
        continue;
      }
      values[i] = text[i].c_str();
    }
  }
};

class PgConn final : public Conn {
  using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

 public:
  explicit PgConn(PGconn* conn) : conn_(conn) {}
  ~PgConn() override { PQfinish(conn_); }

  Result<ExecResult> Exec(std::string_view query, const std::vector<Value>& args) override {
    Prepared* used = nullptr;
    auto res = run(query, args, used);
    if (!res) return Fail(res.error());
    ExecResult out;
    const char* tuples = PQcmdTuples(res->get());
    if (tuples && *tuples) out.RowsAffected = std::strtoll(tuples, nullptr, 10);
    return out;
  }

  Result<Rows> Query(std::string_view query, const std::vector<Value>& args) override {
    Prepared* used = nullptr;
    auto res = run(query, args, used);
    if (!res) return Fail(res.error());
    return toRows(res->get(), used ? &used->names : nullptr);
  }

  // Sends the begin statement, the statements and COMMIT at once and reads the answers
  // after: one round trip for the whole transaction.
  Result<std::vector<Rows>> Transact(const std::string& begin,
                                     const std::vector<Statement>& statements) override {
    // Statements are prepared (once per connection) before the pipeline starts.
    std::vector<Prepared*> names(statements.size(), nullptr);
    // Room for all of them first: emptying the cache halfway would drop those prepared before.
    if (prepared_.size() + statements.size() > kStatementCache) forgetAll();
    for (std::size_t i = 0; i < statements.size(); ++i) {
      if (!cacheable(statements[i].query)) continue;
      Params p(statements[i].args);
      auto name = prepared(statements[i].query, p);
      if (!name) return Fail(name.error());
      names[i] = *name;
    }
    if (PQenterPipelineMode(conn_) != 1) return Conn::Transact(begin, statements);
    bool sent =
        PQsendQueryParams(conn_, begin.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    for (std::size_t i = 0; sent && i < statements.size(); ++i) {
      const auto& st = statements[i];
      Params p(st.args);
      const int n = static_cast<int>(st.args.size());
      sent = names[i]
                 ? PQsendQueryPrepared(conn_, names[i]->name.c_str(), n, p.values.data(),
                                       p.lengths.data(), p.formats.data(), 0) == 1
                 : PQsendQueryParams(conn_, st.query.c_str(), n, p.types.data(), p.values.data(),
                                     p.lengths.data(), p.formats.data(), 0) == 1;
    }
    sent = sent &&
           PQsendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
           PQpipelineSync(conn_) == 1;
    std::optional<Error> failed;
    if (!sent) failed = Error(trimmed(PQerrorMessage(conn_)));
    std::vector<Rows> out;
    std::optional<std::string> stale;  // forgotten once the answers are read
    // The answers, statement by statement (each ends with a null result), up to the sync.
    for (std::size_t k = 0; sent && k < statements.size() + 2; ++k) {
      ResultPtr res(PQgetResult(conn_), PQclear);
      if (!res) {
        failed = failed.value_or(Error(trimmed(PQerrorMessage(conn_))));
        break;
      }
      if (PQresultStatus(res.get()) == PGRES_PIPELINE_ABORTED) {
        failed = failed.value_or(Error("sql: statement not run: an earlier one failed"));
      } else if (auto e = failure(res.get()); e) {
        if (stalePlan(res.get()) && k >= 1 && k <= statements.size() && names[k - 1]) {
          stale = names[k - 1]->name;
        }
        failed = failed.value_or(*e);
      } else if (k >= 1 && k <= statements.size()) {
        auto rows = toRows(res.get(), names[k - 1] ? &names[k - 1]->names : nullptr);
        if (!rows) {
          failed = failed.value_or(rows.error());
        } else {
          out.push_back(std::move(*rows));
        }
      }
      while (PGresult* rest = PQgetResult(conn_)) PQclear(rest);
    }
    // Up to and including the sync's own result.
    while (sent) {
      ResultPtr res(PQgetResult(conn_), PQclear);
      if (!res || PQresultStatus(res.get()) == PGRES_PIPELINE_SYNC) break;
    }
    PQexitPipelineMode(conn_);
    if (stale) forget(*stale);
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      ResultPtr r(PQexec(conn_, "ROLLBACK"), PQclear);
    }
    if (failed) return Fail(*failed);
    return out;
  }

  bool Reusable() override {
    return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

 private:
  // A statement prepared on this connection for a text and its value kinds: its name, and the
  // column names of its results (a change of them fails the statement, see stalePlan).
  struct Prepared {
    std::string name;
    ColumnNames names;
  };

  Result<Prepared*> prepared(std::string_view sql, const Params& p) {
    // The key is the text, a NUL and the value kinds, built in a buffer kept for every lookup.
    key_.assign(sql);
    key_.push_back('\0');
    key_ += p.signature;
    auto it = prepared_.find(key_);
    if (it == prepared_.end()) {
      if (prepared_.size() >= kStatementCache) forgetAll();
      std::string name = "kelpo_" + std::to_string(next_name_++);
      // key_.c_str() is the text alone: it ends at the NUL.
      ResultPtr prep(PQprepare(conn_, name.c_str(), key_.c_str(),
                               static_cast<int>(p.values.size()), p.types.data()),
                     PQclear);
      if (auto e = failure(prep.get()); e) return Fail(*e);
      it = prepared_.emplace(key_, Prepared{std::move(name), nullptr}).first;
    }
    return &it->second;
  }

  // A prepared statement whose result columns changed with the schema: the server refuses to
  // run it again.
  static bool stalePlan(PGresult* res) {
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    return state != nullptr && std::string_view(state) == "0A000";
  }

  void forgetAll() {
    ResultPtr d(PQexec(conn_, "DEALLOCATE ALL"), PQclear);
    prepared_.clear();
  }

  // Forgets the prepared statement of that name, so that its text is prepared anew.
  void forget(const std::string& name) {
    std::erase_if(prepared_, [&](const auto& entry) { return entry.second.name == name; });
  }

  // Runs the statement; `used` is the prepared statement it ran as, if any.
  Result<ResultPtr> run(std::string_view query, const std::vector<Value>& args, Prepared*& used) {
    Params p(args);
    PGresult* raw = nullptr;
    used = nullptr;
    if (cacheable(query)) {
      for (int attempt = 0;; ++attempt) {
        auto entry = prepared(query, p);
        if (!entry) return Fail(entry.error());
        used = *entry;
        raw = PQexecPrepared(conn_, used->name.c_str(), static_cast<int>(args.size()),
                             p.values.data(), p.lengths.data(), p.formats.data(), 0);
        if (!stalePlan(raw)) break;
        forget(std::string(used->name));
        used = nullptr;
        // Inside a transaction the failure stands: the transaction is aborted.
        if (attempt > 0 || PQtransactionStatus(conn_) != PQTRANS_IDLE) break;
        PQclear(raw);
      }
    } else {
      const std::string sql(query);
      raw = args.empty() ? PQexec(conn_, sql.c_str())
                         : PQexecParams(conn_, sql.c_str(), static_cast<int>(args.size()),
                                        p.types.data(), p.values.data(), p.lengths.data(),
                                        p.formats.data(), 0);
    }
    ResultPtr res(raw, PQclear);
    if (auto e = failure(res.get()); e) return Fail(*e);
    return res;
  }

  // The result as rows; `cached` keeps the column names of a prepared statement's results.
  static Result<Rows> toRows(PGresult* r, ColumnNames* cached) {
    int cols = PQnfields(r);
    int rows = PQntuples(r);
    ColumnNames names;
    if (cached && *cached && (*cached)->size() == static_cast<std::size_t>(cols)) names = *cached;
    if (!names) {
      auto made = std::make_shared<std::vector<std::string>>();
      made->reserve(static_cast<std::size_t>(cols));
      for (int c = 0; c < cols; ++c) made->emplace_back(PQfname(r, c));
      names = made;
      if (cached) *cached = names;
    }
    std::vector<Oid> types;
    types.reserve(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) types.push_back(PQftype(r, c));
    std::vector<Cell> cells(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    for (int i = 0; i < rows; ++i) {
      for (int c = 0; c < cols; ++c) {
        if (PQgetisnull(r, i, c)) continue;
        Cell& cell = cells[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) +
                           static_cast<std::size_t>(c)];
        const char* v = PQgetvalue(r, i, c);
        int len = PQgetlength(r, i, c);
        switch (types[c]) {
          case kBoolOid:
            cell.kind = Cell::Kind::Bool;
            cell.i = v[0] == 't' ? 1 : 0;
            break;
          case kInt8Oid:
          case kInt2Oid:
          case kInt4Oid:
          case kOidOid:
            cell.kind = Cell::Kind::Int;
            std::from_chars(v, v + len, cell.i);
            break;
          case kFloat4Oid:
          case kFloat8Oid:
            cell.kind = Cell::Kind::Real;
            cell.d = std::strtod(v, nullptr);
            break;
          case kByteaOid: {
            cell.kind = Cell::Kind::Blob;
            std::size_t n = 0;
            unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &n);
            if (raw == nullptr) return Fail("sql: out of memory reading bytea");
            cell.s.assign(reinterpret_cast<char*>(raw), n);
            PQfreemem(raw);
            break;
          }
          default:
            cell.kind = Cell::Kind::Text;
            cell.s.assign(v, len);
        }
      }
    }
    return Rows(std::move(names), std::move(cells));
  }

  std::optional<Error> failure(PGresult* res) {
    if (res == nullptr) return Error(trimmed(PQerrorMessage(conn_)));
    ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) {
      return std::nullopt;
    }
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    std::string message = primary ? primary : trimmed(PQresultErrorMessage(res));
    if (message.empty()) message = trimmed(PQerrorMessage(conn_));
    if (state && std::string_view(state) == "23505") {
      return Error(message, ErrorKind::UniqueViolation);
    }
    return Error(message);
  }

  PGconn* conn_;
  std::unordered_map<std::string, Prepared> prepared_;
  std::string key_;
  uint64_t next_name_ = 1;
};

// Prepared statements here look rows up by their keys, so one plan serves every value; by
// default the server plans each run afresh at first, and for LIMIT and OFFSET values often for
// good, which costs more than running the statement. A setting chosen in the data source is
// kept; servers before 12 have none, and the failure is ignored.
void preferGenericPlans(PGconn* conn) {
  PQclear(PQexec(conn,
                 "SELECT set_config('plan_cache_mode', 'force_generic_plan', false) "
                 "WHERE current_setting('plan_cache_mode') = 'auto'"));
}

class PgConnector final : public Connector {
 public:
  explicit PgConnector(std::string source) : source_(std::move(source)) {}

  Result<std::unique_ptr<Conn>> Connect() override {
    PGconn* conn = PQconnectdb(source_.c_str());
    if (conn == nullptr) return Fail("sql: out of memory connecting to PostgreSQL");
    if (PQstatus(conn) != CONNECTION_OK) {
      Error e(trimmed(PQerrorMessage(conn)));
      PQfinish(conn);
      return Fail(e);
    }
    // Notices ("relation already exists, skipping") are not errors; keep them off stderr.
    PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
    preferGenericPlans(conn);
    return std::unique_ptr<Conn>(std::make_unique<PgConn>(conn));
  }

 private:
  std::string source_;
};

}  // namespace

Result<std::unique_ptr<Connector>> NewPostgresConnector(const std::string& source) {
  return std::unique_ptr<Connector>(std::make_unique<PgConnector>(source));
}

}  // namespace kelpo::platform::sql::detail
