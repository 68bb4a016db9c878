// The build container's payload: what the build image needs to run one job, written as JSON
// and handed to it as one command-line argument. Every key is always written; an absent
// record or list is null.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "queue/queue.h"
#include "types/json.h"
#include "types/types.h"

namespace kelpo::runner::builtin {

struct work {
  std::shared_ptr<types::Repo> Repo;
  std::shared_ptr<types::Build> Build;  // with all its jobs as they stand
  std::shared_ptr<types::Job> Job;      // the job this container runs
  std::shared_ptr<types::Keypair> Keys;
  std::shared_ptr<types::Netrc> Netrc;
  std::string Yaml;  // Base64 in JSON
  std::optional<std::vector<std::string>> Env;
  std::optional<std::vector<std::string>> Plugins;
};

// The payload for one job of a queued work.
work makeWork(const queue::Work& queued, const std::shared_ptr<types::Job>& job);

// Keys "repo", "build", "job", "keys", "netrc", "yaml", "environment", "plugins".
types::Json ToJson(const work& w);
// The compact JSON text, or the encoder's error.
Result<std::string> encode(const work& w);

// Standard Base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace kelpo::runner::builtin
