// The JSON form of a queued work, the body a polling agent receives: "user", "repo", "build"
// (with "jobs"), "keypair", "netrc", "yaml" (Base64, standard alphabet, padded),
// "environment", "plugins". Every key is always written; an absent record or list is null.
// types::Marshal(work) and types::Unmarshal(text, work) work on it too.
#pragma once

#include "platform/error/error.h"
#include "queue/queue.h"
#include "types/json.h"

namespace kelpo::queue {

types::Json ToJson(const Work& work);
// Keys are matched as for the records (exact, else ignoring letter case; unknown ones
// ignored). A "yaml" text that is not Base64 is an error, like a value of the wrong type.
Status FromJson(const nlohmann::json& j, Work& out);

}  // namespace kelpo::queue
