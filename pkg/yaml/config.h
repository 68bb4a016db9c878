// The YAML form of the build configuration records (types::Config, types::Step,
// types::Condition, types::Matrix, types::Axis). Keys are the fields' names in lower case
// unless a field names its own ("working_dir", "net", "when"); keys without a field are
// ignored, except in a step, whose other keys are kept in its Config map with their YAML
// values. Decoding goes on past a value of the wrong kind, leaving that field as it was, and
// reports every such value at the end; writing writes every field.
#pragma once

#include <yaml-cpp/yaml.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "types/types.h"
#include "yaml/load.h"

namespace kelpo::yaml {

// Decoding a node (a null node decodes to the zero record without error).
Status DecodeConfig(const YAML::Node& node, types::Config& out);
Status DecodeStep(const YAML::Node& node, types::Step& out);
Status DecodeCondition(const YAML::Node& node, types::Condition& out);
// A mapping from name to a list of texts, in the order the names stand in the text; a name
// written twice keeps its first place and takes the later values.
Status DecodeMatrix(const YAML::Node& node, types::Matrix& out);

// The value under `key` in a document's top-level mapping (the last entry when the key is
// written twice), or a null node when it is absent; an error when the document is neither
// empty nor a mapping.
Result<YAML::Node> TopLevelValue(const YAML::Node& root, std::string_view key);

// Decodes a whole configuration text into a new record (also when decoding fails).
Decoded<std::shared_ptr<types::Config>> UnmarshalConfig(std::string_view text);

// Writes every field: absent steps and conditions as null, absent or empty maps as {},
// empty lists as []. A text that would read back as another kind of value (a number, a
// boolean, null) is quoted.
void EncodeConfig(YAML::Emitter& out, const types::Config& config);
void EncodeStep(YAML::Emitter& out, const types::Step& step);
void EncodeCondition(YAML::Emitter& out, const types::Condition& condition);
// The YAML text of a configuration; an encoding error is returned.
Result<std::string> MarshalConfig(const types::Config& config);

}  // namespace kelpo::yaml
