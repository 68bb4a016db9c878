// Ordered multi-valued maps for query strings, form bodies and header fields, plus the
// percent-encoding helpers they need.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/encoding/text.h"

namespace kelpo::platform::http {

// Key/value pairs in arrival order; one key may carry several values. Keys compare exactly.
class Values {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of key, or "" when absent.
  std::string Get(std::string_view key) const;
  // The first value of key, or nothing when absent (tells "absent" from "empty").
  std::optional<std::string> Lookup(std::string_view key) const;
  std::vector<std::string> GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value);
  // Replaces every value of key by one value.
  void Set(std::string key, std::string value);
  void Del(std::string_view key);
  // Appends every entry of other after this map's entries.
  void Append(const Values& other);

  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }
  size_t Size() const { return entries_.size(); }

  // application/x-www-form-urlencoded text of the entries, in order.
  std::string Encode() const;

 private:
  std::vector<Entry> entries_;
};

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

// Parses "a=1&b=2". A pair with a malformed escape or a ';' is skipped, as the usual form
// decoders do; ok, when given, turns false if any pair was skipped.
Values ParseQuery(std::string_view query, bool* ok = nullptr);

// Percent-decoding. plus_as_space turns '+' into ' ' (query and form values). Fails on a
// malformed escape.
std::optional<std::string> Unescape(std::string_view text, bool plus_as_space);
// Escapes for a query value (space as '+').
std::string QueryEscape(std::string_view text);
// Escapes a path, leaving '/' and the characters a path may carry as they are.
std::string PathEscape(std::string_view path);

// ASCII letter case, as header names and schemes need.
using encoding::EqualFold;
using encoding::ToLower;

}  // namespace kelpo::platform::http
