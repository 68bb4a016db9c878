// Sign-in through GitHub with the OAuth 2.0 authorization-code flow. One handler serves GET and
// POST /authorize in both roles of the flow: without an authorization code it sends the browser
// to GitHub; on the way back it exchanges the code, reads the account, applies the
// organisation and registration rules, stores the user and sends the browser to the web
// application with a session token in the address fragment. Every answer is a 303 redirect;
// failures land on "/login#error=<code>".
//
// The state of a sign-in in progress is kept in the browser: a random value (32 bytes from the
// system's secure random source, hex) in the cookie kStateCookie, HttpOnly, SameSite=Lax,
// limited to /authorize and valid for kStateLifetime seconds. The value returned by GitHub must
// equal it (compared in constant time); the cookie is cleared on every return, so a state is
// used once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/context.h"

namespace kelpo::server {

namespace http = kelpo::platform::http;

inline constexpr std::string_view kStateCookie = "kelpo_oauth_state";
inline constexpr int kStateLifetime = 600;

// GET and POST /authorize.
void GetLogin(http::Context& c);

// The OAuth 2.0 step: either answers the request itself (a redirect, status 303) or leaves the
// answer untouched and puts the GitHub account under the context key "user".
void getLoginOauth2(http::Context& c);

// True when at least one allowed organisation is among the account's organisations (exact,
// case-sensitive comparison); false when either list is empty.
bool checkMembership(const std::vector<std::string>& orgs, const std::vector<std::string>& allowed);

}  // namespace kelpo::server
