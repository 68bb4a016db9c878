// A small OAuth 2.0 client (RFC 6749): the authorization address, the authorization-code,
// refresh-token and client-credentials grants, and a transport that adds
// "Authorization: Bearer <token>" to every request it carries.
//
// Sign-in:
//   oauth2::Config cfg{.ClientId = id, .ClientSecret = secret, .AuthURL = a, .TokenURL = t,
//                      .RedirectURL = r};
//   auto url = cfg.AuthCodeURL(state);                    // send the browser there
//   auto t = std::make_shared<oauth2::Transport>();
//   t->Config = std::make_shared<oauth2::Config>(cfg);
//   auto token = t->Exchange(code);                       // on the way back
// API calls with a stored token:
//   auto t = std::make_shared<oauth2::Transport>();
//   t->Token = std::make_shared<oauth2::Token>(oauth2::Token{.AccessToken = stored});
//   t->Client().Do(request);
//
// Errors are returned, never logged. Transport::RoundTrip may be called from several threads
// at once; Exchange, Refresh and AuthenticateClient take no lock (call them before sharing).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error/error.h"
#include "platform/httpclient/httpclient.h"
#include "platform/httpclient/url.h"
#include "platform/net/values.h"

namespace kelpo::oauth2 {

namespace hc = kelpo::platform::httpclient;
namespace net = kelpo::platform::net;

// The most of a token answer that is read.
inline constexpr size_t kMaxTokenAnswer = 1 << 20;

// Every call to the provider (its API and its token endpoint) through a Transport without an
// Inner one has a connection within 3 s and its whole answer within 6 s, so a hook that asks
// GitHub for its configuration is answered within GitHub's 10-second delivery deadline; a call
// that runs out of time fails like an error answer. At most 32 such calls are in flight and 64
// more wait their turn (within their own time limit; beyond that a call fails at once): a
// provider that hangs holds a bounded number of threads, and requests that need no provider
// keep being served.
inline constexpr std::chrono::milliseconds kProviderConnectTimeout{3000};
inline constexpr std::chrono::milliseconds kProviderTimeout{6000};
inline constexpr size_t kProviderMaxActive = 32;
inline constexpr size_t kProviderMaxWaiting = 64;

// The process-wide transport for calls to the provider, with the limits above; with
// skip_verify, a second one that accepts any TLS certificate.
std::shared_ptr<hc::Transport> ProviderTransport(bool skip_verify = false);

struct Token {
  std::string AccessToken;
  std::string RefreshToken;  // "" when the provider gave none
  // The zero time point means the token does not expire.
  std::chrono::system_clock::time_point Expiry{};
  // Absent until needed; holds "id_token" when the provider sent one.
  std::optional<std::map<std::string, std::string>> Extra;

  // True for an empty access token; false without expiry; else whether Expiry has passed.
  bool Expired() const;
};

// A token store. The system has no implementation; the steps using one are kept for
// completeness.
class Cache {
 public:
  virtual ~Cache() = default;
  virtual kelpo::Status PutToken(const oauth2::Token& token) = 0;
  virtual Result<std::shared_ptr<oauth2::Token>> Token() = 0;
};

struct Config {
  std::string ClientId;
  std::string ClientSecret;
  std::string Scope;  // one text: the caller joins several scopes itself
  std::string AuthURL;
  std::string TokenURL;
  std::string RedirectURL;
  std::shared_ptr<Cache> TokenCache;  // optional
  std::string AccessType;             // optional "access_type" parameter
  std::string ApprovalPrompt;         // optional "approval_prompt" parameter

  // The address that sends a browser to the provider. Fails with "AuthURL malformed: " and the
  // parse error when AuthURL is not an address (a configuration fault).
  Result<std::string> AuthCodeURL(const std::string& state) const;
};

// The failures of this component: "OAuthError: <prefix>: <msg>".
struct OAuthError {
  std::string prefix;
  std::string msg;
  std::string Error() const { return "OAuthError: " + prefix + ": " + msg; }
  operator kelpo::Error() const { return kelpo::Error(Error()); }
};

class Transport : public hc::RoundTripper, public std::enable_shared_from_this<Transport> {
 public:
  std::shared_ptr<oauth2::Config> Config;  // may be absent
  std::shared_ptr<oauth2::Token> Token;    // may be absent
  // The transport that really sends requests; absent means ProviderTransport().
  std::shared_ptr<hc::RoundTripper> Inner;

  // Exchanges an authorization code for a token, which becomes this transport's Token.
  Result<std::shared_ptr<oauth2::Token>> Exchange(const std::string& code);
  // Renews Token with its refresh token.
  kelpo::Status Refresh();
  // Obtains a token by the client-credentials grant.
  kelpo::Status AuthenticateClient();

  // Sends a copy of the request carrying "Authorization: Bearer <access token>" (refreshing an
  // expired token first). The caller's request is never changed.
  Result<hc::Response> RoundTrip(const hc::Request& request) override;
  Result<hc::Response> Stream(const hc::Request& request, const hc::ChunkFn& on_chunk,
                              const hc::HeadFn& on_head = nullptr) override;

  // An HTTP client that sends through this transport.
  hc::Client Client();

 private:
  std::shared_ptr<hc::RoundTripper> transport() const;
  Result<std::string> getAccessToken();
  Result<hc::Request> authorized(const hc::Request& request);
  kelpo::Status updateToken(oauth2::Token& token, net::Values form);

  std::mutex mu;
};

}  // namespace kelpo::oauth2
