/*
 * Fills and reads the request context that the API's handlers work from. Injecting steps capture a
 * shared object when the routes are built and store its pointer in each request. The loading steps
 * depend on one another: the user needs the datastore, the repository step picks its failure
 * status by the user, and the permissions are worked out from remote, repository and user. The
 * gates then read these results and end the request if the caller falls short. The remaining
 * helpers give handlers common rules for numbers in paths, datastore errors, refused text, queued
 * work and JSON answers.
 */
#include "server/context.h"

#include <charconv>
#include <utility>

#include "bus/bus.h"
#include "config/config.h"
#include "platform/encoding/httpdate.h"
#include "platform/encoding/text.h"
#include "platform/encoding/utf8.h"
#include "queue/queue.h"
#include "remote/remote.h"
#include "runner/runner.h"
#include "server/session/session.h"
#include "store/store.h"

namespace kelpo::server {

namespace {

// Stores a value that was fixed when the route table was built.
template <class T>
http::Handler inject(std::string name, std::string_view key, std::shared_ptr<T> value) {
  // The key is captured as a view, so it must outlive the handler; the Key constants do, as they
  // view string literals. Each request gets its own copy of the shared pointer, not of the object.
  return http::Named(std::move(name), [key, value = std::move(value)](http::Context& c) {
    c.Set(std::string(key), value);
  });
}

template <class T>
std::shared_ptr<T> lookup(const http::Context& c, std::string_view key) {
  // T has to be the type the setter stored, const included: settings are stored and looked up as
  // const config::Config.
  const auto* value = c.Get<std::shared_ptr<T>>(key);
  return value ? *value : nullptr;
}

template <class T>
std::shared_ptr<T> mustLookup(const http::Context& c, std::string_view key) {
  auto value = lookup<T>(c, key);
  // A null pointer stored under the key ends here just as an absent key does.
  if (!value) http::Panic("Key \"" + std::string(key) + "\" does not exist");
  return value;
}

// The repository of the route, as loadUser read it along with the caller's account.
constexpr std::string_view kRepoReadAlong = "server.repoReadAlong";

// Turns the request's token into a stored user. Returning without an abort leaves the caller
// anonymous, and the gates further down the chain decide whether that is enough. Needs the
// datastore in the context as soon as a token carries a login.
void loadUser(http::Context& c, session::Session& sessions) {
  auto token = sessions.GetLogin(c.Req());
  if (!token || token->Login.empty()) return;  // anonymous (hook tokens carry no login)

  auto store = ToDatastore(c);
  const bool session = token->Kind == types::TokenSess;
  // A personal token's stored copy comes with the user, in one lookup; on a repository's
  // routes so does the repository, kept for loadRepo.
  store::Store::UserToken found;
  const std::string owner = c.Param("owner");
  const std::string name = c.Param("name");
  if (!owner.empty() && !name.empty()) {
    // A session token has no stored copy to compare, so it passes no label and only the user and
    // the repository are read.
    auto read = store->UserLoginTokenRepo(
        token->Login, session ? std::nullopt : std::optional<std::string>(token->Label), owner,
        name);
    found = std::move(read.found);
    // The repository's result is kept even when it is an error, so that loadRepo can answer for
    // it. Without a user nothing is kept and loadRepo reads the repository itself.
    if (found.user) c.Set(std::string(kRepoReadAlong), std::move(read.repo));
  } else {
    // The null token is never looked at, because session tokens return before the stored copy is
    // checked.
    found = session ? store::Store::UserToken{store->UserLogin(token->Login), nullptr}
                    : store->UserLoginToken(token->Login, token->Label);
  }
  std::shared_ptr<types::User> user;
  if (found.user) {
    user = *found.user;
    PutUser(c, user);
  } else if (!NotFound(found.user.error())) {
    // Whether the caller is signed in cannot be told: no answer for anonymous callers.
    c.AbortWithError(500, found.user.error());
    return;
  }
  if (session) return;

  // A personal token holds only while its user and its stored copy exist; a copy re-issued
  // under the same label carries another issue time.
  if (!user) {
    c.AbortWithStatus(403);
    return;
  }
  auto& stored = found.token;
  if (!stored) {
    AbortLookup(c, 403, stored.error());
    return;
  }
  // Example: a token issued at 100 and re-issued under its label at 200 leaves 200 in the store,
  // so the older token, still carrying 100, gets 403.
  if (!*stored || (*stored)->Issued != token->Issued) {
    c.AbortWithStatus(403);
    return;
  }
}

void loadRepo(http::Context& c) {
  // Most handlers never use the private key: those that do open it themselves.
  auto* read_along = c.Get<Result<store::RepoPtr>>(kRepoReadAlong);
  // The read-along result is moved out, so its context entry should not be read again after this
  // step.
  auto repo = read_along ? std::move(*read_along)
                         : ToDatastore(c)->RepoNameSealed(c.Param("owner"), c.Param("name"));
  // The same pair of statuses as denyRepo, so a missing repository and a hidden one look alike to
  // the caller.
  const int missing = ToUser(c) ? 404 : 401;
  if (!repo) {
    AbortLookup(c, missing, repo.error());
    return;
  }
  // A read can succeed and still hold a null pointer; without this check the handlers would find
  // no repository behind a step that passed.
  if (!*repo) {
    c.AbortWithError(missing, Error("no repository"));
    return;
  }
  PutRepo(c, *repo);
}

void loadPerm(http::Context& c) {
  auto remote = ToRemote(c);
  auto repo = ToRepo(c);
  auto user = ToUser(c);
  // Stays at its default when the remote or the repository is absent. A value is stored in either
  // case, so after this step ToPerm is not null.
  types::Perm perm;
  if (remote && repo) perm = perms(*remote, user.get(), *repo);
  PutPerm(c, std::make_shared<types::Perm>(perm));
}

// The answer of a gate that the caller did not pass: 401 anonymous, 404 signed in (a
// repository the caller may not see is not told apart from one that does not exist).
void denyRepo(http::Context& c) { c.AbortWithStatus(ToUser(c) ? 404 : 401); }

}  // namespace

http::Handler SetQueue(std::shared_ptr<queue::Queue> queue) {
  return inject("server.injectQueue", KeyQueue, std::move(queue));
}
http::Handler SetBus(std::shared_ptr<bus::Bus> bus) {
  return inject("server.injectBus", KeyBus, std::move(bus));
}
http::Handler SetRemote(std::shared_ptr<remote::Remote> remote) {
  return inject("server.injectRemote", KeyRemote, std::move(remote));
}
http::Handler SetRunner(std::shared_ptr<runner::Runner> runner) {
  return inject("server.injectRunner", KeyRunner, std::move(runner));
}
http::Handler SetUpdater(std::shared_ptr<runner::Updater> updater) {
  return inject("server.injectUpdater", KeyUpdater, std::move(updater));
}
http::Handler SetSettings(std::shared_ptr<const config::Config> config) {
  return inject("server.injectSettings", KeyConfig, std::move(config));
}
http::Handler SetDatastore(std::shared_ptr<store::Store> store) {
  return inject("server.injectDatastore", KeyDatastore, std::move(store));
}
http::Handler SetSession(std::shared_ptr<session::Session> session) {
  return inject("server.injectSession", KeySession, std::move(session));
}

// The session service comes as an argument, so this step does not depend on SetSession, but
// SetDatastore has to run before it.
http::Handler SetUser(std::shared_ptr<session::Session> session) {
  return http::Named("server.loadUser",
                     [session = std::move(session)](http::Context& c) { loadUser(c, *session); });
}
http::Handler SetRepo() { return http::Named("server.loadRepo", loadRepo); }
http::Handler SetPerm() { return http::Named("server.loadPerm", loadPerm); }

http::Handler MustUser() {
  return http::Named("server.requireUser", [](http::Context& c) {
    if (!ToUser(c)) c.AbortWithStatus(401);
  });
}

http::Handler MustAdmin() {
  return http::Named("server.requireAdmin", [](http::Context& c) {
    auto user = ToUser(c);
    if (!user) {
      c.AbortWithStatus(401);
    } else if (!user->Admin) {
      c.AbortWithStatus(403);
    }
  });
}

http::Handler MustAgent() {
  return http::Named("server.requireAgent", [](http::Context& c) {
    auto config = ToSettings(c);
    const std::string secret = config ? config->Agents.Secret : std::string();
    // Tested before the comparison: with no secret configured, a request without a token would
    // otherwise compare empty with empty and match.
    if (secret.empty()) {
      c.AbortWithStatus(405);
    } else if (!platform::encoding::SameSecret(c.FormValue("token"), secret)) {
      c.AbortWithStatus(401);
    }
  });
}

http::Handler CheckPull() {
  return http::Named("server.checkPullAccess", [](http::Context& c) {
    auto perm = ToPerm(c);
    // Missing permissions refuse just as a missing pull right does, so a chain without SetPerm
    // lets nobody through.
    if (!perm || !perm->Pull) denyRepo(c);
  });
}

http::Handler CheckPush() {
  return http::Named("server.checkPushAccess", [](http::Context& c) {
    const auto& method = c.Req().Method();
    // These two methods return before the permissions are read. HEAD is not among them and needs
    // push permission here.
    if (method == "GET" || method == "OPTIONS") return;
    auto perm = ToPerm(c);
    if (!perm || !perm->Push) denyRepo(c);
  });
}

http::Handler SetHeaders() {
  return http::Named("server.writeSecurityHeaders", [](http::Context& c) {
    c.AddHeader("Access-Control-Allow-Origin", "*");
    c.AddHeader("X-Frame-Options", "DENY");
    c.AddHeader("X-Content-Type-Options", "nosniff");
    c.AddHeader("X-XSS-Protection", "1; mode=block");
    for (const char* value : {"no-cache", "no-store", "max-age=0", "must-revalidate"}) {
      c.AddHeader("Cache-Control", value);
    }
    c.SetHeader("Last-Modified", platform::encoding::HTTPDateNow());
    // A date in the past marks the answer as already expired for caches that go by Expires.
    c.SetHeader("Expires", "Thu, 01 Jan 1970 00:00:00 GMT");
    if (c.Req().Method() == "OPTIONS") {
      c.SetHeader("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
      // Browsers send an Authorization header across origins only if the preflight answer names
      // it.
      c.SetHeader("Access-Control-Allow-Headers", "Authorization");
      c.SetHeader("Allow", "HEAD,GET,POST,PUT,PATCH,DELETE,OPTIONS");
      c.SetHeader("Content-Type", "application/json");
      c.SetStatus(200);
    }
  });
}

std::shared_ptr<queue::Queue> ToQueue(const http::Context& c) {
  return lookup<queue::Queue>(c, KeyQueue);
}
std::shared_ptr<bus::Bus> ToBus(const http::Context& c) { return lookup<bus::Bus>(c, KeyBus); }
std::shared_ptr<remote::Remote> ToRemote(const http::Context& c) {
  return lookup<remote::Remote>(c, KeyRemote);
}
std::shared_ptr<runner::Runner> ToRunner(const http::Context& c) {
  return lookup<runner::Runner>(c, KeyRunner);
}
std::shared_ptr<runner::Updater> ToUpdater(const http::Context& c) {
  return lookup<runner::Updater>(c, KeyUpdater);
}
std::shared_ptr<const config::Config> ToSettings(const http::Context& c) {
  return lookup<const config::Config>(c, KeyConfig);
}
std::shared_ptr<store::Store> ToDatastore(const http::Context& c) {
  return mustLookup<store::Store>(c, KeyDatastore);
}
std::shared_ptr<session::Session> ToSession(const http::Context& c) {
  return mustLookup<session::Session>(c, KeySession);
}
std::shared_ptr<types::User> ToUser(const http::Context& c) {
  return lookup<types::User>(c, KeyUser);
}
std::shared_ptr<types::Repo> ToRepo(const http::Context& c) {
  return lookup<types::Repo>(c, KeyRepo);
}
std::shared_ptr<types::Perm> ToPerm(const http::Context& c) {
  return lookup<types::Perm>(c, KeyPerm);
}

std::shared_ptr<types::Repo> RequireRepo(const http::Context& c) {
  auto repo = ToRepo(c);
  if (!repo) http::Panic("context value \"repo\" does not exist");
  return repo;
}

std::shared_ptr<types::User> RequireUser(const http::Context& c) {
  auto user = ToUser(c);
  if (!user) http::Panic("context value \"user\" does not exist");
  return user;
}

void PutUser(http::Context& c, std::shared_ptr<types::User> user) {
  c.Set(std::string(KeyUser), std::move(user));
}
void PutRepo(http::Context& c, std::shared_ptr<types::Repo> repo) {
  c.Set(std::string(KeyRepo), std::move(repo));
}
void PutPerm(http::Context& c, std::shared_ptr<types::Perm> perm) {
  c.Set(std::string(KeyPerm), std::move(perm));
}

types::Perm perms(remote::Remote& remote, const types::User* user, const types::Repo& repo) {
  if (!user) {
    types::Perm perm;
    perm.Pull = !repo.Private;
    return perm;
  }
  // Comes before the remote call, so an administrator keeps access even when the remote is
  // failing.
  if (user->Admin) return types::Perm{.Pull = true, .Push = true, .Admin = true};
  auto perm = remote.Perm(*user, repo.Owner, repo.Name);
  // A failed call and an empty answer both give no permissions, and the error is not passed on:
  // during an outage of the remote, CheckPull answers a signed-in user 404.
  if (!perm || !*perm) return types::Perm{};
  return **perm;
}

std::optional<int64_t> ParseNumber(std::string_view text) {
  // One optional sign, then decimal digits only (no blanks, no base prefix).
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Success alone is not enough, as from_chars stops at the first character that does not fit:
  // "1x" gives 1 and "0x1" gives 0, each with text left over. A value such as 9223372036854775808
  // is one too large for int64_t and sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int64_t ParseNumberOrZero(std::string_view text) { return ParseNumber(text).value_or(0); }

bool NotFound(const Error& error) { return error.Is(ErrorKind::NoRows); }

void AbortLookup(http::Context& c, int missing, Error error) {
  c.AbortWithError(NotFound(error) ? missing : 500, std::move(error));
}

std::optional<BuildAndJob> LookupJob(http::Context& c, store::Store& db,
                                     const std::shared_ptr<types::Repo>& repo, int64_t build_number,
                                     int64_t job_number) {
  auto build = db.BuildNumber(repo, build_number);
  if (!build) {
    AbortLookup(c, 404, build.error());
    return std::nullopt;
  }
  // The job is looked up through the build just read, since job numbers count within their build.
  // On nullopt the answer is already written, so the caller only has to return.
  auto job = db.JobNumber(*build, job_number);
  if (!job) {
    AbortLookup(c, 404, job.error());
    return std::nullopt;
  }
  return BuildAndJob{std::move(*build), std::move(*job)};
}

bool RefuseText(http::Context& c, std::string_view field, std::string_view text,
                std::size_t max_chars) {
  std::string problem;
  // Validity comes first because the length below counts characters, which only valid UTF-8 has.
  // With a limit of 3, "äöü" passes although it takes 6 bytes.
  if (!platform::encoding::ValidUTF8(text)) {
    problem = std::string(field) + ": not valid UTF-8";
  } else if (platform::encoding::UTF8Length(text) > max_chars) {
    problem = std::string(field) + ": longer than " + std::to_string(max_chars) + " characters";
  } else {
    return false;
  }
  // AbortWithError would show the problem only in the request log, so the three parts are done
  // separately: log entry, text for the caller, end of the chain.
  c.RecordError(Error(problem));
  c.Text(400, problem + "\n");
  c.Abort();
  return true;
}

std::shared_ptr<queue::Work> NewWork(std::shared_ptr<types::User> owner,
                                     std::shared_ptr<types::Repo> repo,
                                     std::shared_ptr<types::Build> build,
                                     std::shared_ptr<types::Netrc> netrc, std::string yaml,
                                     const config::Config* settings) {
  auto work = std::make_shared<queue::Work>();
  // Read before repo is moved from below; afterwards the pointer is null. The keys are taken as
  // they are, and loadRepo leaves the private key sealed, so a caller that got the repository from
  // there has to open the key first.
  work->Keys = repo->Keys;
  work->User = std::move(owner);
  work->Repo = std::move(repo);
  work->Build = std::move(build);
  work->Netrc = std::move(netrc);
  work->Yaml = std::move(yaml);
  // Without settings both lists stay empty, and the work is still complete.
  if (settings) {
    work->Env = settings->Environment;
    work->Plugins = settings->Plugins;
  }
  return work;
}

void AnswerJSON(http::Context& c, int code, const types::Json& document) {
  std::string body = types::Dump(document);
  body.push_back('\n');
  c.Data(code, http::kContentJSON, std::move(body));
}

// For a User argument this overload wins over the header's template, because a non-template
// function is preferred when both match equally well. Callers reach it with the same AnswerJSON
// call as for other records.
void AnswerJSON(http::Context& c, int code, const types::User& user) {
  std::string body;
  // Appends to the body directly; the text has to stay the same as the document form gives, or
  // answers would differ by the overload chosen.
  types::AppendJson(body, user);
  body.push_back('\n');
  c.Data(code, http::kContentJSON, std::move(body));
}

void AnswerJSON(http::Context& c, int code, const types::Build& build) {
  std::string body;
  types::AppendJson(body, build);
  body.push_back('\n');
  c.Data(code, http::kContentJSON, std::move(body));
}

void AnswerJSONOrNull(http::Context& c, int code,
                      const std::vector<std::shared_ptr<types::Build>>& builds) {
  std::string body;
  // An empty list becomes null, so with the newline the whole body is "null\n", as the build list
  // test expects.
  types::AppendJsonOrNull(body, builds);
  body.push_back('\n');
  c.Data(code, http::kContentJSON, std::move(body));
}

}  // namespace kelpo::server
