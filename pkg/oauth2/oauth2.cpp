/*
 * Obtains OAuth 2 tokens and attaches them to outgoing HTTP requests. AuthCodeURL builds the
 * address that starts a login, Exchange trades the resulting code for a token, and RoundTrip and
 * Stream then send requests with it, refreshing it first once it has expired. Exchange, Refresh
 * and AuthenticateClient each build a grant form and hand it to updateToken, which posts it over
 * the inner transport and changes the token only after the answer has passed its checks. Requests
 * read the shared Token through getAccessToken, which holds mu while it loads or refreshes it.
 */
#include "oauth2/oauth2.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/encoding/json_member.h"
#include "platform/encoding/quote.h"
#include "platform/encoding/text.h"

namespace kelpo::oauth2 {
namespace {

std::unexpected<kelpo::Error> OAuthFail(std::string prefix, std::string msg) {
  return Fail(OAuthError{std::move(prefix), std::move(msg)});
}

// The media type of a Content-Type value: parameters dropped, lower-cased.
std::string MediaType(std::string_view value) {
  // Parameters are cut before trimming, so a space ahead of the semicolon goes too: " Text/Plain ;
  // charset=utf-8" becomes "text/plain".
  auto semi = value.find(';');
  if (semi != std::string_view::npos) value = value.substr(0, semi);
  // The cast matters because isspace is undefined for negative char values.
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) {
    value.remove_prefix(1);
  }
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
    value.remove_suffix(1);
  }
  return platform::encoding::ToLower(value);
}

// A decimal integer with an optional sign; anything else (or out of range) gives 0.
int64_t Atoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Tests for overflow before multiplying. With v at 922337203685477580, a next digit 7 still
    // fits and gives the int64 maximum, while an 8 returns 0.
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// Common result of the form and JSON decoders. An empty string or a zero lifetime stands for a
// value the server did not supply.
struct TokenAnswer {
  std::string access_token, refresh_token, id_token;
  int64_t expires_in = 0;
};

// Thrown by the parser callback to abandon the parse; DecodeJSON catches it with the parser's own
// errors and returns false.
struct TooDeep {};

// Decodes a JSON token answer: members matched by name (exactly, else ignoring case), others
// ignored, null leaves a field empty; any other shape fails.
bool DecodeJSON(const std::string& body, TokenAnswer& out) {
  nlohmann::json doc;
  try {
    // Bounded nesting, so a hostile answer cannot exhaust the stack.
    doc =
        nlohmann::json::parse(body, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
          if (depth > 10000) throw TooDeep{};
          return true;
        });
  } catch (...) {
    return false;
  }
  // Succeeds with all fields empty; updateToken then rejects the answer for its missing access
  // token.
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  static constexpr const char* kNames[] = {"access_token", "refresh_token", "expires_in",
                                           "id_token"};
  // Runs parallel to kNames. The null slot is expires_in, the one number, which the loop handles
  // separately at index 2.
  std::string* texts[4] = {&out.access_token, &out.refresh_token, nullptr, &out.id_token};
  for (int i = 0; i < 4; ++i) {
    // An exact match wins over a case-insensitive one, and of those the last counts.
    const nlohmann::json* v =
        platform::encoding::JsonMember(doc, kNames[i], platform::encoding::FoldPick::Last);
    if (!v || v->is_null()) continue;
    if (i == 2) {
      // Only integers that fit int64 pass: 3600 is accepted, while 3600.5, the string "3600" and
      // an unsigned value above INT64_MAX fail the whole answer.
      if (v->is_number_integer() &&
          (v->is_number_unsigned() ? v->get<uint64_t>() <= uint64_t(INT64_MAX) : true)) {
        out.expires_in = v->is_number_unsigned() ? int64_t(v->get<uint64_t>()) : v->get<int64_t>();
        continue;
      }
      return false;
    }
    if (!v->is_string()) return false;
    *texts[i] = v->get<std::string>();
  }
  return true;
}

// Now plus the seconds, clamped to what a time point can hold: a lifetime beyond it is the
// farthest expiry there is (adding it as it stands would overflow into the past).
std::chrono::system_clock::time_point expiryAfter(int64_t seconds) {
  using clock = std::chrono::system_clock;
  using std::chrono::duration_cast;
  const auto now = clock::now();
  const auto in_seconds = [](clock::time_point t) {
    return duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  // Whole seconds drop the fraction, so the comparisons below keep one second of margin. With a
  // nanosecond clock max_s is 9223372036; if now_s is 1700000000, lifetimes from 7523372035
  // seconds up become the farthest time point.
  const int64_t now_s = in_seconds(now);
  const int64_t max_s = in_seconds(clock::time_point::max());
  const int64_t min_s = in_seconds(clock::time_point::min());
  // Both the offset alone, in the clock's ticks, and the sum must fit.
  if (seconds >= std::min(max_s, max_s - now_s) - 1) return clock::time_point::max();
  if (seconds <= std::max(min_s, min_s - now_s) + 1) return clock::time_point::min();
  return now + std::chrono::seconds(seconds);
}

}  // namespace

bool Token::Expired() const {
  // A token without access text counts as expired, which makes getAccessToken try a refresh. A
  // default Expiry means no known end, as updateToken sets it for a zero lifetime.
  if (AccessToken.empty()) return true;
  if (Expiry == std::chrono::system_clock::time_point{}) return false;
  return Expiry < std::chrono::system_clock::now();
}

// Callers share one transport per verification mode, so the limits on active and waiting calls
// apply across all of them. Both are built on the first call, whichever mode it asks for.
std::shared_ptr<hc::Transport> ProviderTransport(bool skip_verify) {
  auto make = [](bool skip) {
    return new std::shared_ptr<hc::Transport>(std::make_shared<hc::Transport>(
        hc::TransportOptions{.insecure_skip_verify = skip,
                             .timeout = kProviderTimeout,
                             .connect_timeout = kProviderConnectTimeout,
                             .max_active = kProviderMaxActive,
                             .max_waiting = kProviderMaxWaiting}));
  };
  // Never destroyed: calls may still be under way on other threads when the process ends.
  static auto* verified = make(false);
  static auto* unverified = make(true);
  return skip_verify ? *unverified : *verified;
}

Result<std::string> Config::AuthCodeURL(const std::string& state) const {
  auto u = hc::ParseURL(AuthURL);
  if (!u) return Fail("AuthURL malformed: " + u.error().Message());
  net::Values v;
  v.Set("response_type", "code");
  v.Set("client_id", ClientId);
  if (!state.empty()) v.Set("state", state);
  if (!Scope.empty()) v.Set("scope", Scope);
  if (!RedirectURL.empty()) v.Set("redirect_uri", RedirectURL);
  if (!AccessType.empty()) v.Set("access_type", AccessType);
  if (!ApprovalPrompt.empty()) v.Set("approval_prompt", ApprovalPrompt);
  // Parameters already in AuthURL are kept: a query of a=1 becomes a=1&client_id=... and so on.
  // Sorted keys make the result the same for the same settings.
  if (u->RawQuery.empty()) {
    u->RawQuery = v.Encode(net::KeyOrder::Sorted);
  } else {
    u->RawQuery += "&" + v.Encode(net::KeyOrder::Sorted);
  }
  u->ForceQuery = false;
  return u->String();
}

std::shared_ptr<hc::RoundTripper> Transport::transport() const {
  if (Inner) return Inner;
  return ProviderTransport();
}

hc::Client Transport::Client() {
  std::shared_ptr<Transport> self = weak_from_this().lock();
  // A transport not owned by a shared_ptr: the caller keeps it alive while the client is used.
  if (!self) self = std::shared_ptr<Transport>(this, [](Transport*) {});
  return hc::Client(self);
}

Result<std::shared_ptr<oauth2::Token>> Transport::Exchange(const std::string& code) {
  if (!Config) return OAuthFail("Exchange", "no Config supplied");
  // Starts from the existing or cached token so that values the answer leaves out, such as the
  // refresh token, survive. A failed cache read is not an error here; a fresh token takes its
  // place.
  std::shared_ptr<oauth2::Token> tok = Token;
  if (!tok && Config->TokenCache) {
    auto cached = Config->TokenCache->Token();
    if (cached) tok = *cached;
  }
  if (!tok) tok = std::make_shared<oauth2::Token>();
  net::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("redirect_uri", Config->RedirectURL);
  form.Set("scope", Config->Scope);
  form.Set("code", code);
  if (auto st = updateToken(*tok, std::move(form)); !st) return Fail(st.error());
  // Set only after success, so a failed exchange does not install a new token object. The cache is
  // written last and its failure is returned, although Token already holds the new values.
  Token = tok;
  if (Config->TokenCache) {
    if (auto st = Config->TokenCache->PutToken(*tok); !st) return Fail(st.error());
  }
  return tok;
}

// getAccessToken calls this with mu held, so it does not take the lock itself.
kelpo::Status Transport::Refresh() {
  if (!Token) return OAuthFail("Refresh", "no existing Token");
  if (Token->RefreshToken.empty()) return OAuthFail("Refresh", "Token expired; no Refresh Token");
  if (!Config) return OAuthFail("Refresh", "no Config supplied");
  net::Values form;
  form.Set("grant_type", "refresh_token");
  form.Set("refresh_token", Token->RefreshToken);
  if (auto st = updateToken(*Token, std::move(form)); !st) return st;
  if (Config->TokenCache) return Config->TokenCache->PutToken(*Token);
  return {};
}

kelpo::Status Transport::AuthenticateClient() {
  if (!Config) return OAuthFail("Exchange", "no Config supplied");
  // updateToken needs an object to fill. This grant sends no code or refresh token, and its result
  // is not written to the cache.
  if (!Token) Token = std::make_shared<oauth2::Token>();
  net::Values form;
  form.Set("grant_type", "client_credentials");
  return updateToken(*Token, std::move(form));
}

// Config must be set; the three callers check it first. The form carries only the fields of its
// grant, and the client credentials are added here.
kelpo::Status Transport::updateToken(oauth2::Token& token, net::Values form) {
  form.Set("client_id", Config->ClientId);
  form.Set("client_secret", Config->ClientSecret);

  // Parsed only to reject a malformed address before sending; the request uses the configured
  // text.
  if (auto u = hc::ParseURL(Config->TokenURL); !u) return Fail(u.error());
  hc::Request req;
  req.method = "POST";
  req.url = Config->TokenURL;
  req.body = form.Encode(net::KeyOrder::Sorted);
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Authorization", hc::BasicAuth(Config->ClientId, Config->ClientSecret));
  req.max_body = kMaxTokenAnswer;

  // Sent over the inner transport, not this one: the token request carries no bearer token.
  auto res = hc::Client(transport()).Do(req);
  if (!res) return Fail(res.error());
  if (res->status != 200) {
    return OAuthFail("updateToken", "Unexpected HTTP status " + res->Status());
  }

  TokenAnswer answer;
  // Some servers answer with form encoding, also labelled as plain text. Any other type, or none,
  // is read as JSON.
  std::string media = MediaType(res->headers.Get("Content-Type"));
  if (media == "application/x-www-form-urlencoded" || media == "text/plain") {
    auto vals = net::ParseQueryStrict(res->body);
    if (!vals) return Fail(vals.error());
    answer.access_token = vals->Get("access_token");
    answer.refresh_token = vals->Get("refresh_token");
    answer.expires_in = Atoi(vals->Get("expires_in"));
    answer.id_token = vals->Get("id_token");
  } else if (!DecodeJSON(res->body, answer)) {
    return Fail("got bad response from server: " + platform::encoding::Quote(res->body));
  }
  if (answer.access_token.empty()) {
    return Fail("received empty access token from authorization server");
  }

  // From here on nothing can be refused, so a rejected answer leaves the old token whole.
  token.AccessToken = answer.access_token;
  // A server may omit the refresh token when it stays the same; overwriting it with an empty one
  // would make the next Refresh fail.
  if (!answer.refresh_token.empty()) token.RefreshToken = answer.refresh_token;
  if (answer.expires_in == 0) {
    token.Expiry = {};
  } else {
    token.Expiry = expiryAfter(answer.expires_in);
  }
  if (!answer.id_token.empty()) {
    if (!token.Extra) token.Extra.emplace();
    (*token.Extra)["id_token"] = answer.id_token;
  }
  return {};
}

Result<std::string> Transport::getAccessToken() {
  // Held through the refresh request, so concurrent callers wait and then find the renewed token
  // instead of each refreshing. The access token is returned as a copy, usable after the lock is
  // gone.
  std::lock_guard lock(mu);
  if (!Token) {
    if (!Config) return OAuthFail("RoundTrip", "no Config supplied");
    if (!Config->TokenCache) return OAuthFail("RoundTrip", "no Token supplied");
    auto cached = Config->TokenCache->Token();
    if (!cached) return Fail(cached.error());
    Token = *cached;
    // A cache can succeed and still hand back a null token.
    if (!Token) return OAuthFail("RoundTrip", "no Token supplied");
  }
  if (Token->Expired()) {
    if (auto st = Refresh(); !st) return Fail(st.error());
  }
  if (Token->AccessToken.empty()) return Fail("no access token obtained from refresh");
  return Token->AccessToken;
}

Result<hc::Request> Transport::authorized(const hc::Request& request) {
  auto access = getAccessToken();
  if (!access) return Fail(access.error());
  hc::Request copy = request;  // the caller's request and headers stay as they are
  copy.headers.Set("Authorization", "Bearer " + *access);
  return copy;
}

// The answer is passed back as it is: a 401 does not trigger a refresh or a second attempt.
Result<hc::Response> Transport::RoundTrip(const hc::Request& request) {
  auto req = authorized(request);
  if (!req) return Fail(req.error());
  return transport()->RoundTrip(*req);
}

Result<hc::Response> Transport::Stream(const hc::Request& request, const hc::ChunkFn& on_chunk,
                                       const hc::HeadFn& on_head) {
  // Without a token the call ends here, before the inner transport or either callback is involved.
  auto req = authorized(request);
  if (!req) return Fail(req.error());
  return transport()->Stream(*req, on_chunk, on_head);
}

}  // namespace kelpo::oauth2
