// Substituting a repository's private parameters into its build configuration: every "$$"
// followed by a parameter's name becomes the parameter's value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "types/types.h"
#include "yaml/load.h"

namespace kelpo::yaml::inject {

// Replaces "$$NAME" by the value for every parameter, the names taken in descending byte
// order (a longer name before a shorter name that is its prefix), each on the result of the
// ones before. With no parameters (absent) the text comes back unchanged.
std::string Inject(std::string_view text, const std::optional<types::StringMap>& params);

// A re-encoding of the configuration in which only the publish, deploy and notify sections
// carry the parameters' values; everything else is as read from the given text. Holds exactly
// the nine sections with every step field written. Never fails: what cannot be read is empty.
std::string InjectSafe(std::string_view text, const std::optional<types::StringMap>& params);

// Decodes a configuration text into a new record, also when decoding fails.
Decoded<std::shared_ptr<types::Config>> parse(std::string_view text);

}  // namespace kelpo::yaml::inject
