/*
 * Keeps header fields as a flat list in the order given and finds them by walking it from the
 * front, comparing names with EqualFold. Lookups return copies, so a result stays valid when the
 * fields change afterwards.
 */
#include "platform/net/headers.h"

#include <algorithm>

#include "platform/encoding/text.h"

namespace kelpo::platform::net {

using encoding::EqualFold;

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::optional<std::string> Headers::Lookup(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return EqualFold(e.first, name); });
}

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return EqualFold(e.first, name); });
  if (first == entries_.end()) {
    entries_.emplace_back(std::move(name), std::move(value));
    return;
  }
  first->first = std::move(name);
  first->second = std::move(value);
  // name was moved from above, so the comparison reads the stored first->first; starting at first
  // + 1 leaves that entry in place while it is read. Setting X-B on A, x-b, C, X-B gives A, X-B,
  // C.
  auto rest = std::remove_if(first + 1, entries_.end(),
                             [&](const Entry& e) { return EqualFold(e.first, first->first); });
  entries_.erase(rest, entries_.end());
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

}  // namespace kelpo::platform::net
