/*
 * Writes text as a double-quoted literal with backslash escapes. Quote decodes one UTF-8 character
 * at a time: malformed bytes and ASCII are settled first, and only what remains depends on the
 * rule.
 */
#include "platform/encoding/quote.h"

#include <cstdint>

#include "platform/encoding/text.h"
#include "platform/encoding/utf8.h"

namespace kelpo::platform::encoding {
namespace {

// Asked only about characters from 0x80 up; it would return true for ASCII controls, which Quote
// handles itself.
bool printable(char32_t r) {
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x061C || r == 0x180E || r == 0x3000 || r == 0xFEFF) {
    return false;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  return true;
}

// Writes exactly the given number of digits, highest first, with leading zeros: value 7 with 2
// digits gives 07.
void appendHex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHexLower[(value >> shift) & 15];
}

}  // namespace

std::string Quote(std::string_view text, QuoteRule rule) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const Rune rune = DecodeRune(text, i);
    const char32_t r = rune.value;
    if (!rune.valid) {
      // Takes the raw byte from text, not the decoded value, and moves on by one byte, so each
      // malformed byte stays visible as its own escape.
      appendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    if (r < 0x80) {
      switch (const char c = static_cast<char>(r)) {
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
          if (r < 0x20 || r == 0x7F) {
            appendHex(out, "\\x", r, 2);
          } else {
            out += c;
          }
      }
    } else if (rule == QuoteRule::Unprintable ? printable(r) : r >= 0xA0) {
      out.append(text.substr(i, rune.size));
    } else if (r < 0x10000) {
      appendHex(out, "\\u", r, 4);
    } else {
      appendHex(out, "\\U", r, 8);
    }
    i += rune.size;
  }
  out += '"';
  return out;
}

}  // namespace kelpo::platform::encoding
