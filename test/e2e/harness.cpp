/*
 * Runs the real server binary as a child process for end-to-end tests and talks to it over
 * loopback HTTP. Kelpo::Start makes a private directory and a database, writes the configuration
 * there, spawns the binary and waits until that very process listens; requests, sign-in, store
 * access and log reading then use the port, directory and address it recorded. Restart kills the
 * process and launches it again from the same recorded settings, so port, database and log carry
 * over. RunToExit covers runs that are expected to end by themselves. A child must be reaped
 * exactly once, which reaped_ keeps track of.
 */
#include "test/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "server/session/session.h"
#include "types/types.h"

extern char** environ;

namespace kelpo::e2e {

namespace fs = std::filesystem;
namespace sqltest = platform::sql::testing;

namespace {

// A file that can't be opened reads as an empty string, so callers can't tell it from an empty
// file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// TOML basic string.
std::string quoted(const std::string& text) {
  // Only the quote and the backslash are escaped: a"b becomes "a\"b". The text must therefore hold
  // no line breaks or other control characters, which TOML does not take in a basic string.
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out + "\"";
}

// TOML array of strings: {"a", "b"} gives ["a", "b"], and no items give [].
std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
  return out + "]";
}

// The child's environment: the test's without KELPO_* variables, then extra, whose entries
// replace inherited ones of the same name.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    // Keeps the settings of whoever runs the tests from changing the server under test. A KELPO_
    // variable that a test does want goes in extra, which is added after this filter.
    if (entry.starts_with("KELPO_")) continue;
    bool replaced = false;
    // Names are compared up to the "=", so an extra "TZ=UTC" drops an inherited "TZ=..." whatever
    // its value. Two entries of one name inside extra both stay.
    for (const auto& x : extra) replaced = replaced || name(x) == name(entry);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts the binary in dir with args, its standard output and error going to out and err.
pid_t spawn(const std::string& dir, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& out, const std::string& err,
            bool append = false) {
  // Everything the child needs is prepared here: between fork and exec only plain system
  // calls are safe in a process that runs other threads.
  std::vector<std::string> argv = {ServerBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointers refer into argv and env, so neither may change or go away before execve. Both
  // arrays end with the null pointer that execve requires.
  std::vector<char*> a, v;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) v.push_back(const_cast<char*>(s.c_str()));
  v.push_back(nullptr);
  const bool same = err == out;
  pid_t pid = fork();
  // The parent leaves here, with the child's pid or with -1 when fork failed; callers check for a
  // negative value. Everything below runs in the child.
  if (pid != 0) return pid;
  // O_APPEND makes each write land at the end of the file. Without append the earlier content is
  // dropped, so the log holds one attempt only; a restart passes append and keeps what the killed
  // process wrote. When out and err are one path, a single open file serves both streams.
  int o = open(out.c_str(), O_WRONLY | O_CREAT | (append ? 0 : O_TRUNC) | O_APPEND, 0600);
  int e = same ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // _exit rather than exit: the child must not run the test process's exit handlers or flush its
  // copied stdio buffers. A failed setup or execve thus shows up to the parent as exit code 127.
  if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir.c_str()) != 0) _exit(127);
  int null = open("/dev/null", O_RDONLY);
  if (null >= 0) dup2(null, 0);
  // Nothing of the test process but these three descriptors reaches the server.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  execve(a[0], a.data(), v.data());
  _exit(127);
}

// Tells only that somebody accepts connections on the loopback port; ownsListener tells who.
bool canConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Whether process pid itself holds the listening socket of 127.0.0.1:port. Connecting is not
// proof: a free port handed to two servers of parallel tests is bound by one of them, and the
// other's connection would reach it while its own server is failing.
bool ownsListener(pid_t pid, uint16_t port) {
  // Works in two steps through /proc: collects the socket inodes among the process's open
  // descriptors, then looks for a listening entry of the wanted address with one of those inodes.
  // If the descriptor directory can't be read, the set stays empty and the answer is false.
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    std::string target = fs::read_symlink(entry.path(), link_ec).string();
    // The link reads like "socket:[12345]": dropping the 8 leading characters and the closing
    // bracket (14 - 9 = 5 characters) leaves "12345".
    if (!link_ec && target.starts_with("socket:["))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  if (inodes.empty()) return false;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::getline(tcp, line);  // the column titles
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // State 0A is LISTEN. Accepted connections have the same local address and port, so the
    // address alone would not single out the listener.
    if (local == want && state == "0A" && inodes.count(inode)) return true;
  }
  return false;
}

// "http://127.0.0.1:8080/a?b" -> port 8080, target "/a?b".
bool splitURL(const std::string& url, uint16_t& port, std::string& target) {
  // Only plain http is taken. The host's name is dropped and just its port handed on; a missing
  // port means 80, and one that doesn't parse becomes 0 and fails the call.
  const std::string prefix = "http://";
  if (!url.starts_with(prefix)) return false;
  size_t slash = url.find('/', prefix.size());
  std::string host = url.substr(
      prefix.size(), slash == std::string::npos ? std::string::npos : slash - prefix.size());
  target = slash == std::string::npos ? "/" : url.substr(slash);
  size_t colon = host.rfind(':');
  if (colon == std::string::npos) {
    port = 80;
  } else {
    port = static_cast<uint16_t>(std::atoi(host.c_str() + colon + 1));
  }
  return port != 0;
}

}  // namespace

std::string ServerBinary() {
  // Benchmarks compare builds: KELPO_SERVER_BINARY names another binary than the one built.
  const char* other = std::getenv("KELPO_SERVER_BINARY");
  return other && *other ? other : KELPO_SERVER_BINARY;
}

// The BusyPort is destroyed on return, which closes its socket: the port was free a moment ago but
// is not reserved. Callers must cope with losing it, as Kelpo::Start does by trying again.
uint16_t FreePort() {
  BusyPort p;
  return p.Port();
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket stays open and listening for the object's lifetime, so a server told to use this port
// can't bind it. If a step fails, port_ keeps its initial value.
BusyPort::BusyPort() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 1) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

BusyPort::~BusyPort() {
  if (fd_ >= 0) close(fd_);
}

// mkdtemp fills in the X's in place, so tmpl holds the real name afterwards. On failure path_
// stays empty, which the destructor checks before deleting anything.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kelpo-e2e-XXXXXX").string();
  if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

// The name may contain directories, which are created as needed: "a/b.txt" makes "a" first.
// Returns the full path.
std::string TempDir::Write(const std::string& name, const std::string& text) const {
  std::string p = path_ + "/" + name;
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// Polls for the child's end and kills it once the timeout has passed. exit_code is set only for a
// normal exit, so a timeout, a death by signal and a failed fork all leave it at its default. The
// output written up to that point is returned even after a timeout.
Outcome RunToExit(const std::string& dir, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, std::chrono::milliseconds timeout) {
  Outcome outcome;
  const std::string out = dir + "/.run-stdout", err = dir + "/.run-stderr";
  pid_t pid = spawn(dir, args, childEnv(env), out, err);
  if (pid < 0) return outcome;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // A killed child still has to be reaped, or it would stay behind as a zombie.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  outcome.out = readFile(out);
  outcome.err = readFile(err);
  // The capture files lie in the caller's directory, so they are removed to leave there only what
  // the run itself made.
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(err, ec);
  return outcome;
}

// Each early return destroys k, whose destructor kills a started process and removes the
// directory, so a failed start leaves neither behind.
Result<std::unique_ptr<Kelpo>> Kelpo::Start(fakes::github::FakeGitHub& gh, Options options) {
  std::unique_ptr<Kelpo> k(new Kelpo());
  k->gh_ = &gh;
  std::string tmpl = (fs::temp_directory_path() / "kelpo-e2e-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return Fail("mkdtemp failed");
  k->dir_ = tmpl;

  std::string driver, source;
  if (options.engine == Engine::SQLite) {
    driver = "sqlite3";
    source = k->dir_ + "/kelpo.sqlite";
    k->address_ = "sqlite3://" + source;
  } else {
    k->db_ = sqltest::TempDatabase::Create(options.engine);
    if (!k->db_) return Fail("no PostgreSQL database for the test");
    driver = "postgres";
    k->address_ = k->db_->Address();
    // The driver is named separately in the configuration, so the data source is the address
    // without its scheme, while address_ keeps the whole for OpenStore.
    source = k->address_.substr(k->address_.find("://") + 3);
  }
  gh.SetOAuthApp(kClientID, kClientSecret);

  const std::string workdir = options.workdir.empty() ? k->dir_ : options.workdir;
  const std::string log = k->dir_ + "/output.log";
  std::string last_output;
  // The port is picked free and then handed to the server; another process may take it in
  // between, so a start that loses it is tried again on another one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    k->port_ = FreePort();
    std::ostringstream toml;
    // extra_toml comes last, after the [agents] table has been opened: bare keys in it would
    // belong to [agents], so other settings need their own table header.
    toml << "[server]\naddr = " << quoted("127.0.0.1:" + std::to_string(k->port_)) << "\n\n"
         << "[database]\ndriver = " << quoted(driver) << "\ndatasource = " << quoted(source)
         << "\n\n"
         << "[session]\nsecret = " << quoted(kSessionSecret) << "\n\n"
         << "[auth]\nclient = " << quoted(kClientID) << "\nsecret = " << quoted(kClientSecret)
         << "\nauthorize = " << quoted(gh.AuthorizeURL())
         << "\naccess_token = " << quoted(gh.TokenURL())
         << "\nscope = " << list({"repo", "repo:status", "user:email", "read:org"}) << "\n\n"
         << "[remote]\nbase = " << quoted(gh.URL())
         << "\nopen = " << (options.open ? "true" : "false")
         << "\nprivate = " << (options.is_private ? "true" : "false")
         << "\norgs = " << list(options.orgs) << "\n\n"
         << "[agents]\nsecret = " << quoted(options.agent_secret) << "\n\n"
         << options.extra_toml << "\n";
    std::ofstream(k->ConfigPath()) << toml.str();

    std::vector<std::string> args = {"-config", k->ConfigPath()};
    if (options.debug) args.push_back("-debug");
    k->reaped_ = false;
    std::vector<std::string> env;
    std::string docker = options.docker_host;
    // The test's own option wins, then KELPO_TEST_DOCKER. That variable has to be read here and
    // passed on as DOCKER_HOST because childEnv strips KELPO_ names. With neither set, an
    // inherited DOCKER_HOST stays in force.
    if (docker.empty()) {
      const char* test_engine = std::getenv("KELPO_TEST_DOCKER");
      if (test_engine && *test_engine) docker = test_engine;
    }
    if (!docker.empty()) env.push_back("DOCKER_HOST=" + docker);
    env.insert(env.end(), options.env.begin(), options.env.end());
    // Stored for Restart, which launches again without rebuilding any of this.
    k->workdir_ = workdir;
    k->args_ = args;
    k->env_ = childEnv(env);
    k->start_timeout_ = options.start_timeout;
    auto listening = k->launch(false);
    if (!listening) return Fail(listening.error());
    if (*listening) return k;
    last_output = k->Output();
    k->Kill();
    // Only a server that reported it could not start is worth another port. Any other failure,
    // such as a timeout or a refused configuration, would repeat itself, so its output is returned
    // at once.
    if (last_output.find("Cannot start server: ") == std::string::npos) break;
  }
  return Fail("kelpo-server did not start listening; its output:\n" + last_output);
}

// Has three results: an error when fork failed, true once the server listens, and false when it
// exited or the timeout passed. After a timeout the process is still alive, and killing it is left
// to the caller or the destructor.
Result<bool> Kelpo::launch(bool again) {
  reaped_ = false;
  pid_ = spawn(workdir_, args_, env_, dir_ + "/output.log", dir_ + "/output.log", again);
  if (pid_ < 0) return Fail("fork failed");
  auto deadline = std::chrono::steady_clock::now() + start_timeout_;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return false;
    // The cheap connection attempt goes first; the walk through /proc runs only when something
    // answers on the port.
    if (canConnect(port_) && ownsListener(pid_, port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The kill is a SIGKILL, so the server gets no chance to tidy up, as in a crash. The port stays
// the same, so URLs handed out earlier remain valid, and there is no second try on another port.
Status Kelpo::Restart() {
  Kill();
  auto listening = launch(true);
  if (!listening) return Fail(listening.error());
  if (!*listening)
    return Fail("kelpo-server did not start listening again; its output:\n" + Output());
  return {};
}

Kelpo::~Kelpo() {
  // The process must be gone before its directory is removed, or it could go on writing there. The
  // member db_ is destroyed after this body, so the database also outlives the server.
  Kill();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string Kelpo::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

namespace {

// One request on a fresh connection, with the Host header a browser would send
// ("127.0.0.1:<port>"), so the server derives its own address with the port.
Result<Response> send(uint16_t port, const std::string& method, const std::string& target,
                      const std::string& headers, const std::string& body) {
  // The headers are pasted in as they are, so each line in them must end with "\r\n".
  platform::http::testing::Client client(port);
  if (!client.Connected()) return Fail("connect to 127.0.0.1:" + std::to_string(port) + " failed");
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\n" + headers;
  // POST, PUT and PATCH announce their length even when it is 0, so the server doesn't have to
  // guess whether a body follows.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "Connection: close\r\n\r\n" + body;
  if (auto st = client.Send(req); !st) return Fail(st.error());
  // The answer to a HEAD request may state a length but carries no body, so the reader has to be
  // told.
  return client.Read(method == "HEAD");
}

}  // namespace

Result<Response> Kelpo::Do(const std::string& method, const std::string& target,
                           const std::string& headers, const std::string& body) const {
  return send(port_, method, target, headers, body);
}

Result<Response> Kelpo::Fetch(const std::string& method, const std::string& url,
                              const std::string& headers, const std::string& body) {
  uint16_t port = 0;
  std::string target;
  if (!splitURL(url, port, target)) return Fail("not a loopback http address: " + url);
  return send(port, method, target, headers, body);
}

// Signs the token in the test process with the secret that Start wrote to the [session] table,
// without asking the server. An issued time of 0 means now; a failure to sign gives an empty
// string.
std::string Kelpo::Token(const std::string& login, const std::string& kind,
                         const std::string& label, int64_t issued) const {
  types::Token t;
  t.Login = login;
  t.Kind = kind;
  t.Label = label;
  t.Issued = issued ? issued : static_cast<int64_t>(std::time(nullptr));
  auto text = server::session::New(kSessionSecret)->GenerateToken(t);
  return text ? *text : std::string();
}

std::string Kelpo::Bearer(const std::string& login) const {
  return "Authorization: Bearer " + Token(login) + "\r\n";
}

std::string CookieValue(const Response& res, const std::string& name) {
  for (const auto& line : res.headers.GetAll("Set-Cookie")) {
    // The "=" is part of the comparison so that a longer name with the same beginning doesn't
    // match. From "sid=abc; Path=/" the value is "abc". An absent cookie and an empty one both
    // give an empty string.
    if (!line.starts_with(name + "=")) continue;
    size_t end = line.find(';');
    return line.substr(name.size() + 1,
                       end == std::string::npos ? std::string::npos : end - name.size() - 1);
  }
  return {};
}

// Plays the browser's part of the OAuth sign-in, following each redirect by hand. The code is
// registered with the fake GitHub first, bound to the access token, so that the later exchange can
// find it.
Result<std::string> Kelpo::SignIn(const std::string& access_token) const {
  const std::string code = "e2e-code-" + std::to_string(std::rand());
  gh_->AddCode(code, access_token);

  // 1. The server sends the browser to GitHub with a state, and keeps the state in a cookie.
  auto start = Do("GET", "/authorize");
  if (!start) return Fail(start.error());
  if (start->status != 303) return Fail("GET /authorize answered " + std::to_string(start->status));
  std::string cookies;
  for (const auto& line : start->headers.GetAll("Set-Cookie")) {
    if (!cookies.empty()) cookies += "; ";
    // Only the name=value pair goes back to the server; attributes such as Path or HttpOnly after
    // the first ";" are meant for the browser.
    cookies += line.substr(0, line.find(';'));
  }
  // 2. GitHub's authorization page sends the browser back with the code.
  auto github = Fetch("GET", start->Header("Location"));
  if (!github)
    return Fail("GitHub's authorization page at " + start->Header("Location") + ": " +
                github.error().Message());
  const std::string back = github->Header("Location");
  if (github->status / 100 != 3 || back.empty()) {
    return Fail("the authorization page answered " + std::to_string(github->status));
  }
  // 3. The server exchanges the code and answers with the session token in the fragment.
  auto done = Fetch("GET", back, cookies.empty() ? "" : "Cookie: " + cookies + "\r\n");
  if (!done) return Fail("the way back to " + back + ": " + done.error().Message());
  const std::string to = done->Header("Location");
  const std::string prefix = "/#access_token=";
  if (!to.starts_with(prefix)) {
    return Fail("sign-in ended with " + std::to_string(done->status) + " to \"" + to + "\"");
  }
  return to.substr(prefix.size());
}

Result<store::StorePtr> Kelpo::OpenStore() const {
  return store::New(address_, store::Options{.KeyFile = dir_ + "/kelpo.key"});
}

std::string Kelpo::Output() const { return readFile(dir_ + "/output.log"); }

// Searches the whole log on each round, including what was written before a Restart, so a text
// that both runs print is found at once. The log is read before the deadline is checked, so even a
// zero timeout looks once.
bool Kelpo::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Also reaps the child when it has ended and leaves its status in status_ for Wait. Once reaped,
// the pid may be given to another process, so reaped_ stops later calls from waiting on it or
// killing it.
bool Kelpo::Running() {
  if (pid_ <= 0 || reaped_) return false;
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

// Gives no value when the time runs out, when no process was started, or when the process was
// ended by a signal, as after Kill; only a normal exit has a code.
std::optional<int> Kelpo::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ <= 0 || !WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

void Kelpo::Kill() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    // Blocks until the process is really gone, so its port and files are released before Restart
    // or the destructor goes on. Calling Kill again does nothing.
    waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
}

}  // namespace kelpo::e2e
