// UTF-8 text as the databases and the JSON writer take it: well-formed (no overlong forms, no
// surrogates, nothing above U+10FFFF), counted and cut by characters (code points), which is
// how PostgreSQL measures a VARCHAR(n) column.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelpo::platform::encoding {

bool ValidUTF8(std::string_view text);

// The number of characters of well-formed text (of other bytes: those that do not continue a
// sequence).
std::size_t UTF8Length(std::string_view text);

// The longest start of text that holds at most max_chars characters, never ending inside a
// character's bytes.
std::string_view UTF8Prefix(std::string_view text, std::size_t max_chars);

}  // namespace kelpo::platform::encoding
