#include "platform/httpclient/url.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/encoding/percent.h"
#include "platform/encoding/quote.h"
#include "platform/encoding/text.h"

namespace kelpo::platform::httpclient {
namespace {

using encoding::Quote;

// Checks text's escapes; on a malformed one sets bad to the offending text.
bool Unescape(std::string_view s, std::string& out, std::string& bad) {
  auto decoded = encoding::PercentDecode(s, encoding::Plus::Literal);
  if (!decoded) {
    bad = std::string(s.substr(decoded.error(), 3));
    return false;
  }
  out = std::move(*decoded);
  return true;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// The address for error texts: no query or fragment, since they may carry tokens.
std::string ForError(std::string_view raw) {
  auto cut = raw.find_first_of("?#");
  return std::string(cut == std::string_view::npos ? raw : raw.substr(0, cut));
}

std::unexpected<Error> ParseError(std::string_view raw, const std::string& reason) {
  return Fail("parse " + Quote(ForError(raw)) + ": " + reason);
}

bool ValidPort(std::string_view port) {  // ":" followed by digits, or empty
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), IsDigit);
}

bool ValidHostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '%':
      return true;
    default:
      return false;
  }
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsUnreserved(c) || static_cast<unsigned char>(c) >= 0x80) continue;
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  auto close = h.rfind(']');
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
    return "";
  }
  return std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || HasUser) {
      if (!Host.empty() || !RawPath.empty() || HasUser) out += "//";
      if (HasUser) out += User + "@";
      out += Host;
    }
    if (!RawPath.empty() && RawPath[0] != '/' && !Host.empty()) out += '/';
    out += RawPath;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseError(raw, "net/url: invalid control character in URL");
    }
  }
  URL u;
  std::string_view rest = raw;
  std::string scratch, bad;

  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!Unescape(u.Fragment, scratch, bad)) {
      return ParseError(raw, "invalid URL escape " + Quote(bad));
    }
  }

  // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(raw, "missing protocol scheme");
      u.Scheme = encoding::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return ParseError(raw, "first path segment in URL cannot contain colon");
    }
  }

  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    std::string_view host = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      if (!ValidUserinfo(user)) return ParseError(raw, "net/url: invalid userinfo");
      u.User = std::string(user);
      u.HasUser = true;
      host = authority.substr(at + 1);
    }
    if (host.starts_with('[')) {
      auto close = host.find(']');
      if (close == std::string_view::npos) return ParseError(raw, "missing ']' in host");
      std::string_view port = host.substr(close + 1);
      if (!ValidPort(port)) {
        return ParseError(raw, "invalid port " + Quote(port) + " after host");
      }
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      std::string_view port = host.substr(colon);
      if (!ValidPort(port)) {
        return ParseError(raw, "invalid port " + Quote(port) + " after host");
      }
    }
    for (char c : host) {
      if (!ValidHostChar(c)) {
        return ParseError(raw, "invalid character " + Quote(std::string(1, c)) + " in host name");
      }
    }
    if (!Unescape(host, scratch, bad)) {
      return ParseError(raw, "invalid URL escape " + Quote(bad));
    }
    u.Host = std::string(host);
  }

  u.RawPath = std::string(rest);
  if (!Unescape(rest, u.Path, bad)) {
    return ParseError(raw, "invalid URL escape " + Quote(bad));
  }
  return u;
}

}  // namespace kelpo::platform::httpclient
