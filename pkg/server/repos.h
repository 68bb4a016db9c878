// Repository handlers: activation of a GitHub repository, reading and changing its settings,
// removal, and watching or unwatching it. Every handler runs behind the gates of its route
// (activation behind the user gate, the others behind the repository chain) and answers
// failures with a status and an empty body, the error kept for the request log.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/http/context.h"
#include "types/json.h"
#include "types/types.h"

namespace kelpo::server {

namespace http = kelpo::platform::http;

// The answer of GetRepo and PutRepo: the repository's own JSON members, then "permissions"
// (always), "keypair" with the public key only and "params" when not empty (both only for
// callers with push permission), and "starred" only when true.
struct repoResp {
  const types::Repo* repo = nullptr;
  types::Perm perms;
  bool keys = false;  // show the public key and the parameters
  bool starred = false;

  types::Json ToJson() const;
};

// The body of PutRepo; every member optional, an absent member and a JSON null both leave the
// value as it is.
struct repoReq {
  struct hooks {
    std::optional<bool> Push;
    std::optional<bool> PullRequest;
  };
  std::optional<bool> Trusted;
  std::optional<int64_t> Timeout;
  std::optional<hooks> Hooks;
  std::optional<types::StringMap> Params;
};

// JSON decoding for the router's body binding: members matched by key, an exact match
// preferred, otherwise ignoring letter case; other members ignored; a value of the wrong type
// throws (the binding answers 400).
void from_json(const nlohmann::json& j, repoReq& out);

// POST /api/repos/:owner/:name: activates the repository.
void PostRepo(http::Context& c);
// GET /api/repos/:owner/:name.
void GetRepo(http::Context& c);
// PATCH /api/repos/:owner/:name: applies repoReq.
void PutRepo(http::Context& c);
// DELETE /api/repos/:owner/:name: removes the hook and deploy key at GitHub and the stored
// repository.
void DeleteRepo(http::Context& c);
// POST /api/repos/:owner/:name/watch.
void Subscribe(http::Context& c);
// DELETE /api/repos/:owner/:name/unwatch.
void Unsubscribe(http::Context& c);

}  // namespace kelpo::server
