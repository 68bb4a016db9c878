/*
 * Builds the JSON payload for one job: makeWork joins a queued work with the job to run, ToJson
 * lays out the keys, and encode turns the result into text.
 */
#include "runner/builtin/work.h"

#include <exception>

#include "platform/encoding/base64.h"

namespace kelpo::runner::builtin {

namespace {

// An absent list becomes null, while a present but empty one stays [], so the reader can tell them
// apart.
types::Json list(const std::optional<std::vector<std::string>>& v) {
  return v ? types::Json(*v) : types::Json(nullptr);
}

}  // namespace

std::string base64(std::string_view bytes) { return platform::encoding::Base64Encode(bytes); }

work makeWork(const queue::Work& queued, const std::shared_ptr<types::Job>& job) {
  return work{
      .Repo = queued.Repo,
      .Build = queued.Build,
      .Job = job,
      .Keys = queued.Keys,
      .Netrc = queued.Netrc,
      .Yaml = queued.Yaml,
      .Env = queued.Env,
      .Plugins = queued.Plugins,
  };
}

types::Json ToJson(const work& w) {
  types::Json out = types::Json::object();
  out["repo"] = types::ToJson(w.Repo);
  out["build"] = types::ToJson(w.Build);
  out["job"] = types::ToJson(w.Job);
  out["keys"] = types::ToJson(w.Keys);
  out["netrc"] = types::ToJson(w.Netrc);
  out["yaml"] = base64(w.Yaml);
  out["environment"] = list(w.Env);
  out["plugins"] = list(w.Plugins);
  return out;
}

Result<std::string> encode(const work& w) {
  // A standard exception thrown while building or dumping the JSON becomes a failed Result instead
  // of reaching the caller.
  try {
    return types::Dump(ToJson(w));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace kelpo::runner::builtin
