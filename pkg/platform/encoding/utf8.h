// UTF-8 text as the databases and the JSON writer take it: well-formed (no overlong forms, no
// surrogates, nothing above U+10FFFF), counted and cut by characters (code points), which is
// how PostgreSQL measures a VARCHAR(n) column.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelpo::platform::encoding {

bool ValidUTF8(std::string_view text);

// The number of characters of well-formed text (of other bytes: those that do not continue a
// sequence).
std::size_t UTF8Length(std::string_view text);

// The longest start of text that holds at most max_chars characters, never ending inside a
// character's bytes.
std::string_view UTF8Prefix(std::string_view text, std::size_t max_chars);

inline constexpr char32_t kReplacementChar = 0xFFFD;

// How DecodeRune judges a sequence. Both need a lead byte of a one- to four-byte form followed
// by that many continuation bytes within the text.
enum class RuneRule {
  Strict,   // and refuse overlong forms, surrogates and values above U+10FFFF
  Lenient,  // and take the value those bytes spell, whatever it is
};

struct Rune {
  char32_t value;    // kReplacementChar when not valid
  std::size_t size;  // bytes used: 1 when not valid
  bool valid;
};

// The character whose bytes start at text[i] (i < text.size()).
Rune DecodeRune(std::string_view text, std::size_t i, RuneRule rule = RuneRule::Strict);

// The bytes of code point r (up to U+10FFFF; a surrogate is written as its three bytes).
void AppendRune(std::string& out, char32_t r);

}  // namespace kelpo::platform::encoding
