// Header fields of an HTTP message, as the server reads them from requests and writes them on
// answers and the client builds requests and reads answers.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelpo::platform::net {

// Header fields in order. Names compare without regard to ASCII letter case and keep the
// spelling they were given, so what goes on the wire is what the caller built.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> fields) : entries_(fields) {}

  // The first value of that name, or "" when there is none.
  std::string Get(std::string_view name) const;
  // The first value of that name, or nothing (tells "absent" from "empty").
  std::optional<std::string> Lookup(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Appends a field; earlier fields of the same name stay.
  void Add(std::string name, std::string value);
  // The first field of that name takes this spelling and value where it stands and the later
  // ones go; a new field is appended when there was none. (To move a field to the end, Del it
  // and Add it.)
  void Set(std::string name, std::string value);
  // Removes every field of that name.
  void Del(std::string_view name);

  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }
  void Clear() { entries_.clear(); }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace kelpo::platform::net
