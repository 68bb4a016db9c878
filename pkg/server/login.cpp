/*
 * Signs a browser in through OAuth 2.0 and finishes by redirecting it with a session token. The
 * same handler serves two visits: without a code it hands out a random state in a cookie and sends
 * the browser to the provider; with a code it checks that state, exchanges the code and puts the
 * remote account into the request context. GetLogin goes on only if that second visit succeeded,
 * then applies the organisation and registration rules, stores the account and issues the token.
 * Refusals are redirects to /login with an error word, whereas missing or unusable settings panic.
 */
#include "server/login.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "config/config.h"
#include "oauth2/oauth2.h"
#include "platform/encoding/text.h"
#include "platform/log/log.h"
#include "remote/remote.h"
#include "server/context.h"
#include "server/session/session.h"
#include "server/users.h"
#include "store/store.h"
#include "types/types.h"
#include "utils/httputil/httputil.h"

namespace kelpo::server {

namespace log = kelpo::platform::log;

namespace {

// The error word follows "#", a part of the address that browsers keep to themselves, so only the
// login page's own script can read it.
constexpr std::string_view kErrTokenExchange = "/login#error=token_exchange";
constexpr std::string_view kErrUserNotFound = "/login#error=user_not_found";
constexpr std::string_view kErrAccessDeniedOrg = "/login#error=access_denied_org";
constexpr std::string_view kErrAccessDenied = "/login#error=access_denied";
constexpr std::string_view kErrInternal = "/login#error=internal_error";

// 303 makes the browser fetch the target with GET. Abort marks the request as answered, which
// GetLogin checks, but it does not leave the calling function: each caller has to return by
// itself.
void redirect(http::Context& c, std::string_view to) {
  c.Redirect(303, to);
  c.Abort();
}

std::string hex(const unsigned char* bytes, size_t n) {
  return platform::encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

// A fresh state value; empty when the random source fails (the caller then refuses).
std::string newState() {
  // 32 random bytes become 64 hex digits, which need no escaping in a cookie or an address.
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  return hex(bytes, sizeof bytes);
}

// The value of the first cookie called name in the request's "Cookie" headers, or "".
std::string cookieValue(const http::Request& req, std::string_view name) {
  for (const auto& header : req.Header().GetAll("Cookie")) {
    std::string_view rest(header);
    while (!rest.empty()) {
      // For the header a=1; b="x" and the name b, the first round takes a=1 and moves on; the
      // second drops the leading space, splits at "=" and returns x without its quotes.
      size_t end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      // The case without a semicolon must be handled apart: npos + 1 wraps to 0, so rest would be
      // the whole text again and the loop would not end.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      // The length check keeps a lone quote character from being taken for both the opening and
      // the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return {};
}

// A max_age of 0 makes the browser delete the cookie, which works only with the same name and path
// as when it was set. Lax still lets the cookie come along when the provider sends the browser
// back by a top-level GET, which Strict would prevent. Secure is added for https only, as browsers
// do not send such cookies over plain http.
void setStateCookie(http::Context& c, std::string_view value, int max_age) {
  std::string cookie = std::string(kStateCookie) + "=" + std::string(value) +
                       "; Path=/authorize; Max-Age=" + std::to_string(max_age) +
                       "; HttpOnly; SameSite=Lax";
  if (utils::httputil::GetScheme(c.Req()) == "https") cookie += "; Secure";
  c.AddHeader("Set-Cookie", std::move(cookie));
}

// A browser without the cookie holds no state, and no state matches that.
bool sameState(std::string_view a, std::string_view b) {
  return !a.empty() && platform::encoding::SameSecret(a, b);
}

std::string join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

// The token endpoint's undecodable answer is quoted into its error; it may hold a token, so
// the log line keeps only the error's own words.
std::string loggable(const Error& error) {
  static constexpr std::string_view kBadResponse = "got bad response from server";
  const std::string& text = error.Message();
  if (text.starts_with(kBadResponse)) return std::string(kBadResponse);
  return text;
}

// Never returns null: a request without settings ends in a panic, so callers use the result
// unchecked.
std::shared_ptr<const config::Config> settingsOf(const http::Context& c) {
  auto settings = ToSettings(c);
  if (!settings) http::Panic("context value \"config\" does not exist");
  return settings;
}

}  // namespace

// One common name is enough, compared letter for letter. An empty allowed list gives false, so the
// caller has to skip the check when no organisations are configured.
bool checkMembership(const std::vector<std::string>& orgs,
                     const std::vector<std::string>& allowed) {
  for (const auto& want : allowed) {
    if (std::find(orgs.begin(), orgs.end(), want) != orgs.end()) return true;
  }
  return false;
}

// Either answers with a redirect or, on success, leaves the response untouched and the account in
// the context.
void getLoginOauth2(http::Context& c) {
  auto settings = settingsOf(c);
  auto remote = ToRemote(c);

  auto client = std::make_shared<oauth2::Config>();
  client->ClientId = settings->Auth.Client;
  client->ClientSecret = settings->Auth.Secret;
  client->Scope = join(settings->Auth.Scope, ",");
  client->AuthURL = settings->Auth.Authorize;
  client->TokenURL = settings->Auth.AccessToken;
  // Derived from the request, so the client is built anew each time. OAuth requires the address
  // sent with the code exchange to equal the one from the first visit, which is why both visits
  // share this set-up.
  client->RedirectURL = utils::httputil::GetURL(c.Req()) + "/authorize";

  const std::string code = c.FormValue("code");
  if (code.empty()) {
    std::string state = newState();
    if (state.empty()) {
      log::Error("cannot create sign-in state: no secure random bytes");
      redirect(c, kErrInternal);
      return;
    }
    auto target = client->AuthCodeURL(state);
    if (!target) http::Panic(target.error().Message());  // a configuration fault: 500
    // Set only once the target address exists, and before the redirect that completes the answer.
    setStateCookie(c, state, kStateLifetime);
    redirect(c, *target);
    return;
  }

  // The way back: the state must be the one this browser was given, and it is used up now
  // whatever the outcome.
  const std::string kept = cookieValue(c.Req(), kStateCookie);
  setStateCookie(c, "", 0);
  if (!sameState(c.FormValue("state"), kept)) {
    redirect(c, kErrTokenExchange);
    return;
  }

  auto transport = std::make_shared<oauth2::Transport>();
  transport->Config = client;
  auto token = transport->Exchange(code);
  if (!token) {
    log::Error("cannot get access_token. {}", loggable(token.error()));
    redirect(c, kErrTokenExchange);
    return;
  }

  auto account = remote->Login((*token)->AccessToken, (*token)->RefreshToken);
  if (!account) {
    log::Error("cannot get user with access_token. {}", account.error().Message());
    redirect(c, kErrUserNotFound);
    return;
  }
  // No redirect here: the status stays 200, which tells GetLogin to carry on.
  PutUser(c, *account);
}

void GetLogin(http::Context& c) {
  auto settings = settingsOf(c);
  auto remote = ToRemote(c);
  auto store = ToDatastore(c);
  auto session = ToSession(c);

  // An OAuth 1.0 request-token address asks for a flow that does not exist here, so there is
  // no way to an account: refuse rather than go on without one.
  if (!settings->Auth.RequestToken.empty()) {
    log::Error(
        "cannot sign in: [auth] request_token is set, and OAuth 1.0 sign-in is not "
        "available");
    redirect(c, kErrInternal);
    return;
  }

  getLoginOauth2(c);
  // The first visit also ends here, already redirected to the provider.
  if (c.Status() != 200 || c.IsAborted()) return;
  auto account = ToUser(c);
  if (!account) {
    redirect(c, kErrUserNotFound);
    return;
  }

  if (!settings->Remote.Orgs.empty()) {
    auto orgs = remote->Orgs(*account);
    const std::vector<std::string> none;
    // A failed lookup counts as belonging to no organisation, so the sign-in is refused rather
    // than let through.
    if (!checkMembership(orgs ? *orgs : none, settings->Remote.Orgs)) {
      redirect(c, kErrAccessDeniedOrg);
      return;
    }
  }

  std::shared_ptr<types::User> user;
  // Three outcomes: a found account is updated below, "not found" leaves user null and leads to
  // registration, and another error stops the sign-in.
  if (auto found = store->UserLogin(account->Login); found) {
    user = *found;
  } else if (!NotFound(found.error())) {
    // A lookup that failed says nothing about whether the account exists: register nobody.
    log::Error("cannot find {}. {}", account->Login, found.error().Message());
    redirect(c, kErrInternal);
    return;
  }

  if (!user) {
    // Read before the insert, because the count decides two things: whether a closed system admits
    // the newcomer and whether the newcomer becomes administrator.
    auto count = store->UserCount();
    if (!count) {
      log::Error("cannot register {}. {}", account->Login, count.error().Message());
      redirect(c, kErrInternal);
      return;
    }
    // With registration closed, a count of 0 still lets the first account in, while a count of 1
    // refuses the second.
    if (!settings->Remote.Open && *count != 0) {
      log::Error("cannot register {}. registration closed", account->Login);
      redirect(c, kErrAccessDenied);
      return;
    }
    user = std::make_shared<types::User>();
    user->Login = account->Login;
    user->Token = account->Token;
    user->Secret = account->Secret;
    user->Email = account->Email;
    user->Avatar = AvatarHash(account->Email);
    if (auto st = store->AddUser(user); !st) {
      log::Error("cannot insert {}. {}", account->Login, st.error().Message());
      redirect(c, kErrInternal);
      return;
    }
    // The first account of the system administers it; stored by the update below.
    if (*count == 0) user->Admin = true;
  }

  // Refreshes an existing account with what the provider reported just now; for a new one these
  // repeat the inserted values, and the update also stores the Admin flag.
  user->Token = account->Token;
  user->Secret = account->Secret;
  user->Email = account->Email;
  user->Avatar = AvatarHash(account->Email);
  if (auto st = store->SetUser(user); !st) {
    log::Error("cannot update {}. {}", user->Login, st.error().Message());
    redirect(c, kErrInternal);
    return;
  }

  types::Token token;
  token.Kind = types::TokenSess;
  token.Login = user->Login;
  // Whole seconds since the Unix epoch.
  token.Issued = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  auto text = session->GenerateToken(token);
  if (!text) {
    log::Error("cannot create token for {}. {}", user->Login, text.error().Message());
    redirect(c, kErrInternal);
    return;
  }
  // The token is placed after "#", so the browser does not send it on when it requests "/".
  redirect(c, "/#access_token=" + *text);
}

}  // namespace kelpo::server
