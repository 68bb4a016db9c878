/*
 * Keeps fields in one vector that lookups scan from the front, so a name may occur several times
 * and the earliest entry wins where a single value is wanted.
 */
#include "platform/http/values.h"

#include <algorithm>
#include <cctype>

namespace kelpo::platform::http {

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return v;
  }
  // An absent name and an empty value look alike here; Lookup tells them apart.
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
  // Drops all entries of that name, so the new one ends up last; this must come before Add, which
  // moves name away.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

}  // namespace kelpo::platform::http
