/*
 * Checks, decodes, writes and counts UTF-8 without keeping state. ValidUTF8 judges a sequence from
 * the ranges of its first two bytes and never computes the character, while DecodeRune computes
 * the value first and then applies its rule to it. UTF8Length and UTF8Prefix do not validate: they
 * count the bytes that are not continuation bytes.
 */
#include "platform/encoding/utf8.h"

namespace kelpo::platform::encoding {

namespace {
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

bool ValidUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    // The leads 0xC0 and 0xC1 are left out because they could only spell values below 0x80, which
    // fit in one byte.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // The length test must come first, as it guards the read of p[i + 1].
    if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (!continuation(p[i + k])) return false;
    }
    i += len;
  }
  return true;
}

Rune DecodeRune(std::string_view text, std::size_t i, RuneRule rule) {
  // A size of 1 lets a caller step over the bad byte and try again at the next one.
  constexpr Rune kBad{kReplacementChar, 1, false};
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  // min is the smallest value that needs this length: 0xC0 0xAF gives r = 0x2F, below 0x80, so
  // Strict refuses it.
  char32_t r, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (i + len > text.size()) return kBad;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (!continuation(b)) return kBad;
    // For 0xC3 0xA9, r starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    r = (r << 6) | (b & 0x3F);
  }
  if (rule == RuneRule::Strict && (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) {
    return kBad;
  }
  return {r, len, true};
}

// U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::size_t UTF8Length(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if (!continuation(static_cast<unsigned char>(c))) ++count;
  }
  return count;
}

std::string_view UTF8Prefix(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continuation(static_cast<unsigned char>(text[i]))) continue;
    // The cut falls on the first byte of the character that is one too many, so the one before
    // keeps all its bytes.
    if (count == max_chars) return text.substr(0, i);
    ++count;
  }
  return text;
}

}  // namespace kelpo::platform::encoding
