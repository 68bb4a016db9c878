#include "platform/httpclient/url.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/encoding/text.h"
#include "platform/encoding/utf8.h"

namespace kelpo::platform::httpclient {
namespace {

using encoding::HexValue;
using encoding::kHexLower;
using encoding::kHexUpper;

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Decodes %XX escapes; on a malformed one sets bad to the offending text.
bool Unescape(std::string_view s, bool plus_as_space, std::string& out, std::string& bad) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) {
        bad = std::string(s.substr(i, 3));
        return false;
      }
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        bad = std::string(s.substr(i, 3));
        return false;
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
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

std::string Escape(std::string_view s, bool space_as_plus) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsUnreserved(c)) {
      out += c;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHexUpper[b >> 4];
      out += kHexUpper[b & 15];
    }
  }
  return out;
}

// Characters beyond ASCII that are not printable: controls, format characters, separators
// other than the ASCII blank, private use and non-characters.
bool PrintableRune(uint32_t r) {
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x061C || r == 0x180E || r == 0x3000 || r == 0xFEFF) {
    return false;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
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
    if (!Unescape(u.Fragment, false, scratch, bad)) {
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
    if (!Unescape(host, false, scratch, bad)) {
      return ParseError(raw, "invalid URL escape " + Quote(bad));
    }
    u.Host = std::string(host);
  }

  u.RawPath = std::string(rest);
  if (!Unescape(rest, false, u.Path, bad)) {
    return ParseError(raw, "invalid URL escape " + Quote(bad));
  }
  return u;
}

std::string QueryEscape(std::string_view text) { return Escape(text, true); }

std::string PathSegmentEscape(std::string_view segment) {
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return Escape(segment, false);
}

Result<std::string> QueryUnescape(std::string_view text) {
  std::string out, bad;
  if (!Unescape(text, true, out, bad)) return Fail("invalid URL escape " + Quote(bad));
  return out;
}

void Values::Add(std::string key, std::string value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

void Values::Set(std::string key, std::string value) {
  Del(key);
  entries_.emplace_back(std::move(key), std::move(value));
}

void Values::Del(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
}

std::string Values::Get(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.first == key) return e.second;
  }
  return "";
}

bool Values::Has(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.first == key; });
}

std::string Values::Encode() const {
  std::vector<const Entry*> sorted;
  sorted.reserve(entries_.size());
  for (const auto& e : entries_) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Entry* a, const Entry* b) { return a->first < b->first; });
  std::string out;
  for (const Entry* e : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(e->first) + "=" + QueryEscape(e->second);
  }
  return out;
}

Result<Values> ParseQuery(std::string_view query) {
  Values values;
  std::optional<Error> first;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      if (!first) first = key.error();
      continue;
    }
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = QueryUnescape(pair.substr(eq + 1));
      if (!v) {
        if (!first) first = v.error();
        continue;
      }
      value = std::move(*v);
    }
    values.Add(std::move(*key), std::move(value));
  }
  if (first) return Fail(*first);
  return values;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const encoding::Rune rune = encoding::DecodeRune(s, i);
    const uint32_t r = rune.value;
    const size_t len = rune.size;
    if (!rune.valid) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHexLower[b >> 4];
      out += kHexLower[b & 15];
      ++i;
      continue;
    }
    if (r < 0x80) {
      char c = char(r);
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
          if (r < 0x20 || r == 0x7f) {
            out += "\\x";
            out += kHexLower[r >> 4];
            out += kHexLower[r & 15];
          } else {
            out += c;
          }
      }
    } else if (PrintableRune(r)) {
      out.append(s.substr(i, len));
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHexLower[(r >> shift) & 15];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHexLower[(r >> shift) & 15];
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace kelpo::platform::httpclient
