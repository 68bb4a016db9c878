/*
 * Keeps header fields in one vector in insertion order and finds them by a linear scan that
 * ignores case, so repeated names stay separate entries until a replacing or removing call merges
 * or drops them.
 */
#include "platform/httpclient/headers.h"

#include <algorithm>

namespace kelpo::platform::httpclient {

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return EqualFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  // The first match keeps its position but takes the new spelling. From here on name is moved
  // from, so the scan below compares with first->first instead.
  first->first = std::move(name);
  first->second = std::move(value);
  // Starting after first keeps the compared entry in place: setting "a" in A, B, a leaves a, B.
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const Field& f) { return EqualFold(f.first, first->first); });
  fields_.erase(rest, fields_.end());
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace kelpo::platform::httpclient
