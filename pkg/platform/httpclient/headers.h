// An ordered list of HTTP header fields with case-insensitive lookup by name. Order and the
// spelling of names are kept as given, so what goes on the wire is what the caller built.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/encoding/text.h"

namespace kelpo::platform::httpclient {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field; earlier fields of the same name stay.
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one field (added at the end when there was none).
  void Set(std::string name, std::string value);
  // Removes every field of that name.
  void Del(std::string_view name);

  // The first value of that name, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Field>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive comparison, as header names and media types need.
using encoding::EqualFold;

}  // namespace kelpo::platform::httpclient
