// The request context of the API: every handler finds the service objects, the caller, the
// repository named by the path and the caller's permissions on it under fixed keys, put there
// by the steps of its route's chain (see cmd/kelpo-server/routes.cpp). The component keeps no
// global state of its own.
//
// Setters are chain steps (middleware): each stores one value and passes the request on, or,
// for the loading steps, works the value out first. Getters read a value back; an absent value
// reads as nullptr, except ToDatastore and ToSession, whose absence is a wiring fault that
// fails the request unrecoverably (the router's recovery answers 500).
//
// A handler is a plain function over the context:
//
//   void GetRepo(http::Context& c) {
//     auto repo = server::ToRepo(c);
//     ...
//     server::AnswerJSON(c, 200, *repo);
//   }
//
// and ends a request with c.AbortWithStatus(code) (a bare failure answer) or
// c.AbortWithError(code, error) (the error shows in the request log only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/context.h"
#include "platform/http/handler.h"
#include "types/json.h"
#include "types/types.h"

namespace kelpo::config {
struct Config;
}
namespace kelpo::store {
class Store;
}
namespace kelpo::queue {
class Queue;
struct Work;
}  // namespace kelpo::queue
namespace kelpo::bus {
class Bus;
}
namespace kelpo::remote {
class Remote;
}
namespace kelpo::runner {
class Runner;
class Updater;
}  // namespace kelpo::runner
namespace kelpo::server::session {
class Session;
}

namespace kelpo::server {

namespace http = kelpo::platform::http;

// The context keys.
inline constexpr std::string_view KeyQueue = "queue";
inline constexpr std::string_view KeyBus = "bus";
inline constexpr std::string_view KeyRemote = "remote";
inline constexpr std::string_view KeyRunner = "runner";
inline constexpr std::string_view KeyUpdater = "updater";
inline constexpr std::string_view KeyConfig = "config";
inline constexpr std::string_view KeyDatastore = "datastore";
inline constexpr std::string_view KeySession = "session";
inline constexpr std::string_view KeyUser = "user";
inline constexpr std::string_view KeyRepo = "repo";
inline constexpr std::string_view KeyPerm = "perm";

// --- setters: chain steps that store a service object and pass on ---

http::Handler SetQueue(std::shared_ptr<queue::Queue> queue);
http::Handler SetBus(std::shared_ptr<bus::Bus> bus);
http::Handler SetRemote(std::shared_ptr<remote::Remote> remote);
http::Handler SetRunner(std::shared_ptr<runner::Runner> runner);
http::Handler SetUpdater(std::shared_ptr<runner::Updater> updater);
http::Handler SetSettings(std::shared_ptr<const config::Config> config);
http::Handler SetDatastore(std::shared_ptr<store::Store> store);
http::Handler SetSession(std::shared_ptr<session::Session> session);

// --- loading steps ---

// Identifies the caller from the request's token: a session token ("s") or a personal token
// ("u") whose login names a stored user puts that user under "user". A personal token whose
// user is gone, or whose stored copy was deleted or re-issued, is answered 403. No token, an
// invalid one, or one without a login (hook tokens) leaves the caller anonymous. A datastore
// that fails (rather than finding nothing) is answered 500.
http::Handler SetUser(std::shared_ptr<session::Session> session);
// Loads the repository named by :owner and :name; not found: 404 signed in, 401 anonymous; a
// failing datastore: 500.
http::Handler SetRepo();
// Works out the caller's permissions on the loaded repository (see perms).
http::Handler SetPerm();

// --- gates ---

// 401 without a user.
http::Handler MustUser();
// 401 without a user, 403 for a user who is not a system administrator.
http::Handler MustAdmin();
// 405 when no agent secret is configured, 401 when the form value "token" differs from it.
http::Handler MustAgent();
// Without pull permission: 401 anonymous, 404 signed in.
http::Handler CheckPull();
// GET and OPTIONS pass; otherwise without push permission: 401 anonymous, 404 signed in.
http::Handler CheckPush();

// The API's response headers (cross-origin, framing, sniffing, no caching) and, for OPTIONS,
// the cross-origin preflight answer (200, passing on to the rest of the chain).
http::Handler SetHeaders();

// --- getters (nullptr when absent) ---

std::shared_ptr<queue::Queue> ToQueue(const http::Context& c);
std::shared_ptr<bus::Bus> ToBus(const http::Context& c);
std::shared_ptr<remote::Remote> ToRemote(const http::Context& c);
std::shared_ptr<runner::Runner> ToRunner(const http::Context& c);
std::shared_ptr<runner::Updater> ToUpdater(const http::Context& c);
std::shared_ptr<const config::Config> ToSettings(const http::Context& c);
// Never nullptr: an absent datastore or token service fails the request (500).
std::shared_ptr<store::Store> ToDatastore(const http::Context& c);
std::shared_ptr<session::Session> ToSession(const http::Context& c);
// The caller; nullptr for an anonymous caller.
std::shared_ptr<types::User> ToUser(const http::Context& c);
std::shared_ptr<types::Repo> ToRepo(const http::Context& c);
// The caller's permissions on the loaded repository; a copy owned by this request.
std::shared_ptr<types::Perm> ToPerm(const http::Context& c);

// The repository SetRepo loaded and the caller MustUser let through, for handlers behind those
// steps: never nullptr, as an absent value is a wiring fault that fails the request
// unrecoverably (the router's recovery answers 500).
std::shared_ptr<types::Repo> RequireRepo(const http::Context& c);
std::shared_ptr<types::User> RequireUser(const http::Context& c);

// Puts a value under its key from inside a handler (sign-in stores the account it signed in;
// tests build contexts by hand).
void PutUser(http::Context& c, std::shared_ptr<types::User> user);
void PutRepo(http::Context& c, std::shared_ptr<types::Repo> repo);
void PutPerm(http::Context& c, std::shared_ptr<types::Perm> perm);

// The permission rule: an anonymous caller (user == nullptr) may pull public repositories
// only; a system administrator has every permission; anybody else has what the remote reports
// for the repository (its answers are cached there), or nothing when it fails.
types::Perm perms(remote::Remote& remote, const types::User* user, const types::Repo& repo);

// --- small conventions shared by the handlers ---

// Whether a datastore error only says that nothing matched (a single-record read that found no
// row); every other error is the database failing.
bool NotFound(const Error& error);
// Ends the request after a failed datastore lookup: `missing` (404, 401, ...) when nothing
// matched, 500 when the database failed, so that an outage never reads as "not found" or as
// "signed out". The error goes to the request log.
void AbortLookup(http::Context& c, int missing, Error error);
// A build of repo and one of its jobs, by their numbers.
struct BuildAndJob {
  std::shared_ptr<types::Build> build;
  std::shared_ptr<types::Job> job;
};
// Looks up build build_number of repo and its job job_number; nullopt once the request has been
// answered (404 when either is missing, 500 when the datastore fails).
std::optional<BuildAndJob> LookupJob(http::Context& c, store::Store& db,
                                     const std::shared_ptr<types::Repo>& repo,
                                     int64_t build_number, int64_t job_number);
// Refuses a text the caller sent that could not be stored as sent: not UTF-8, or longer than
// the max_chars characters of its column. Answers 400 with a short text naming the field (the
// same error goes to the request log) and returns true; false when the text may be stored.
bool RefuseText(http::Context& c, std::string_view field, std::string_view text,
                std::size_t max_chars);

// A path number read strictly: a decimal integer (an optional sign, then digits, within the
// signed 64-bit range), anything else is nullopt (the handler answers 400).
std::optional<int64_t> ParseNumber(std::string_view text);
// A path number read leniently: what does not parse reads as 0, which matches no record.
int64_t ParseNumberOrZero(std::string_view text);

// The work that runs a build: the build with its jobs, the repository and its owner, the clone
// credentials and the configuration text, with the environment and plug-ins of the settings
// (none without settings). Hook intake and restart both hand the queue this record.
std::shared_ptr<queue::Work> NewWork(std::shared_ptr<types::User> owner,
                                     std::shared_ptr<types::Repo> repo,
                                     std::shared_ptr<types::Build> build,
                                     std::shared_ptr<types::Netrc> netrc, std::string yaml,
                                     const config::Config* settings);

// JSON answer of a record or document: the status, "application/json; charset=utf-8" and the
// record's JSON text (keys in the record's field order) followed by a newline.
void AnswerJSON(http::Context& c, int code, const types::Json& document);
template <class T>
void AnswerJSON(http::Context& c, int code, const T& record) {
  AnswerJSON(c, code, types::ToJson(record));
}
// The busiest answers (the caller, a build, a page of builds) are written straight from the
// records: the same text, without a document in between.
void AnswerJSON(http::Context& c, int code, const types::User& user);
void AnswerJSON(http::Context& c, int code, const types::Build& build);
// A list as ToJsonOrNull writes it: the JSON null when empty.
void AnswerJSONOrNull(http::Context& c, int code,
                      const std::vector<std::shared_ptr<types::Build>>& builds);

}  // namespace kelpo::server
