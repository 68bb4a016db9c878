// Reading the build configuration's top-level condition, plus the YAML mapping of the
// configuration records (yaml/config.h) and the safe reader (yaml/load.h).
#pragma once

#include <memory>
#include <string_view>

#include "types/types.h"
#include "yaml/config.h"
#include "yaml/load.h"

namespace kelpo::yaml {

// The text's top-level "when" mapping; none when the key is absent or null. The error (text
// that is not YAML, a "when" of the wrong kind) comes beside whatever could be read.
Decoded<std::shared_ptr<types::Condition>> ParseCondition(std::string_view text);

}  // namespace kelpo::yaml
