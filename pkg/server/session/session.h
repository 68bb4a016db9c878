// Signed tokens: the one credential the server understands. A token is a JSON Web Token in
// compact form, signed with HMAC-SHA256 over the configured session secret, carrying exactly
// the claims "user" (login), "kind" ("s" session, "u" personal, "h" hook), "date" (issue
// time, Unix seconds) and "label".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error/error.h"
#include "platform/http/request.h"
#include "types/types.h"

namespace kelpo::server::session {

class Session {
 public:
  virtual ~Session() = default;
  // Signs Login, Kind, Label and Issued of token; no other field is signed.
  virtual Result<std::string> GenerateToken(const types::Token& token) = 0;
  // The verified token the request carries (only Kind, Login, Label and Issued set), or
  // nothing for every kind of failure.
  virtual std::optional<types::Token> GetLogin(const platform::http::Request& request) = 0;
};

// The lifetime of session tokens ("s").
inline constexpr std::chrono::hours kSessionLifetime{72};

// The session service with the given HMAC secret. now (Unix seconds) is the clock, for tests.
std::shared_ptr<Session> New(std::string secret, std::chrono::seconds expire = kSessionLifetime,
                             std::function<int64_t()> now = nullptr);

}  // namespace kelpo::server::session
