#include "yaml/matrix/matrix.h"

#include <cstdint>
#include <limits>

#include "yaml/config.h"

namespace kelpo::yaml::matrix {

Decoded<std::optional<Matrix>> parseMatrix(std::string_view text) {
  Decoded<std::optional<Matrix>> r;
  auto root = Load(text);
  if (!root) {
    r.error = root.error();
    return r;
  }
  auto node = TopLevelValue(*root, "matrix");
  if (!node) {
    r.error = node.error();
    return r;
  }
  if (node->IsNull()) return r;
  Matrix m;
  if (auto st = DecodeMatrix(*node, m); !st) r.error = st.error();
  if (node->IsMap()) r.value = std::move(m);
  return r;
}

Result<std::vector<Axis>> Parse(std::string_view text) {
  auto m = parseMatrix(text);
  if (m.error) return Fail(*m.error);
  if (!m.value || m.value->empty()) return std::vector<Axis>{};
  return Calc(*m.value);
}

std::vector<Axis> Calc(const Matrix& matrix) {
  // Names without values would make the product 0 (or a divisor 0); leave them out.
  std::vector<const Matrix::value_type*> names;
  for (const auto& entry : matrix) {
    if (!entry.second.empty()) names.push_back(&entry);
  }
  if (names.empty()) return {};

  // weight[i]: how many combinations pass before name i takes its next value, that is the
  // product of the list lengths after it. Only the first limitAxis combinations are made, so
  // products are capped above that and cannot overflow however many names there are.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 32;
  std::vector<std::uint64_t> weight(names.size());
  std::uint64_t product = 1;
  for (std::size_t i = names.size(); i-- > 0;) {
    weight[i] = product;
    product = std::min(kCap, product * names[i]->second.size());
  }
  const std::uint64_t count = std::min<std::uint64_t>(product, limitAxis);

  std::vector<Axis> axes;
  axes.reserve(count);
  for (std::uint64_t p = 0; p < count; ++p) {
    Axis axis;
    for (std::size_t i = 0; i < names.size() && i < limitTags; ++i) {
      const auto& values = names[i]->second;
      axis[names[i]->first] = values[(p / weight[i]) % values.size()];
    }
    axes.push_back(std::move(axis));
  }
  return axes;
}

}  // namespace kelpo::yaml::matrix
