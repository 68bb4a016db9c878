// Handlers of the signed-in user's personal API tokens (/api/user/tokens). A personal token
// is stored (kind "u", a label unique per user, the issue time) and its signed text is shown
// once, in the answer that creates it; deleting the stored token revokes the text.
#pragma once

#include "platform/http/context.h"

namespace kelpo::server {

namespace http = kelpo::platform::http;

// GET /api/user/tokens: 200 with the caller's tokens (null for none).
void GetUserTokens(http::Context& c);
// POST /api/user/tokens: creates a token with the body's "label"; 200 with the token and its
// signed text under "hash". 500 when storing fails (a label in use), 400 when signing fails.
void PostToken(http::Context& c);
// DELETE /api/user/tokens/:label: deletes the caller's token of that label; 200 with an empty
// body, 404 when there is none.
void DelToken(http::Context& c);

}  // namespace kelpo::server
