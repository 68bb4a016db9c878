// Addresses, query strings and form bodies for outgoing requests.
//
// ParseURL follows the usual generic-URI rules leniently (as browsers' and most HTTP stacks'
// parsers do): it fails only on control characters, a missing scheme before ':', a colon in
// the first segment of a relative path, a bad port, a bad host character or a malformed
// percent escape. Its error texts read `parse "<address>": <reason>`, the address shown
// without its query or fragment, since those may carry tokens.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Percent-encodes for a query or form value: letters, digits and "-_.~" stay, a blank becomes
// '+', every other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view text);
// Percent-encodes one path segment: like QueryEscape but a blank is %20, and the segments "."
// and ".." are escaped too, so that a segment can never change the path it stands in.
std::string PathSegmentEscape(std::string_view segment);
// Decodes %XX escapes and '+' as a blank; fails on a malformed escape.
Result<std::string> QueryUnescape(std::string_view text);

// Form and query values: key/value pairs, several values per key allowed.
class Values {
 public:
  using Entry = std::pair<std::string, std::string>;

  void Add(std::string key, std::string value);
  // Replaces every value of key by one value.
  void Set(std::string key, std::string value);
  void Del(std::string_view key);
  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

  // "a=1&b=2" form encoding, sorted by key in byte order (values of one key keep their order).
  std::string Encode() const;

 private:
  std::vector<Entry> entries_;
};

// Parses "a=1&b=2+3". Every well-formed pair is kept; the first problem (a malformed escape, a
// ';' separator) is returned as the error after the whole text was read.
Result<Values> ParseQuery(std::string_view query);

// The text in double quotes with '"' and '\' escaped, control characters as \a \b \f \n \r \t
// \v or \xNN, invalid UTF-8 bytes as \xNN and other non-printable characters as \uNNNN or
// \UNNNNNNNN; printable characters, also beyond ASCII, stay as they are.
std::string Quote(std::string_view text);

}  // namespace kelpo::platform::httpclient
