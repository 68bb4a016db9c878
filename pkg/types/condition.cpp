// The filters of the build configuration and the text form of a matrix cell.
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding/utf8.h"
#include "types/types.h"

namespace kelpo::types {

namespace {

// Decodes one UTF-8 character at the front of s. Globs read leniently (an overlong form or a
// surrogate is a character like any other); an invalid byte counts as one character and is
// reported through `valid`.
char32_t DecodeRune(std::string_view s, size_t& n, bool* valid = nullptr) {
  const auto rune = platform::encoding::DecodeRune(s, 0, platform::encoding::RuneRule::Lenient);
  n = rune.size;
  if (valid) *valid = rune.valid;
  return rune.value;
}

// Path-glob matching: '*' any run of non-'/' characters, '?' one non-'/' character,
// '[...]' a class (ranges, leading '^' negates), '\' escapes. `bad` reports a malformed pattern.
struct Glob {
  bool bad = false;

  // Splits off the leading stars and the chunk up to the next unbracketed star.
  static void ScanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
    star = false;
    while (!pattern.empty() && pattern[0] == '*') {
      pattern.remove_prefix(1);
      star = true;
    }
    bool inrange = false;
    size_t i = 0;
    for (; i < pattern.size(); ++i) {
      char c = pattern[i];
      if (c == '\\') {
        if (i + 1 < pattern.size()) ++i;
      } else if (c == '[') {
        inrange = true;
      } else if (c == ']') {
        inrange = false;
      } else if (c == '*' && !inrange) {
        break;
      }
    }
    chunk = pattern.substr(0, i);
    pattern.remove_prefix(i);
  }

  // One character of a class, possibly escaped.
  bool GetEsc(std::string_view& chunk, char32_t& r) {
    if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Bad();
    if (chunk[0] == '\\') {
      chunk.remove_prefix(1);
      if (chunk.empty()) return Bad();
    }
    size_t n;
    bool valid;
    r = DecodeRune(chunk, n, &valid);
    if (!valid) return Bad();
    chunk.remove_prefix(n);
    if (chunk.empty()) return Bad();
    return true;
  }

  bool Bad() {
    bad = true;
    return false;
  }

  // Matches chunk against the front of s; on success `rest` is what remains of s.
  // The whole chunk is always read, so a malformed one is reported even after a mismatch.
  bool MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
    bool failed = false;
    while (!chunk.empty()) {
      if (!failed && s.empty()) failed = true;
      switch (chunk[0]) {
        case '[': {
          char32_t r = 0;
          if (!failed) {
            size_t n;
            r = DecodeRune(s, n);
            s.remove_prefix(n);
          }
          chunk.remove_prefix(1);
          bool negated = false;
          if (!chunk.empty() && chunk[0] == '^') {
            negated = true;
            chunk.remove_prefix(1);
          }
          bool match = false;
          int nrange = 0;
          for (;;) {
            if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
              chunk.remove_prefix(1);
              break;
            }
            char32_t lo, hi;
            if (!GetEsc(chunk, lo)) return false;
            hi = lo;
            if (chunk[0] == '-') {
              chunk.remove_prefix(1);
              if (!GetEsc(chunk, hi)) return false;
            }
            if (lo <= r && r <= hi) match = true;
            ++nrange;
          }
          if (match == negated) failed = true;
          break;
        }
        case '?':
          if (!failed) {
            if (s[0] == '/') failed = true;
            size_t n;
            DecodeRune(s, n);
            s.remove_prefix(n);
          }
          chunk.remove_prefix(1);
          break;
        case '\\':
          chunk.remove_prefix(1);
          if (chunk.empty()) return Bad();
          [[fallthrough]];
        default:
          if (!failed) {
            if (chunk[0] != s[0]) failed = true;
            s.remove_prefix(1);
          }
          chunk.remove_prefix(1);
          break;
      }
    }
    if (failed) return false;
    rest = s;
    return true;
  }

  bool Valid(std::string_view pattern) {
    while (!pattern.empty()) {
      bool star;
      std::string_view chunk, rest;
      ScanChunk(pattern, star, chunk);
      MatchChunk(chunk, "", rest);
      if (bad) return false;
    }
    return true;
  }

  bool Match(std::string_view pattern, std::string_view name) {
    while (!pattern.empty()) {
      bool star;
      std::string_view chunk, t;
      ScanChunk(pattern, star, chunk);
      if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
      // A last chunk must consume the whole name; otherwise a star may still skip ahead.
      bool ok = MatchChunk(chunk, name, t);
      if (bad) return false;
      if (ok && (t.empty() || !pattern.empty())) {
        name = t;
        continue;
      }
      bool advanced = false;
      if (star) {
        for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
          ok = MatchChunk(chunk, name.substr(i + 1), t);
          if (bad) return false;
          if (ok) {
            if (pattern.empty() && !t.empty()) continue;
            name = t;
            advanced = true;
            break;
          }
        }
      }
      if (!advanced) return false;
    }
    return name.empty();
  }
};

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

bool Condition::MatchBranch(const std::string& branch) const {
  if (Branch.empty()) return true;
  std::string_view name = branch;
  if (name.starts_with("refs/heads/")) name.remove_prefix(11);
  Glob glob;
  // A malformed pattern matches nothing, whatever the branch.
  if (!glob.Valid(Branch)) return false;
  return glob.Match(Branch, name);
}

bool Condition::MatchOwner(const std::string& owner) const {
  if (Owner.empty()) return true;
  auto parts = Split(owner, '/');
  std::string_view got = owner;
  if (parts.size() == 2) {
    got = parts[0];
  } else if (parts.size() == 3) {
    got = parts[1];
  }
  return got == Owner;
}

bool Condition::MatchMatrix(const StringMap& axis) const {
  for (const auto& [name, want] : Matrix) {
    auto it = axis.find(name);
    std::string_view got = it == axis.end() ? std::string_view() : std::string_view(it->second);
    if (got != want) return false;
  }
  return true;
}

std::string AxisString(const Axis& axis) {
  std::string out;
  for (const auto& [name, value] : axis) {
    if (!out.empty()) out += ' ';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

}  // namespace kelpo::types
