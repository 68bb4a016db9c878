/*
 * Cuts a URL by narrowing one view, rest, step by step: the fragment comes off the end, the scheme
 * off the front, the query off the end, then the authority, and what remains is the path. The
 * order matters, since each step relies on the earlier delimiters being gone. Failures go through
 * fail(), which masks a password before quoting the address. Apart from the decoded path, the
 * parts are views, so the caller's text must outlive them.
 */
#include "platform/net/url.h"

#include <algorithm>

namespace kelpo::platform::net {
namespace {

using encoding::Quote;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ":" and digits, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  // A lone ":" passes, since the loop then has no digits to check.
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// text with the password of its user information (after "//", up to the last '@' of the
// authority, past the first ':') written as "xxxxx": error texts end up in logs.
std::string withoutPassword(std::string_view text) {
  const std::size_t start = text.find("//");
  if (start == std::string_view::npos) return std::string(text);
  const std::size_t from = start + 2;
  const std::size_t end = std::min(text.find_first_of("/?#", from), text.size());
  const std::size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(text);
  const std::size_t colon = text.substr(0, at).find(':', from);
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "xxxxx" + std::string(text.substr(at));
}

class Scanner {
 public:
  Scanner(std::string_view raw, const URLRules& rules) : raw_(raw), rules_(rules) {}

  Result<URLParts> Scan() {
    for (char c : raw_) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
      // as control characters.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        return fail("net/url: invalid control character in URL");
      }
    }
    URLParts p;
    std::string_view rest = raw_;

    // The fragment goes first, so a '?' or ':' inside it is not taken for a delimiter.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
      p.fragment = rest.substr(hash + 1);
      rest = rest.substr(0, hash);
      if (auto bad = badEscape(p.fragment)) return fail(*bad);
    }

    // The scheme: a letter, then letters, digits, '+', '-' or '.', up to the first ':'.
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // Any other character ends the search without a scheme: "a/b:c" stops at '/' and "1a:b" at
      // its leading digit, both leaving rest whole.
      const char c = rest[i];
      if (isAlpha(c)) continue;
      if (isDigit(c) || c == '+' || c == '-' || c == '.') {
        if (i == 0) break;
        continue;
      }
      if (c == ':') {
        if (i == 0) return fail("missing protocol scheme");
        p.scheme = rest.substr(0, i);
        rest = rest.substr(i + 1);
      }
      break;
    }

    if (auto q = rest.find('?'); q != std::string_view::npos) {
      p.query = rest.substr(q + 1);
      p.force_query = p.query.empty();
      rest = rest.substr(0, q);
    }

    if (!rest.starts_with('/')) {
      if (!p.scheme.empty()) {
        p.opaque = rest;
        return p;
      }
      // Reached without a scheme, as with "1a:b" or "a_b:c". A colon after the first '/' is fine,
      // so "1a/b:c" passes.
      if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        return fail("first path segment in URL cannot contain colon");
      }
    }

    const bool authority = rest.starts_with("//") && !(rules_.triple_slash_is_path &&
                                                       p.scheme.empty() && rest.starts_with("///"));
    if (authority) {
      rest = rest.substr(2);
      const std::size_t slash = rest.find('/');
      if (auto st = scanAuthority(rest.substr(0, slash), p); !st)
        return std::unexpected(st.error());
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }

    p.raw_path = rest;
    auto path = encoding::PercentDecode(rest, encoding::Plus::Literal);
    if (!path) return fail(escapeReason(rest, path.error()));
    p.path = std::move(*path);
    return p;
  }

 private:
  Status scanAuthority(std::string_view authority, URLParts& p) {
    std::string_view host = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view user = authority.substr(0, at);
      if (!rules_.userinfo_bytes.HasAll(user)) return fail("net/url: invalid userinfo");
      if (rules_.check_userinfo_escapes) {
        if (auto bad = badEscape(user)) return fail(*bad);
      }
      p.user = user;
      host = authority.substr(at + 1);
    }
    std::string_view port;
    if (host.starts_with('[')) {
      // Colons inside the brackets are not port separators: "[::1]:80" leaves ":80" as the port.
      // Anything else after the bracket, as in "[::1]x", fails the port check.
      const auto close = rules_.literal_ends_at_last_bracket ? host.rfind(']') : host.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      port = host.substr(close + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon);
    }
    if (!validOptionalPort(port)) {
      return fail("invalid port " + Quote(port, rules_.quote) + " after host");
    }
    // host still includes the port and any brackets, so host_bytes must allow ':', '[' and ']' for
    // those forms to pass.
    if (rules_.host_bytes) {
      for (char c : host) {
        if (!rules_.host_bytes->Has(c)) {
          return fail("invalid character " + Quote(std::string_view(&c, 1), rules_.quote) +
                      " in host name");
        }
      }
    }
    if (auto bad = badEscape(host)) return fail(*bad);
    p.host = host;
    return {};
  }

  // Shows the '%' and up to two characters after it; substr gives fewer at the end of the text.
  std::string escapeReason(std::string_view text, std::size_t at) const {
    return "invalid URL escape " + Quote(text.substr(at, 3), rules_.quote);
  }

  std::optional<std::string> badEscape(std::string_view text) const {
    const std::size_t at = encoding::FindBadEscape(text);
    if (at == std::string_view::npos) return std::nullopt;
    return escapeReason(text, at);
  }

  std::unexpected<Error> fail(const std::string& reason) const {
    std::string_view shown = raw_;
    // With neither '?' nor '#', find_first_of gives npos and the whole address stays.
    if (rules_.hide_query_in_errors) shown = shown.substr(0, shown.find_first_of("?#"));
    return Fail("parse " + Quote(withoutPassword(shown), rules_.quote) + ": " + reason);
  }

  std::string_view raw_;
  const URLRules& rules_;
};

}  // namespace

Result<URLParts> ScanURL(std::string_view raw, const URLRules& rules) {
  return Scanner(raw, rules).Scan();
}

}  // namespace kelpo::platform::net
