#include "store/address.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/encoding/text.h"

namespace kelpo::store {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
using platform::encoding::HexValue;

bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Characters a path may carry unescaped.
bool pathKeepsUnescaped(char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Whether a raw path is a valid escaped form (then it is kept as written).
bool validEncodedPath(std::string_view s) {
  for (char c : s) {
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
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (!pathKeepsUnescaped(c)) return false;
    }
  }
  return true;
}

std::string escapePath(std::string_view s) {
  using platform::encoding::kHexUpper;
  std::string out;
  for (unsigned char c : s) {
    if (pathKeepsUnescaped(static_cast<char>(c))) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
    }
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isUnreserved(c)) continue;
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
      case '%':
      case '@':
      case ':':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Error parseError(std::string_view raw, const std::string& reason) {
  return Error("parse " + Quote(raw) + ": " + reason);
}

}  // namespace

std::string Quote(std::string_view text) {
  const char* digits = platform::encoding::kHexLower;
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence: kept when valid and printable, otherwise each bad byte as \xNN.
    std::size_t len = (c >= 0xf0 && c < 0xf5)   ? 4
                      : (c >= 0xe0) && c < 0xf0 ? 3
                      : (c >= 0xc2 && c < 0xe0) ? 2
                                                : 0;
    bool ok = len != 0 && i + len <= n;
    uint32_t cp = 0;
    if (ok) {
      cp = c & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
      for (std::size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xc0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (s[i + k] & 0x3f);
      }
      if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
                 (cp >= 0xd800 && cp <= 0xdfff))) {
        ok = false;
      }
    }
    if (!ok) {
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
      ++i;
      continue;
    }
    if (cp < 0xa0) {  // C1 control characters
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

Result<Address> ParseAddress(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f)
      return Fail(parseError(raw, "net/url: invalid control character in URL"));
  }
  Address a;
  std::string_view rest = raw;

  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    a.Fragment = std::string(rest.substr(hash + 1));
    if (auto frag = unescape(a.Fragment); !frag)
      return Fail(parseError(raw, frag.error().Message()));
    rest = rest.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(parseError(raw, "missing protocol scheme"));
      a.Scheme = platform::encoding::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    a.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    a.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!a.Scheme.empty()) {
      a.Opaque = std::string(rest);
      return a;
    }
    auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Fail(parseError(raw, "first path segment in URL cannot contain colon"));
    }
  }

  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      if (!validUserinfo(user)) return Fail(parseError(raw, "net/url: invalid userinfo"));
      if (auto u = unescape(user); !u) return Fail(parseError(raw, u.error().Message()));
      a.User = std::string(user);
      host = authority.substr(at + 1);
    }
    std::string_view port;
    if (host.starts_with("[")) {
      auto close = host.rfind(']');
      if (close == std::string_view::npos) return Fail(parseError(raw, "missing ']' in host"));
      port = host.substr(close + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon);
    }
    if (!validOptionalPort(port)) {
      return Fail(parseError(raw, "invalid port " + Quote(port) + " after host"));
    }
    if (auto h = unescape(host); !h) return Fail(parseError(raw, h.error().Message()));
    a.Host = std::string(host);
  }

  auto path = unescape(rest);
  if (!path) return Fail(parseError(raw, path.error().Message()));
  a.Path = *path;
  a.RawPath = std::string(rest);
  return a;
}

std::string Address::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!Host.empty() || !Path.empty() || User) out += "//";
      if (User) out += *User + "@";
      out += Host;
    }
    std::string path = validEncodedPath(RawPath) && unescape(RawPath).value_or("") == Path
                           ? RawPath
                           : escapePath(Path);
    if (!path.empty() && path[0] != '/' && !Host.empty()) out.push_back('/');
    if (out.empty()) {
      // A first segment with a colon would read as a scheme.
      if (path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

}  // namespace kelpo::store
