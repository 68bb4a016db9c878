// A fake GitHub on loopback for tests: the REST API v3 paths the system uses (under "/api/v3/"
// as on GitHub Enterprise, and also at the root as on the public API host), and the OAuth web
// flow endpoints "/login/oauth/authorize" and "/login/oauth/access_token". It speaks real
// HTTP, so the system's own HTTP client, OAuth transport and GitHub client run unchanged.
//
//   fakes::github::FakeGitHub gh;                       // listens on 127.0.0.1:<free port>
//   gh.AddAccount("tok", FakeGitHub::Testdata("get-user.json"));
//   gh.AddRepo("octocat", "Hello-World", FakeGitHub::Testdata("get-repo.json"));
//   cfg.Remote.Base = gh.URL();                         // Enterprise style: API at URL()/api/v3/
//   ... run the code under test ...
//   auto sent = gh.Requests("POST", "/repos/octocat/Hello-World/hooks");
//
// Every request is recorded. API requests must carry "Authorization: Bearer <token>" of an
// added account (else 401 "Bad credentials", as GitHub answers). Hooks, deploy keys and
// commit statuses are kept per repository and change as the API calls change them. Failures
// can be injected per method, path and query. All methods are safe to call while the fake
// serves requests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/headers.h"
#include "platform/net/values.h"

namespace kelpo::fakes::github {

using Json = nlohmann::ordered_json;

// One request as the fake received it.
struct Recorded {
  std::string method;
  std::string path;      // decoded, as received ("/api/v3/user")
  std::string api_path;  // path below the API root ("/user"); the web paths stay as they are
  std::string raw_path;  // the path as it was written, escapes kept
  std::string raw_query;
  platform::net::Values query;
  platform::net::Headers headers;
  std::string body;

  std::string Query(std::string_view key) const { return query.Get(key); }
  std::string Header(std::string_view name) const { return headers.Get(name); }
  // The body parsed as JSON (null when it is not JSON).
  Json JSON() const;
  // The values of a form-encoded body.
  platform::net::Values Form() const;
};

// A scripted answer.
struct Answer {
  int status = 200;
  Json body{};                       // written as JSON unless raw is set
  std::optional<std::string> raw{};  // written as it is, with content_type
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers{};
};

// An injected failure: requests with this method and API path (and, when query is given,
// every one of its name=value pairs) are answered with status and {"message": message}.
struct Failure {
  std::string method;
  std::string path;     // API path such as "/user/orgs"
  std::string query{};  // "page=2"; empty matches any query
  int status = 500;
  std::string message = "Server Error";
  int times = -1;  // how many requests to fail; -1: all
};

class FakeGitHub {
 public:
  FakeGitHub();
  ~FakeGitHub();
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  // "http://127.0.0.1:<port>": the web base address (the [remote] base of the system).
  std::string URL() const;
  // URL() + "/api/v3/": the API base the system derives from URL().
  std::string API() const;
  std::string AuthorizeURL() const;  // URL() + "/login/oauth/authorize"
  std::string TokenURL() const;      // URL() + "/login/oauth/access_token"
  uint16_t Port() const;

  // A file of test/testdata/github/api/ (or any path below test/testdata/ when it contains
  // a '/') parsed as JSON.
  static Json Testdata(const std::string& name);

  // --- accounts ---
  // The account behind an access token: GET user answers user, GET user/emails answers
  // emails, GET user/orgs?page=N answers org_pages[N-1] (an empty list beyond the last page)
  // with a Link header naming the next and last page while there are more.
  void AddAccount(const std::string& token, Json user, Json emails = Json::array(),
                  std::vector<Json> org_pages = {});
  // Whether API requests need a known token (default true).
  void RequireToken(bool on);

  // --- repositories ---
  // GET repos/:owner/:name answers repo (the answer's "permissions" replaced per token when
  // set with SetPermissions).
  void AddRepo(const std::string& owner, const std::string& name, Json repo);
  void SetPermissions(const std::string& token, const std::string& owner, const std::string& name,
                      Json permissions);
  // The file answered at GET repos/:owner/:name/contents/:path?ref=:ref (ref "" for a request
  // without ref). The content is sent base64-encoded with a line break every 60 characters
  // unless encoding is not "base64", in which case it is sent as it is.
  void SetFile(const std::string& owner, const std::string& name, const std::string& path,
               const std::string& ref, const std::string& content,
               const std::string& encoding = "base64");
  // Makes path a directory: its contents request answers a listing (an array).
  void SetDirectory(const std::string& owner, const std::string& name, const std::string& path);

  // Hooks and deploy keys of a repository, as GitHub would list them.
  Json Hooks(const std::string& owner, const std::string& name) const;
  void SetHooks(const std::string& owner, const std::string& name, Json hooks);
  Json Keys(const std::string& owner, const std::string& name) const;
  void SetKeys(const std::string& owner, const std::string& name, Json keys);
  // Commit statuses posted, in order: {"sha": ..., "body": <request body>}.
  Json Statuses(const std::string& owner, const std::string& name) const;

  // --- OAuth web flow ---
  void SetOAuthApp(const std::string& client_id, const std::string& client_secret);
  // A code the token endpoint exchanges for access_token. The authorize endpoint hands out the
  // code added last (it redirects at once, as for an app the user already approved).
  void AddCode(const std::string& code, const std::string& access_token);
  // Token answers: "form" (GitHub's default), "json" or "xml"; by default the request's
  // Accept header decides ("application/json" or "application/xml"), else form.
  void SetTokenFormat(const std::string& format);

  // --- scripting ---
  void AddFailure(Failure failure);
  void ClearFailures();
  // Custom answer for method + API path (exact), checked before everything else.
  void Handle(const std::string& method, const std::string& api_path,
              std::function<Answer(const Recorded&)> handler);

  // --- records ---
  std::vector<Recorded> Requests() const;
  std::vector<Recorded> Requests(const std::string& method, const std::string& api_path) const;
  void ClearRequests();

 private:
  struct State;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelpo::fakes::github
