/*
 * Runs an HTTP server on a free loopback port and answers a part of GitHub's OAuth and REST
 * interface from state held in memory. Serve() records each request, then lets a handler
 * registered for its method and path answer it, or passes it to Route(), which chooses between the
 * OAuth endpoints and Api(). The setup methods and the request code share one State behind one
 * mutex, so a test can change accounts, repositories or failures while the server runs. Hooks,
 * keys and statuses posted by a client land in that State, where the test can read them back.
 */
#include "test/fakes/github/fake_github.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/encoding/base64.h"
#include "platform/encoding/percent.h"
#include "platform/encoding/text.h"
#include "platform/http/context.h"
#include "platform/http/server.h"

namespace kelpo::fakes::github {
namespace http = kelpo::platform::http;

namespace {

constexpr const char* kJSON = "application/json; charset=utf-8";
constexpr const char* kDocs = "https://docs.github.com/rest";

// Builds the common error shape. Callers may extend the body afterwards, as the key check does
// with "errors".
Answer Message(int status, const std::string& message) {
  Answer a;
  a.status = status;
  a.body = Json{{"message", message}, {"documentation_url", kDocs}};
  return a;
}

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  // Starts after the leading slash: "/repos/o/n" gives "repos", "o", "n". A trailing slash adds an
  // empty last segment, which changes the segment count that Api() matches on.
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string Base64(const std::string& in) {
  const std::string out = platform::encoding::Base64Encode(in);
  // GitHub breaks the content every 60 characters.
  std::string wrapped;
  // 60 input bytes encode to 80 characters, giving one line of 60 and one of 20. The last line
  // ends in a newline too.
  for (size_t p = 0; p < out.size(); p += 60) wrapped += out.substr(p, 60) + "\n";
  return wrapped;
}

// Accepts "Bearer abc" and "token abc", with the scheme in any letter case, and returns "abc". A
// missing header or another scheme gives an empty string, which Api() then looks up like any
// token.
std::string Bearer(const Recorded& r) {
  std::string auth = r.Header("Authorization");
  if (auth.size() > 7 && platform::encoding::EqualFold(auth.substr(0, 7), "Bearer "))
    return auth.substr(7);
  auto space = auth.find(' ');
  if (space != std::string::npos && platform::encoding::EqualFold(auth.substr(0, space), "token")) {
    return auth.substr(space + 1);
  }
  return "";
}

// A fixed time keeps the created records the same from run to run.
std::string Now() { return "2015-06-01T12:00:00Z"; }

}  // namespace

// Turns a parse error into null, so callers can test is_object() alone to refuse both broken JSON
// and JSON of another kind.
Json Recorded::JSON() const {
  try {
    return Json::parse(body);
  } catch (...) {
    return nullptr;
  }
}

platform::net::Values Recorded::Form() const { return platform::net::ParseQuery(body); }

// Holds no lock of its own; every access goes through Impl::mu.
struct FakeGitHub::State {
  struct Account {
    Json user, emails;
    // One ready-made answer per page: element 0 is served as page 1.
    std::vector<Json> org_pages;
  };
  struct File {
    std::string content, encoding;
  };
  struct Repo {
    // Stays null when only files, hooks or the like were set for the repository. A GET of the
    // repository is then 404, while its other paths still work.
    Json record;
    std::map<std::string, Json> perms;                          // by token
    std::map<std::pair<std::string, std::string>, File> files;  // (path, ref)
    std::vector<std::string> dirs;
    Json hooks = Json::array();
    Json keys = Json::array();
    Json statuses = Json::array();
  };

  std::map<std::string, Account> accounts;
  bool require_token = true;
  std::map<std::string, Repo> repos;  // "owner/name"
  // One counter serves hooks, keys and statuses, so no number is handed out twice among them.
  int64_t next_id = 1000;
  std::string client_id, client_secret;
  std::map<std::string, std::string> codes;  // code -> access token
  std::string authorize_code;                // the code the authorize endpoint hands out
  std::string token_format;
  std::vector<Failure> failures;
  std::map<std::pair<std::string, std::string>, std::function<Answer(const Recorded&)>> handlers;
  std::vector<Recorded> requests;

  // Creates the repository when it is missing, so the setup methods can be called in any order.
  // The reading methods use find() instead, so that a query does not add an entry.
  Repo& RepoOf(const std::string& owner, const std::string& name) {
    return repos[owner + "/" + name];
  }
};

// Api(), Authorize() and Token() each lock mu themselves. The mutex is not recursive, so Serve()
// has to release it before calling Route().
struct FakeGitHub::Impl {
  mutable std::mutex mu;
  State state;
  std::unique_ptr<http::Server> server;

  void Serve(http::Context& c);
  Answer Route(const Recorded& r);
  Answer Api(const Recorded& r);
  Answer Authorize(const Recorded& r);
  Answer Token(const Recorded& r);
};

FakeGitHub::FakeGitHub() : impl_(std::make_unique<Impl>()) {
  http::ServerOptions opts;
  opts.threads = 1;
  opts.max_threads = 64;
  // The handler captures the Impl, which stays at one heap address for as long as the fake exists.
  // Port 0 below lets the system choose a free port, which Port() reports.
  impl_->server = std::make_unique<http::Server>(
      [impl = impl_.get()](http::Context& c) { impl->Serve(c); }, opts);
  if (auto st = impl_->server->Listen("127.0.0.1:0"); !st) {
    throw std::runtime_error("fake GitHub cannot listen: " + st.error().Message());
  }
  impl_->server->Start();
}

// Stops the server while the state its handler uses is still alive.
FakeGitHub::~FakeGitHub() { impl_->server->Stop(); }

uint16_t FakeGitHub::Port() const { return impl_->server->Port(); }
std::string FakeGitHub::URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }
// Uses the path prefix of a GitHub Enterprise server. Serve() strips it again, so the same
// endpoints also answer without it.
std::string FakeGitHub::API() const { return URL() + "/api/v3/"; }
std::string FakeGitHub::AuthorizeURL() const { return URL() + "/login/oauth/authorize"; }
std::string FakeGitHub::TokenURL() const { return URL() + "/login/oauth/access_token"; }

// A bare name is looked up under test/testdata/github/api/, and a name with a slash under
// test/testdata/ directly. A missing file or invalid JSON throws.
Json FakeGitHub::Testdata(const std::string& name) {
  std::string path = std::string(KELPO_FAKE_GITHUB_SOURCE_DIR) + "/test/testdata/" +
                     (name.find('/') == std::string::npos ? "github/api/" + name : name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("no test data " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

void FakeGitHub::AddAccount(const std::string& token, Json user, Json emails,
                            std::vector<Json> org_pages) {
  std::lock_guard lock(impl_->mu);
  impl_->state.accounts[token] = {std::move(user), std::move(emails), std::move(org_pages)};
}

// Turning this off lets unknown tokens reach the repository paths. The "/user" paths still need an
// account, as they have nothing to answer without one.
void FakeGitHub::RequireToken(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->state.require_token = on;
}

// Replaces only the record; files, hooks, keys and permissions already set for the repository
// remain.
void FakeGitHub::AddRepo(const std::string& owner, const std::string& name, Json repo) {
  std::lock_guard lock(impl_->mu);
  impl_->state.RepoOf(owner, name).record = std::move(repo);
}

// The permissions are only reported, in the repository's own record when this token asks for it.
// They do not block any request.
void FakeGitHub::SetPermissions(const std::string& token, const std::string& owner,
                                const std::string& name, Json permissions) {
  std::lock_guard lock(impl_->mu);
  impl_->state.RepoOf(owner, name).perms[token] = std::move(permissions);
}

// Content is given unencoded. It is encoded when served if encoding is "base64", and sent as it is
// for any other value.
void FakeGitHub::SetFile(const std::string& owner, const std::string& name, const std::string& path,
                         const std::string& ref, const std::string& content,
                         const std::string& encoding) {
  std::lock_guard lock(impl_->mu);
  impl_->state.RepoOf(owner, name).files[{path, ref}] = {content, encoding};
}

void FakeGitHub::SetDirectory(const std::string& owner, const std::string& name,
                              const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->state.RepoOf(owner, name).dirs.push_back(path);
}

Json FakeGitHub::Hooks(const std::string& owner, const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->state.repos.find(owner + "/" + name);
  return it == impl_->state.repos.end() ? Json::array() : it->second.hooks;
}

// Entries need an integer "id" to be reachable one at a time, because single lookups compare it
// with the path.
void FakeGitHub::SetHooks(const std::string& owner, const std::string& name, Json hooks) {
  std::lock_guard lock(impl_->mu);
  impl_->state.RepoOf(owner, name).hooks = std::move(hooks);
}

Json FakeGitHub::Keys(const std::string& owner, const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->state.repos.find(owner + "/" + name);
  return it == impl_->state.repos.end() ? Json::array() : it->second.keys;
}

void FakeGitHub::SetKeys(const std::string& owner, const std::string& name, Json keys) {
  std::lock_guard lock(impl_->mu);
  impl_->state.RepoOf(owner, name).keys = std::move(keys);
}

Json FakeGitHub::Statuses(const std::string& owner, const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->state.repos.find(owner + "/" + name);
  return it == impl_->state.repos.end() ? Json::array() : it->second.statuses;
}

void FakeGitHub::SetOAuthApp(const std::string& client_id, const std::string& client_secret) {
  std::lock_guard lock(impl_->mu);
  impl_->state.client_id = client_id;
  impl_->state.client_secret = client_secret;
}

// The authorize endpoint hands out the code added last, while earlier codes can still be
// exchanged. An exchange does not use a code up.
void FakeGitHub::AddCode(const std::string& code, const std::string& access_token) {
  std::lock_guard lock(impl_->mu);
  impl_->state.codes[code] = access_token;
  impl_->state.authorize_code = code;
}

void FakeGitHub::SetTokenFormat(const std::string& format) {
  std::lock_guard lock(impl_->mu);
  impl_->state.token_format = format;
}

void FakeGitHub::AddFailure(Failure failure) {
  std::lock_guard lock(impl_->mu);
  impl_->state.failures.push_back(std::move(failure));
}

void FakeGitHub::ClearFailures() {
  std::lock_guard lock(impl_->mu);
  impl_->state.failures.clear();
}

// A handler takes precedence over everything built in, including the token check and planned
// failures. api_path is matched exactly, without "/api/v3" and without the query.
void FakeGitHub::Handle(const std::string& method, const std::string& api_path,
                        std::function<Answer(const Recorded&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->state.handlers[{method, api_path}] = std::move(handler);
}

std::vector<Recorded> FakeGitHub::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.requests;
}

std::vector<Recorded> FakeGitHub::Requests(const std::string& method,
                                           const std::string& api_path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Recorded> out;
  for (const auto& r : impl_->state.requests) {
    if (r.method == method && r.api_path == api_path) out.push_back(r);
  }
  return out;
}

void FakeGitHub::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->state.requests.clear();
}

// ---------------------------------------------------------------------------------------------

void FakeGitHub::Impl::Serve(http::Context& c) {
  const http::Request& req = c.Req();
  Recorded r;
  r.method = req.Method();
  r.path = req.Path();
  // The prefix has 8 characters but only 7 are cut, which keeps the slash: "/api/v3/user" becomes
  // "/user".
  r.api_path = r.path.starts_with("/api/v3/") ? r.path.substr(7) : r.path;
  r.raw_path = req.RawPath();
  r.raw_query = req.RawQuery();
  r.query = req.Query();
  r.headers = req.Header();
  r.body = req.Body();

  Answer a;
  std::function<Answer(const Recorded&)> custom;
  {
    std::lock_guard lock(mu);
    // Stored before the answer is made, so a client that has its response can already find the
    // request in Requests().
    state.requests.push_back(r);
    auto h = state.handlers.find({r.method, r.api_path});
    if (h != state.handlers.end()) custom = h->second;
  }
  // Runs after the lock is released. A custom handler can therefore call the fake's own methods,
  // and Route() can lock mu again.
  a = custom ? custom(r) : Route(r);

  for (const auto& [name, value] : a.headers) c.AddHeader(name, value);
  // Raw bytes win over the JSON body. With neither, or with status 204 and no raw bytes, only the
  // status and headers are sent.
  if (a.raw) {
    c.Data(a.status, a.content_type, *a.raw);
  } else if (a.status == 204 || a.body.is_null()) {
    c.SetStatus(a.status);
  } else {
    c.Data(a.status, a.content_type, a.body.dump());
  }
}

Answer FakeGitHub::Impl::Route(const Recorded& r) {
  if (r.path == "/login/oauth/authorize") return Authorize(r);
  if (r.path == "/login/oauth/access_token") return Token(r);
  return Api(r);
}

// Redirects at once, with no login step. The client must match the one set by SetOAuthApp().
Answer FakeGitHub::Impl::Authorize(const Recorded& r) {
  std::lock_guard lock(mu);
  if (r.Query("client_id") != state.client_id) return Message(404, "Not Found");
  std::string code = state.authorize_code;
  std::string redirect = r.Query("redirect_uri");
  if (redirect.empty()) return Message(400, "redirect_uri is required");
  std::string location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&") +
                         "code=" + platform::encoding::QueryEscape(code);
  if (!r.Query("state").empty())
    location += "&state=" + platform::encoding::QueryEscape(r.Query("state"));
  Answer a;
  a.status = 302;
  // A null body makes Serve() send the redirect without content.
  a.body = nullptr;
  a.headers.emplace_back("Location", location);
  return a;
}

Answer FakeGitHub::Impl::Token(const Recorded& r) {
  std::lock_guard lock(mu);
  if (r.method != "POST") return Message(404, "Not Found");
  auto form = r.Form();
  std::string id = form.Get("client_id"), secret = form.Get("client_secret");
  std::string format = state.token_format;
  // A format set by the test overrides the Accept header. Otherwise JSON is preferred when the
  // header names both JSON and XML, and form encoding is used when it names neither.
  if (format.empty()) {
    std::string accept = r.Header("Accept");
    format = accept.find("application/json") != std::string::npos  ? "json"
             : accept.find("application/xml") != std::string::npos ? "xml"
                                                                   : "form";
  }
  std::vector<std::pair<std::string, std::string>> fields;
  // Credentials are checked before the code, so wrong credentials hide a wrong code.
  if (id != state.client_id || secret != state.client_secret) {
    fields = {{"error", "incorrect_client_credentials"},
              {"error_description", "The client_id and/or client_secret passed are incorrect."}};
  } else if (auto it = state.codes.find(form.Get("code")); it == state.codes.end()) {
    fields = {{"error", "bad_verification_code"},
              {"error_description", "The code passed is incorrect or expired."}};
  } else {
    fields = {{"access_token", it->second},
              {"scope", "repo,read:org,user:email"},
              {"token_type", "bearer"}};
  }
  // GitHub answers 200 also for a refused exchange, with an "error" member.
  Answer a;
  if (format == "json") {
    a.body = Json::object();
    for (auto& [k, v] : fields) a.body[k] = v;
  } else if (format == "xml") {
    std::string xml = "<OAuth>";
    for (auto& [k, v] : fields) xml += "<" + k + ">" + v + "</" + k + ">";
    a.raw = xml + "</OAuth>";
    a.content_type = "application/xml; charset=utf-8";
  } else {
    platform::net::Values v;
    for (auto& [k, val] : fields) v.Add(k, val);
    // Keeps the fields in the order listed above rather than sorting them.
    a.raw = v.Encode(platform::net::KeyOrder::AsAdded);
    a.content_type = "application/x-www-form-urlencoded; charset=utf-8";
  }
  return a;
}

Answer FakeGitHub::Impl::Api(const Recorded& r) {
  // Held until the answer is built, so references into the state stay valid and each change, such
  // as taking an id and storing its record, is seen as one step.
  std::lock_guard lock(mu);
  // Planned failures come before the token check, so they also hit requests with a bad token. The
  // first match in the order added wins.
  for (auto& f : state.failures) {
    // times counts down to 0, at which point the entry is spent: 2 fails two requests and then
    // lets them through. A negative value is never reduced, so that failure lasts until cleared.
    if (f.times == 0 || f.method != r.method || f.path != r.api_path) continue;
    bool match = true;
    const platform::net::Values wanted = platform::net::ParseQuery(f.query);
    for (const auto& [k, v] : wanted.Entries()) {
      // Each parameter named in the failure must have the same value in the request; extra request
      // parameters are ignored.
      if (r.Query(k) != v) match = false;
    }
    if (!match) continue;
    if (f.times > 0) --f.times;
    return Message(f.status, f.message);
  }

  std::string token = Bearer(r);
  auto account = state.accounts.find(token);
  // With the requirement off, account can still be end() below, which is why each "/user" branch
  // checks it again before use.
  if (state.require_token && account == state.accounts.end()) {
    return Message(401, "Bad credentials");
  }
  auto seg = Split(r.api_path);
  const std::string& m = r.method;

  if (m == "GET" && r.api_path == "/user") {
    if (account == state.accounts.end()) return Message(401, "Requires authentication");
    return Answer{.body = account->second.user};
  }
  if (m == "GET" && r.api_path == "/user/emails") {
    if (account == state.accounts.end()) return Message(401, "Requires authentication");
    return Answer{.body = account->second.emails};
  }
  if (m == "GET" && r.api_path == "/user/orgs") {
    if (account == state.accounts.end()) return Message(401, "Requires authentication");
    const auto& pages = account->second.org_pages;
    // A page that is missing or not a number counts as page 1, since stoi() throws before the
    // assignment.
    int page = 1;
    try {
      if (!r.Query("page").empty()) page = std::stoi(r.Query("page"));
    } catch (...) {
    }
    Answer a;
    // A page outside the range gives an empty list, not an error.
    a.body = page >= 1 && size_t(page) <= pages.size() ? pages[size_t(page) - 1] : Json::array();
    // With 3 pages, page 1 links to 2 as next and 3 as last. The last page has no Link header,
    // which ends a client's paging.
    if (page >= 1 && size_t(page) < pages.size()) {
      // Built from the request's own Host and prefix, so that following the link leads back to
      // this fake.
      std::string base = "http://" + r.Header("Host") +
                         (r.path.starts_with("/api/v3/") ? "/api/v3" : "") + "/user/orgs?page=";
      a.headers.emplace_back("Link", "<" + base + std::to_string(page + 1) + ">; rel=\"next\", <" +
                                         base + std::to_string(pages.size()) + ">; rel=\"last\"");
    }
    return a;
  }

  // From here on, only paths of the form /repos/owner/name/... are served.
  if (seg.size() < 3 || seg[0] != "repos") return Message(404, "Not Found");
  auto it = state.repos.find(seg[1] + "/" + seg[2]);
  if (it == state.repos.end()) return Message(404, "Not Found");
  State::Repo& repo = it->second;
  // Used as text in the returned records only; this server does not listen there.
  std::string base = "https://api.github.com/repos/" + seg[1] + "/" + seg[2];

  if (seg.size() == 3 && m == "GET") {
    if (repo.record.is_null()) return Message(404, "Not Found");
    Answer a{.body = repo.record};
    // Added to the copy in the answer, so the stored record does not pick up one token's
    // permissions.
    if (auto p = repo.perms.find(token); p != repo.perms.end()) a.body["permissions"] = p->second;
    return a;
  }
  if (seg.size() >= 5 && seg[3] == "contents" && m == "GET") {
    // Cut from the full path because Split() has broken nested paths apart:
    // "/repos/o/n/contents/a/b.yml" gives "a/b.yml".
    std::string path = r.api_path.substr(("/repos/" + seg[1] + "/" + seg[2] + "/contents/").size());
    // Directories are checked before files and without regard to ref. Each one lists a single
    // made-up file "a".
    for (const auto& d : repo.dirs) {
      if (d == path) {
        return Answer{
            .body = Json::array({Json{{"type", "file"}, {"name", "a"}, {"path", path + "/a"}}})};
      }
    }
    // The ref must equal the one given to SetFile(); there is no fallback to a default branch.
    auto f = repo.files.find({path, r.Query("ref")});
    if (f == repo.files.end()) return Message(404, "Not Found");
    Json body = Json::object();
    body["type"] = "file";
    body["encoding"] = f->second.encoding;
    // The size of the content before encoding, not of the base64 text.
    body["size"] = f->second.content.size();
    // For a file at the top level rfind() returns npos, and adding 1 wraps to 0, so the whole path
    // is the name.
    body["name"] = path.substr(path.rfind('/') + 1);
    body["path"] = path;
    body["content"] =
        f->second.encoding == "base64" ? Base64(f->second.content) : f->second.content;
    body["sha"] = "3d21ec53a331a6f037a91c368710b99387d012c1";
    return Answer{.body = body};
  }
  if (seg.size() >= 4 && (seg[3] == "hooks" || seg[3] == "keys")) {
    bool hooks = seg[3] == "hooks";
    // A reference, so the changes below act on the stored list that Hooks() and Keys() return.
    Json& list = hooks ? repo.hooks : repo.keys;
    if (seg.size() == 4 && m == "GET") return Answer{.body = list};
    if (seg.size() == 4 && m == "POST") {
      Json in = r.JSON();
      if (!in.is_object()) return Message(400, "Problems parsing JSON");
      // Taken before a key is validated, so a refused key leaves a gap in the numbers.
      int64_t id = state.next_id++;
      Json rec = Json::object();
      if (hooks) {
        rec["type"] = "Repository";
        rec["id"] = id;
        rec["name"] = in.value("name", "web");
        rec["active"] = in.value("active", true);
        rec["events"] = in.contains("events") ? in["events"] : Json::array({"push"});
        rec["config"] = in.contains("config") ? in["config"] : Json::object();
        rec["updated_at"] = Now();
        rec["created_at"] = Now();
        rec["url"] = base + "/hooks/" + std::to_string(id);
        rec["test_url"] = base + "/hooks/" + std::to_string(id) + "/test";
        rec["ping_url"] = base + "/hooks/" + std::to_string(id) + "/pings";
        rec["last_response"] = Json{{"code", nullptr}, {"status", "unused"}, {"message", nullptr}};
      } else {
        // Only presence, type and non-emptiness are checked; the format of the key is not.
        if (!in.contains("key") || !in["key"].is_string() || in["key"].get<std::string>().empty()) {
          Answer a = Message(422, "Validation Failed");
          a.body["errors"] = Json::array({Json{{"resource", "PublicKey"},
                                               {"code", "custom"},
                                               {"field", "key"},
                                               {"message", "key is invalid"}}});
          return a;
        }
        rec["id"] = id;
        rec["key"] = in["key"];
        rec["url"] = base + "/keys/" + std::to_string(id);
        rec["title"] = in.value("title", "");
        rec["verified"] = true;
        rec["created_at"] = Now();
        rec["read_only"] = in.value("read_only", false);
      }
      list.push_back(rec);
      return Answer{.status = 201, .body = rec};
    }
    if (seg.size() == 5) {
      for (auto e = list.begin(); e != list.end(); ++e) {
        // Ids are compared as text, so "abc" or "01000" simply finds nothing instead of failing to
        // parse.
        if (!e->contains("id") || std::to_string((*e)["id"].get<int64_t>()) != seg[4]) continue;
        if (m == "DELETE") {
          // Erasing invalidates the iterator, so the loop has to be left at once.
          list.erase(e);
          return Answer{.status = 204, .body = nullptr};
        }
        if (hooks && m == "PATCH") {
          Json in = r.JSON();
          if (!in.is_object()) return Message(400, "Problems parsing JSON");
          // Each field sent replaces the old one whole: a new "config" is not merged with the
          // stored one. Fields left out keep their values.
          for (const char* k : {"name", "events", "active", "config"}) {
            if (in.contains(k)) (*e)[k] = in[k];
          }
          (*e)["updated_at"] = Now();
          return Answer{.body = *e};
        }
        if (m == "GET") return Answer{.body = *e};
      }
      // Reached for an unknown id, and also for a method the entry does not support, such as PATCH
      // on a key.
      return Message(404, "Not Found");
    }
  }
  if (seg.size() == 5 && seg[3] == "statuses" && m == "POST") {
    Json in = r.JSON();
    if (!in.is_object() || !in.contains("state")) return Message(422, "Validation Failed");
    // Keeps the commit from the path beside the body exactly as sent, in order of arrival. This
    // pair is what Statuses() returns, not the answer given to the client.
    repo.statuses.push_back(Json{{"sha", seg[4]}, {"body", in}});
    // The answer starts from a sample response and overwrites the parts that depend on the
    // request.
    Json out = FakeGitHub::Testdata("post-statuses-response.json");
    out["url"] = base + "/statuses/" + seg[4];
    out["id"] = state.next_id++;
    for (const char* k : {"state", "description", "target_url", "context"}) {
      // A field the client left out becomes null, so the sample's own value does not show through.
      out[k] = in.contains(k) ? in[k] : Json(nullptr);
    }
    return Answer{.status = 201, .body = out};
  }
  return Message(404, "Not Found");
}

}  // namespace kelpo::fakes::github
