// Datastore throughput on SQLite and PostgreSQL, single-threaded and with 8 threads:
// AddBuild with 4 jobs, BuildList(20) on a repository holding 10,000 builds, UserLogin and
// RepoName. Figures are printed (items_per_second = operations per second), never judged.
// PostgreSQL runs when KELPO_TEST_POSTGRES names a server (scripts/bench-store starts one).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sql/sql.h"
#include "store/builtin/builtin.h"
#include "store/store.h"

namespace {

using kelpo::store::StorePtr;
namespace sql = kelpo::platform::sql;
namespace types = kelpo::types;

enum class Engine { SQLite, Postgres };

constexpr int64_t kListRepo = 1;  // the repository with 10,000 builds
constexpr int kBuilds = 10000;
constexpr int kUsers = 1000;

std::string postgresAdmin(const std::string& url, const std::string& statement) {
  PGconn* conn = PQconnectdb(url.c_str());
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    PGresult* res = PQexec(conn, statement.c_str());
    if (PQresultStatus(res) != PGRES_COMMAND_OK) error = PQerrorMessage(conn);
    PQclear(res);
  }
  PQfinish(conn);
  return error;
}

std::string withDatabase(const std::string& url, const std::string& name) {
  auto start = url.find('/', url.find("://") + 3);
  auto query = url.find('?');
  return url.substr(0, start == std::string::npos ? query : start) + "/" + name +
         (query == std::string::npos ? "" : url.substr(query));
}

// One seeded datastore per engine, opened on first use and removed at exit.
struct Fixture {
  StorePtr store;
  std::string error;
  std::string dir;     // SQLite
  std::string base;    // PostgreSQL server
  std::string dbname;  // PostgreSQL database
  std::atomic<int64_t> next_repo{1000};

  ~Fixture() {
    store.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    if (!dbname.empty()) postgresAdmin(base, "DROP DATABASE IF EXISTS " + dbname + " WITH (FORCE)");
  }
};

std::string seed(const std::string& driver, const std::string& source) {
  auto db = sql::DB::Open(driver, source);
  if (!db) return db.error().Message();
  auto tx = (*db)->Begin();
  if (!tx) return tx.error().Message();
  auto dialect = driver == "postgres" ? kelpo::store::builtin::Dialect::Postgres
                                      : kelpo::store::builtin::Dialect::SQLite;
  auto q = [&](const char* s) { return kelpo::store::builtin::migrate::rebind(s, dialect); };
  std::string insert_build =
      q("INSERT INTO builds (build_repo_id, build_number, build_status, build_started, "
        "build_finished, build_commit_sha, build_commit_ref, build_commit_branch, "
        "build_commit_message, build_commit_timestamp, build_commit_remote, "
        "build_commit_author_login, build_commit_author_email, build_pull_request_number, "
        "build_pull_request_title, build_pull_request_base_sha, build_pull_request_base_ref, "
        "build_pull_request_base_branch, build_pull_request_base_message, "
        "build_pull_request_base_timestamp, build_pull_request_base_remote, "
        "build_pull_request_base_author_login, build_pull_request_base_author_email) VALUES "
        "(?,?,'success',1436000000,1436000100,'0123456789abcdef0123456789abcdef01234567',"
        "'refs/heads/master','master','A commit message of ordinary length',"
        "'2015-07-11T19:49:34+02:00','https://github.com/octo/app.git','octo',"
        "'octo@example.com',0,'','','','','','','','','')");
  for (int n = 1; n <= kBuilds; ++n) {
    if (auto r = (*tx)->Exec(insert_build, {kListRepo, int64_t{n}}); !r) return r.error().Message();
  }
  return (*tx)->Commit() ? "" : "commit failed";
}

Fixture& fixture(Engine engine) {
  static std::mutex mu;
  static std::map<Engine, std::unique_ptr<Fixture>> fixtures;
  std::lock_guard lock(mu);
  auto& f = fixtures[engine];
  if (f) return *f;
  f = std::make_unique<Fixture>();
  std::string address, driver, source;
  if (engine == Engine::SQLite) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelpo-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      f->error = "mkdtemp failed";
      return *f;
    }
    f->dir = tmpl;
    driver = "sqlite3";
    source = tmpl + "/bench.sqlite";
    address = "sqlite3://" + source;
  } else {
    const char* url = std::getenv("KELPO_TEST_POSTGRES");
    if (url == nullptr || *url == '\0') {
      f->error = "KELPO_TEST_POSTGRES is not set (run scripts/bench-store)";
      return *f;
    }
    f->base = url;
    f->dbname = "kelpo_bench_" + std::to_string(getpid());
    if (auto e = postgresAdmin(f->base, "CREATE DATABASE " + f->dbname); !e.empty()) {
      f->error = e;
      f->dbname.clear();
      return *f;
    }
    driver = "postgres";
    source = address = withDatabase(f->base, f->dbname);
  }
  auto s = kelpo::store::New(address, {.Key = std::string(32, 'B')});
  if (!s) {
    f->error = s.error().Message();
    return *f;
  }
  f->store = *s;
  if (auto e = seed(driver, source); !e.empty()) {
    f->error = e;
    return *f;
  }
  for (int i = 0; i < kUsers; ++i) {
    auto u = std::make_shared<types::User>();
    u->Login = "user" + std::to_string(i);
    u->Token = "gho_16C7e42F292c6912E7710c838347Ae178B4a";
    u->Secret = "ghr_1B4a2e77838347a7E420ce178F2E7c6912E169246c34E1ccbF66C46812d16D5B1A9Dc86A1498";
    u->Email = u->Login + "@example.com";
    auto r = std::make_shared<types::Repo>();
    r->Owner = "octo";
    r->Name = "app" + std::to_string(i);
    r->FullName = r->Owner + "/" + r->Name;
    r->Keys = std::make_shared<types::Keypair>(
        types::Keypair{"ssh-rsa AAAAB3NzaC1yc2E", std::string(1700, 'k')});
    r->Hooks = std::make_shared<types::Hooks>(types::Hooks{true, true, false});
    r->Params = types::StringMap{{"SECRET", "value"}};
    if (auto st = f->store->AddUser(u); !st) f->error = st.error().Message();
    if (auto st = f->store->AddRepo(r); !st) f->error = st.error().Message();
  }
  return *f;
}

Fixture* ready(benchmark::State& state, Engine engine) {
  Fixture& f = fixture(engine);
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return nullptr;
  }
  return &f;
}

void AddBuild4Jobs(benchmark::State& state, Engine engine) {
  Fixture* f = ready(state, engine);
  if (!f) return;
  // Every thread adds to a repository of its own, as hooks for different repositories do.
  const int64_t repo_id = f->next_repo++;
  int64_t failures = 0;
  for (auto _ : state) {
    auto b = std::make_shared<types::Build>();
    b->RepoID = repo_id;
    b->Status = types::StatusPending;
    b->Commit = std::make_shared<types::Commit>(types::Commit{
        "0123456789abcdef0123456789abcdef01234567", "refs/heads/master", "master",
        "A commit message", "2015-07-11T19:49:34+02:00", "https://github.com/octo/app.git",
        std::make_shared<types::Author>(types::Author{"octo", "octo@example.com"})});
    for (int n = 1; n <= 4; ++n) {
      auto j = std::make_shared<types::Job>();
      j->Number = n;
      j->Status = types::StatusPending;
      j->Environment = types::StringMap{{"GO_VERSION", "1." + std::to_string(n)}};
      b->Jobs.push_back(j);
    }
    if (!f->store->AddBuild(b)) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = benchmark::Counter(static_cast<double>(failures));
}

void BuildList20(benchmark::State& state, Engine engine) {
  Fixture* f = ready(state, engine);
  if (!f) return;
  auto repo = std::make_shared<types::Repo>();
  repo->ID = kListRepo;
  for (auto _ : state) {
    auto list = f->store->BuildList(repo, 20, 0);
    if (!list || list->size() != 20) {
      state.SkipWithError("BuildList did not give 20 builds");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations());
}

void UserLogin(benchmark::State& state, Engine engine) {
  Fixture* f = ready(state, engine);
  if (!f) return;
  int i = state.thread_index() * 97;
  for (auto _ : state) {
    auto u = f->store->UserLogin("user" + std::to_string(i++ % kUsers));
    if (!u) {
      state.SkipWithError(u.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
}

void RepoName(benchmark::State& state, Engine engine) {
  Fixture* f = ready(state, engine);
  if (!f) return;
  int i = state.thread_index() * 97;
  for (auto _ : state) {
    auto r = f->store->RepoName("octo", "app" + std::to_string(i++ % kUsers));
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void registerAll() {
  using Fn = void (*)(benchmark::State&, Engine);
  const std::pair<const char*, Fn> cases[] = {
      {"AddBuild4Jobs", AddBuild4Jobs},
      {"BuildList20", BuildList20},
      {"UserLogin", UserLogin},
      {"RepoName", RepoName},
  };
  for (Engine engine : {Engine::SQLite, Engine::Postgres}) {
    const char* name = engine == Engine::SQLite ? "SQLite" : "Postgres";
    for (const auto& [op, fn] : cases) {
      benchmark::RegisterBenchmark((std::string(op) + "/" + name).c_str(), fn, engine)
          ->Threads(1)
          ->Threads(8)
          ->UseRealTime()
          ->MinTime(1.0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
