// Data-source addresses: a URL parser and writer with the usual rules (scheme lower-cased,
// optional user information and host, a percent-decoded path, raw query and fragment), enough
// to pick a driver by scheme and to hand an engine its data source.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace kelpo::store {

struct Address {
  std::string Scheme;               // lower-cased
  std::string Opaque;               // what follows "scheme:" when it does not begin with "/"
  std::optional<std::string> User;  // user information as written (without the "@")
  std::string Host;                 // host and port as written
  std::string Path;                 // percent-decoded
  std::string RawPath;              // the path as written
  std::string RawQuery;
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string Fragment;     // as written

  // The URL written out again: scheme and ":"; "//", user information and "@", and the host
  // when there is a scheme, a host or user information; the path, escaped; "?" and the query;
  // "#" and the fragment.
  std::string String() const;
};

// Parses an address (the steps are net::ScanURL's); errors read
// `parse "<address>": <reason>`.
Result<Address> ParseAddress(std::string_view raw);

}  // namespace kelpo::store
