// The lenient member lookup of the JSON readers: a member is found by its exact name, or else
// by one that differs only in ASCII letter case. When several members match only that way,
// which one counts is the caller's rule, given as FoldPick (in document order for ordered
// documents, in key order otherwise).
#pragma once

#include <string_view>

#include "platform/encoding/text.h"

namespace kelpo::platform::encoding {

enum class FoldPick {
  First,  // the first member that matches ignoring case
  Last,   // the last one, as a decoder that assigns every match in turn leaves it
};

// nullptr when obj is not an object or holds no such member. Works for nlohmann::json and
// nlohmann::ordered_json alike.
template <class BasicJson>
const BasicJson* JsonMember(const BasicJson& obj, std::string_view key, FoldPick pick) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  const BasicJson* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!EqualFold(it.key(), key)) continue;
    found = &it.value();
    if (pick == FoldPick::First) break;
  }
  return found;
}

}  // namespace kelpo::platform::encoding
