#include "yaml/yaml.h"

namespace kelpo::yaml {

Decoded<std::shared_ptr<types::Condition>> ParseCondition(std::string_view text) {
  Decoded<std::shared_ptr<types::Condition>> r;
  auto root = Load(text);
  if (!root) {
    r.error = root.error();
    return r;
  }
  auto when = TopLevelValue(*root, "when");
  if (!when) {
    r.error = when.error();
    return r;
  }
  if (when->IsNull()) return r;
  auto condition = std::make_shared<types::Condition>();
  if (auto st = DecodeCondition(*when, *condition); !st) r.error = st.error();
  if (when->IsMap()) r.value = std::move(condition);  // a "when" of another kind gives none
  return r;
}

}  // namespace kelpo::yaml
