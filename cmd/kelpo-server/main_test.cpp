// Runs the real kelpo-server binary and the starter configuration script of `make run`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  // Stays -1 when the fork or the wait fails, or when a signal ended the process, so it matches no
  // real exit status.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kelpo-main-XXXXXX";
    // When no directory can be made path_ stays empty, and the destructor then removes nothing.
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    // Replaces a file of that name. The temporary stream closes at the end of this statement, so
    // the text is on disk before the path is returned and a child process is started on it.
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

// Runs argv in dir with exactly the environment env (plus PATH), capturing both streams.
Outcome RunIn(const std::string& dir, std::vector<std::string> argv,
              std::vector<std::string> env = {}) {
  Outcome run;
  // The streams are captured in files, not pipes, so a child with much output cannot block on a
  // full pipe while the parent waits for it.
  std::string out_path = dir + "/.stdout", err_path = dir + "/.stderr";
  // Nothing else of the test's own environment reaches the child, so a KELPO_ variable set in the
  // developer's shell cannot change a result.
  env.push_back(std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Status 127 marks a child that never got as far as running the program, here or after a
    // failed execve.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    // These are pointers into the strings of argv and env, which must stay unchanged until execve;
    // both arrays have to end with a null pointer.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // execve does not search PATH, so the first argument must be a path to the program. It returns
    // only on failure.
    execve(args[0], args.data(), envp.data());
    // _exit skips the exit handlers and stream buffers the child copied from the test process,
    // which would otherwise run and be written twice.
    _exit(127);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  // Read after waitpid, when the child has ended and its output is complete.
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return run;
}

Outcome Server(const TempDir& dir, std::vector<std::string> args,
               std::vector<std::string> env = {}) {
  // The child's working directory is dir, so without -config the server looks for kelpo.toml
  // there.
  args.insert(args.begin(), KELPO_SERVER_BINARY);
  return RunIn(dir.path(), std::move(args), std::move(env));
}

// A loopback port that is taken for as long as the object lives, so a server started on it
// ends at once with "Cannot start server: ".
class BusyPort {
 public:
  BusyPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address has port 0, so the kernel picks a free port at bind, and getsockname then
    // overwrites addr with the chosen one. The order matters: the port is known only after bind.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot hold a loopback port";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~BusyPort() {
    if (fd_ >= 0) close(fd_);
  }
  // "KELPO_SERVER_ADDR=127.0.0.1:<port>"
  std::string Env() const { return "KELPO_SERVER_ADDR=127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A configuration that loads; its database lives in dir.
std::string Good(const TempDir& dir) {
  // The secrets in these tests share the ending "hunter2", so one search of the output finds a
  // leak of any of them. No agents secret is set, which selects the embedded runner unless the
  // environment adds one.
  return "[session]\nsecret = \"session-hunter2\"\n[auth]\nsecret = \"auth-hunter2\"\n"
         "[database]\ndriver = \"sqlite3\"\ndatasource = \"" +
         dir.path() + "/k.sqlite\"\n";
}

TEST(ServerBinary, UnknownFlagPrintsUsageAndExits2) {
  TempDir dir;
  auto run = Server(dir, {"-nope"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.err, HasSubstr("flag provided but not defined: -nope"));
  EXPECT_THAT(run.err, HasSubstr("-config string"));
  EXPECT_EQ(run.out, "");
}

TEST(ServerBinary, HelpExits0) {
  TempDir dir;
  auto run = Server(dir, {"-h"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.err, HasSubstr("Usage of"));
}

TEST(ServerBinary, MissingConfigurationFails) {
  TempDir dir;
  // Even when the environment carries every value the file must exist.
  auto run = Server(dir, {}, {"KELPO_SESSION_SECRET=x", "KELPO_DATABASE_DRIVER=sqlite3"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_THAT(run.err, HasSubstr("open kelpo.toml: No such file or directory"));
}

TEST(ServerBinary, BadConfigurationFailsWithoutShowingSecrets) {
  TempDir dir;
  dir.Write("bad.toml", "[auth]\nsecret = \"auth-hunter2\"\n[remote]\nskipverify = true\n");
  auto run = Server(dir, {"-config", "bad.toml"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_THAT(run.err, HasSubstr("toml: unmarshal: line 4: field corresponding to `skipverify'"));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("hunter2")));

  dir.Write("nosecret.toml", "[server]\naddr = \":1\"\n");
  run = Server(dir, {"--config=nosecret.toml"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_THAT(run.err, HasSubstr("no session secret"));
}

TEST(ServerBinary, StartsUpThenEndsWithStatus0WhenItCannotListen) {
  TempDir dir;
  BusyPort busy;
  dir.Write("kelpo.toml", Good(dir));
  std::string abs = dir.Write("other.toml", Good(dir));
  // The same start-up through the default path, a relative path, an absolute path after "=", and
  // an absolute path as a separate argument.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"-config", "kelpo.toml"}, {"--config=" + abs}, {"-debug", "-config", abs}}) {
    auto run = Server(dir, args, {"KELPO_AGENTS_SECRET=agent-hunter2", busy.Env()});
    // A failed listen ends with status 0, so the status alone does not show how far start-up got;
    // the log lines checked next do.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("Run builds using remote build agents"));
    EXPECT_THAT(run.out, HasSubstr("Cannot start server: listen tcp 127.0.0.1:"));
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("hunter2")));
  }
  // The datastore was opened (and created) before the listener.
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/k.sqlite"));
  // The key file is created beside the configuration file.
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/kelpo.key"));

  // Without KELPO_AGENTS_SECRET the agents secret is empty, so the same file now selects the
  // embedded runner. This run also reopens the database the earlier ones created.
  auto embedded = Server(dir, {}, {busy.Env()});
  EXPECT_EQ(embedded.exit_code, 0) << embedded.err;
  EXPECT_THAT(embedded.out, HasSubstr("Run builds using the embedded build runner"));
}

TEST(ServerBinary, DatastoreFailureAbortsStartUp) {
  TempDir dir;
  BusyPort busy;
  dir.Write("kelpo.toml", Good(dir));
  // The environment's driver wins over "sqlite3" in the file. Status 1 and the absent listen
  // message show that the server stopped at the datastore.
  auto run = Server(dir, {}, {"KELPO_DATABASE_DRIVER=mysql", busy.Env()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("datastore: unknown driver \"mysql\""));
  EXPECT_THAT(run.out, Not(HasSubstr("Cannot start server")));
}

TEST(ServerBinary, EnvironmentOverlaysTheFile) {
  TempDir dir;
  BusyPort busy;
  // The file has to exist but may be empty; all the settings then come from the environment.
  dir.Write("kelpo.toml", "");
  const std::vector<std::string> db = {"KELPO_DATABASE_DRIVER=sqlite3",
                                       "KELPO_DATABASE_DATASOURCE=" + dir.path() + "/e.sqlite",
                                       busy.Env()};
  auto with = [&db](std::vector<std::string> env) {
    env.insert(env.end(), db.begin(), db.end());
    return env;
  };
  // With no secret at all loading fails. An auth secret alone is enough to reach the busy port and
  // end with 0, and adding the value "yes" for KELPO_REMOTE_OPEN makes it fail again.
  EXPECT_NE(Server(dir, {}, with({})).exit_code, 0);
  EXPECT_EQ(Server(dir, {}, with({"KELPO_AUTH_SECRET=x"})).exit_code, 0);
  EXPECT_NE(Server(dir, {}, with({"KELPO_AUTH_SECRET=x", "KELPO_REMOTE_OPEN=yes"})).exit_code, 0);
}

// `make run` writes this file on first use; it must load as it is.
std::string WriteStarter(const TempDir& dir, Outcome* run_out = nullptr) {
  auto run = RunIn(dir.path(),
                   {"/bin/bash", KELPO_SOURCE_DIR "/scripts/write-starter-config", "kelpo.toml"});
  if (run_out) *run_out = run;
  return ReadFile(dir.path() + "/kelpo.toml");
}

TEST(ServerStarterConfig, LoadsAndRunsTheServer) {
  TempDir dir;
  Outcome run;
  std::string text = WriteStarter(dir, &run);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The lookup given here finds no value for any name, so what is checked below comes from the
  // file and not from the test's environment.
  auto conf = kelpo::config::Load(dir.path() + "/kelpo.toml",
                                  [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(conf) << conf.error().Message();
  const auto& c = **conf;
  EXPECT_EQ(c.Server.Addr, ":8080");
  EXPECT_EQ(c.Database.Driver, "sqlite3");
  // SQLite addresses take an absolute path (sqlite3://data/x would name the host "data").
  EXPECT_EQ(c.Database.Datasource,
            std::filesystem::canonical(dir.path()).string() + "/data/kelpo.sqlite");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/data"));
  EXPECT_EQ(c.Auth.Client, "");
  EXPECT_EQ(c.Auth.Secret, "");
  // An empty agents secret means that a starter installation runs its builds with the embedded
  // runner.
  EXPECT_EQ(c.Agents.Secret, "");
  EXPECT_GE(c.Session.Secret.size(), 32u);
  EXPECT_THAT(text, HasSubstr("github.com/settings/developers"));
  // The secret is for this installation only: the file is not readable by others.
  auto perms = std::filesystem::status(dir.path() + "/kelpo.toml").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::others_read, std::filesystem::perms::none);

  // Loading is not enough: the server must also open its database from this file and get as far as
  // the listener.
  BusyPort busy;
  auto served = Server(dir, {}, {busy.Env()});
  EXPECT_EQ(served.exit_code, 0) << served.err;
  EXPECT_THAT(served.out, HasSubstr("Cannot start server: "));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/data/kelpo.sqlite"));
}

TEST(ServerStarterConfig, FreshSecretAndNeverOverwrites) {
  TempDir a, b;
  std::string first = WriteStarter(a);
  std::string other = WriteStarter(b);
  auto secret_of = [](const std::string& dir) {
    auto conf =
        kelpo::config::Load(dir + "/kelpo.toml", [](const std::string&) { return std::nullopt; });
    // A configuration that does not load gives an empty string, which the first check below
    // refuses.
    return conf ? (*conf)->Session.Secret : std::string();
  };
  EXPECT_NE(secret_of(a.path()), "");
  EXPECT_NE(secret_of(a.path()), secret_of(b.path()));

  Outcome run;
  // A second run on the same directory succeeds and leaves the text, and with it the secret, as it
  // was.
  EXPECT_EQ(WriteStarter(a, &run), first);
  EXPECT_EQ(run.exit_code, 0);

  // Contents the script did not write survive too, even a lone comment that sets nothing.
  a.Write("kelpo.toml", "# mine\n");
  EXPECT_EQ(WriteStarter(a), "# mine\n");
}

}  // namespace
