// Reading GitHub's JSON answers and hook payloads: parsing with bounded nesting, and typed
// member lookups in which an absent member (or an absent object) reads as the empty value and
// null leaves the empty value, while a member of another JSON type is a decoding error. The
// first such error is kept and reported once the caller has read everything, as a decoder
// that fills a whole record would.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace kelpo::remote::builtin::github {

using Json = nlohmann::ordered_json;  // keeps the order of members on the wire

// Nesting deeper than this fails to parse (so hostile documents cannot exhaust the stack).
inline constexpr int kMaxJsonDepth = 10000;

// Parses a whole document; errors read "invalid character ...", "unexpected end of JSON
// input" or "exceeded max depth".
Result<Json> ParseJson(std::string_view text);

class Reader {
 public:
  // Members are matched by name, an exact match preferred, otherwise ignoring letter case.
  // path names the member in error texts ("repository.owner").
  const Json* Object(const Json* obj, std::string_view key, std::string_view path);
  const Json* Array(const Json* obj, std::string_view key, std::string_view path);
  std::string String(const Json* obj, std::string_view key, std::string_view path);
  bool Bool(const Json* obj, std::string_view key, std::string_view path);
  int64_t Int(const Json* obj, std::string_view key, std::string_view path);

  // The top level must be an object (or null, which reads as empty).
  const Json* Root(const Json& doc, std::string_view what);

  const std::optional<Error>& Err() const { return err_; }

 private:
  const Json* member(const Json* obj, std::string_view key) const;
  void typeError(const Json& v, std::string_view path, std::string_view want);
  std::optional<Error> err_;
};

}  // namespace kelpo::remote::builtin::github
