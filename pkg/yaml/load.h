// Reading YAML text safely: the text is checked (size, nesting, the size it expands to once
// aliases are followed, self-referring aliases) before it is built into a node tree, so no
// configuration text can make the reader or the code walking its result crash or hang.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/error/error.h"

namespace kelpo::yaml {

inline constexpr std::size_t MaxDocumentBytes = 1 << 20;
inline constexpr int MaxDepth = 100;
// Nodes counted as if every alias were a copy of what it names.
inline constexpr std::uint64_t MaxNodes = 1000000;

// The first document of the text; a null node for a text without one (empty, or only
// comments). Errors: "yaml: line %d: %s" for text that is not YAML, and the limits above.
Result<YAML::Node> Load(std::string_view text);

// A decoding's result together with its error: callers use what could be decoded even when
// the decoding failed.
template <class T>
struct Decoded {
  T value{};
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

}  // namespace kelpo::yaml
