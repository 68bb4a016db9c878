/*
 * Fills parameters into configuration text by plain text replacement before any YAML is read;
 * InjectSafe decodes the text both untouched and filled in, then encodes a mix of the two records.
 */
#include "yaml/inject/inject.h"

#include <algorithm>
#include <vector>

#include "yaml/config.h"

namespace kelpo::yaml::inject {

namespace {

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // Continues in the input after the match, so text just inserted is not searched again in this
    // pass and a value that contains its own "$$NAME" cannot loop forever.
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string Inject(std::string_view text, const std::optional<types::StringMap>& params) {
  if (!params) return std::string(text);
  // A std::map iterates in ascending byte order; walk it backwards.
  std::string out(text);
  for (auto it = params->rbegin(); it != params->rend(); ++it) {
    out = replaceAll(out, "$$" + it->first, it->second);
  }
  return out;
}

Decoded<std::shared_ptr<types::Config>> parse(std::string_view text) {
  return UnmarshalConfig(text);
}

std::string InjectSafe(std::string_view text, const std::optional<types::StringMap>& params) {
  // Decoding errors are dropped here; parse gives a record either way, so both pointers can be
  // followed.
  auto plain = parse(text).value;
  auto injected = parse(Inject(text, params)).value;
  plain->Publish = std::move(injected->Publish);
  plain->Deploy = std::move(injected->Deploy);
  plain->Notify = std::move(injected->Notify);
  auto out = MarshalConfig(*plain);
  return out ? *out : std::string();
}

}  // namespace kelpo::yaml::inject
