// Handlers of the signed-in user's own account (GET/PATCH /api/user, GET /api/user/repos) and
// of the administrator's management of every account (/api/users). They run behind the user
// gate or the administrator gate and take the caller from the request context. Failures are
// bare status answers; a body that does not decode is answered 400 before anything changes.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/context.h"

namespace kelpo::server {

namespace http = kelpo::platform::http;

// GET /api/user: 200 with the caller.
void GetUserCurr(http::Context& c);
// PATCH /api/user: sets the caller's e-mail (and its avatar hash) from the body's "email";
// every other member is ignored. 200 with the updated caller; 400 when storing fails.
void PutUserCurr(http::Context& c);
// GET /api/user/repos: 200 with the repositories the caller watches (null for none).
void GetUserRepos(http::Context& c);

// GET /api/users: 200 with every user (null for none).
void GetUsers(http::Context& c);
// GET /api/users/:name: 200 with the user of that login; 404 when there is none.
void GetUser(http::Context& c);
// POST /api/users/:name: adds a user with that login and the GitHub credentials of the form
// values "token" and "secret"; 201 with it, 400 when the insert fails (a login in use).
void PostUser(http::Context& c);
// PATCH /api/users/:name: sets the user's e-mail from the body and, for anybody but the
// caller, the admin flag; 200 with the user, 404 when there is none.
void PutUser(http::Context& c);
// DELETE /api/users/:name: deletes the user's row; 204, 404 when there is none, 403 for the
// caller's own account.
void DeleteUser(http::Context& c);

// A user's avatar hash: the lower-case hexadecimal MD5 digest of the e-mail address trimmed
// of surrounding (Unicode) white space and lower-cased.
std::string AvatarHash(std::string_view email);

}  // namespace kelpo::server
