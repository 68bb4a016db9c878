// The scanning steps every URL parser here shares: control characters, the fragment, the
// scheme, the query, an opaque rest, the authority (user information, host, port) and the
// path, each checked for malformed escapes. Parsers differ in a few rules (URLRules) and make
// their own record of the parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/encoding/percent.h"
#include "platform/encoding/quote.h"
#include "platform/error/error.h"

namespace kelpo::platform::net {

// What user information may hold: kUnreserved, the sub-delimiters, ':', '@' and '%'.
inline constexpr encoding::ByteSet kUserinfoBytes =
    encoding::kUnreserved | encoding::ByteSet("!$&'()*+,;=:@%");
// Every byte beyond ASCII.
inline constexpr encoding::ByteSet kNonASCII = encoding::ByteSet::Range(0x80, 0xFF);

// Where one parser's rules part from another's; the defaults are the plainest.
struct URLRules {
  // Without a scheme, "///x" is a path rather than an empty authority and the path "/x".
  bool triple_slash_is_path = false;
  // The bytes user information may hold; others fail with "net/url: invalid userinfo".
  encoding::ByteSet userinfo_bytes = kUserinfoBytes;
  // User information's escapes are checked too.
  bool check_userinfo_escapes = false;
  // An IPv6 literal ("[::1]") ends at the host's last ']' rather than its first.
  bool literal_ends_at_last_bracket = false;
  // The bytes a host may hold (`invalid character "x" in host name`); any when absent.
  std::optional<encoding::ByteSet> host_bytes = std::nullopt;
  // Error texts show the address without its query and fragment, since they may carry tokens.
  bool hide_query_in_errors = false;
  // How error texts quote the address and the pieces they name.
  encoding::QuoteRule quote = encoding::QuoteRule::Unprintable;
};

// A URL cut into its parts, as written except for path.
struct URLParts {
  std::string_view scheme;               // as written ("HTTP"), "" when none
  std::string_view opaque;               // what follows "scheme:" when it does not start with '/'
  std::optional<std::string_view> user;  // user information before '@', when there is an '@'
  std::string_view host;                 // host and port ("[::1]:80"), "" without an authority
  std::string_view raw_path;
  std::string path;  // raw_path with its escapes decoded ('+' stays '+')
  std::string_view query;
  bool force_query = false;  // a '?' with nothing after it
  std::string_view fragment;
};

// Cuts raw into its parts (views into raw). Errors read `parse "<address>": <reason>`, the
// address with its password, if any, written as "xxxxx".
Result<URLParts> ScanURL(std::string_view raw, const URLRules& rules);

}  // namespace kelpo::platform::net
