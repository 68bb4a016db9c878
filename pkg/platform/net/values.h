// Query strings and form bodies: ordered multi-valued maps and their
// application/x-www-form-urlencoded text, as the HTTP server reads them and the HTTP client
// writes and reads them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace kelpo::platform::net {

// The order Values::Encode writes its entries in.
enum class KeyOrder {
  AsAdded,  // as they were added (what the server's tests and fakes expect back)
  Sorted,   // by key in byte order, the values of one key in the order added (the client's)
};

// Key/value pairs in the order they were added; one key may carry several values. Keys compare
// exactly.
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
  // Replaces every value of key by one value, added at the end.
  void Set(std::string key, std::string value);
  void Del(std::string_view key);
  // Appends every entry of other after this map's entries.
  void Append(const Values& other);

  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }
  std::size_t Size() const { return entries_.size(); }

  // "a=1&b=x+y": keys and values QueryEscape'd, joined by '&'.
  std::string Encode(KeyOrder order) const;

 private:
  std::vector<Entry> entries_;
};

// Parses "a=1&b=2+3" ('+' is a blank). A pair with a malformed escape or a ';' is left out, as
// the usual form decoders do; ok, when given, turns false if any pair was.
Values ParseQuery(std::string_view query, bool* ok = nullptr);

// As ParseQuery, but a pair left out fails the whole text: the error is the first problem
// (`invalid semicolon separator in query`, `invalid URL escape "%zz"`), found after the whole
// text was read.
Result<Values> ParseQueryStrict(std::string_view query);

}  // namespace kelpo::platform::net
