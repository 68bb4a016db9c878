// Header fields of requests and answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/encoding/text.h"
#include "platform/net/values.h"

namespace kelpo::platform::http {

// Header fields in arrival order. Names compare without regard to letter case and keep the
// spelling they were given.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  std::string Get(std::string_view name) const;
  std::optional<std::string> Lookup(std::string_view name) const;
  std::vector<std::string> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }
  void Clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

// ASCII letter case, as header names and schemes need.
using encoding::EqualFold;
using encoding::ToLower;

}  // namespace kelpo::platform::http
