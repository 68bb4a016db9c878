// Addresses of outgoing requests (their query strings and form bodies are net::Values, their
// escapes in encoding/percent.h).
//
// ParseURL follows the usual generic-URI rules (net::ScanURL) leniently, as browsers' and most
// HTTP stacks' parsers do: it fails only on control characters, a missing scheme before ':', a
// colon in the first segment of a relative path, a bad port, a bad host character or a malformed
// percent escape. Its error texts read `parse "<address>": <reason>`, the address shown
// without its query or fragment, since those may carry tokens.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace kelpo::platform::httpclient {

struct URL {
  std::string Scheme;       // lower-cased ("https")
  std::string Opaque;       // the rest of "mailto:x" style addresses
  std::string User;         // user information before '@', as written
  bool HasUser = false;     // an '@' was present (User may be empty)
  std::string Host;         // host, with ":port" when the address has one ("[::1]:80")
  std::string Path;         // decoded path
  std::string RawPath;      // path as written
  std::string RawQuery;     // query after '?', as written
  bool ForceQuery = false;  // a '?' with an empty query
  std::string Fragment;     // fragment after '#', as written

  // Host without the port (and without the brackets of an IPv6 literal).
  std::string Hostname() const;
  // The port digits, "" when none.
  std::string Port() const;
  // The address in text form: scheme "://" user "@" host path "?" query "#" fragment.
  std::string String() const;
};

Result<URL> ParseURL(std::string_view raw);

}  // namespace kelpo::platform::httpclient
