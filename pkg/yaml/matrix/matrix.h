// Expanding a build configuration's matrix into the environments of its jobs.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "types/types.h"
#include "yaml/load.h"

namespace kelpo::yaml::matrix {

// Axis name to its values, in the order the names stand in the text.
using Matrix = types::Matrix;
// One combination (its text form is types::AxisString).
using Axis = types::Axis;

// At most this many names in one axis, and this many axes in all.
inline constexpr std::size_t limitTags = 12;
inline constexpr std::size_t limitAxis = 27;

// The axes of the text's top-level "matrix" (none without one, or when it is empty); the
// decoding error when the text is not YAML or the matrix is not a mapping of lists.
Result<std::vector<Axis>> Parse(std::string_view text);

// Every combination, the first name varying slowest and each name's values in list order;
// at most limitAxis axes of at most limitTags names (the first ones). A name without values
// takes no part: it neither empties the matrix nor appears in the axes.
std::vector<Axis> Calc(const Matrix& matrix);

// The text's top-level "matrix" (absent when there is no such key) and the decoding error.
Decoded<std::optional<Matrix>> parseMatrix(std::string_view text);

}  // namespace kelpo::yaml::matrix
