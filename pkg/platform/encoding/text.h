// Small ASCII text rules the protocols share: letter case (header names, media types, JSON
// member names), hexadecimal digits, the boolean spellings of flags and switches, and the
// comparison of secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelpo::platform::encoding {

// Only the ASCII letters A-Z fold; every other byte (UTF-8 included) compares as it is.
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view text);

inline constexpr char kHexUpper[] = "0123456789ABCDEF";
inline constexpr char kHexLower[] = "0123456789abcdef";

// The value of one hexadecimal digit (either case); -1 for any other byte.
int HexValue(char c);

// Two lower-case digits per byte.
std::string HexEncode(std::string_view bytes);

// The bytes of an even number of hexadecimal digits (either case); nullopt otherwise.
std::optional<std::string> HexDecode(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false", "False" are
// false; anything else (other spellings, "", surrounding space) is nullopt. Callers that take
// more spellings check for them themselves.
std::optional<bool> ParseBool(std::string_view text);

// Whether two texts hold the same bytes, in a time that depends on their lengths only, so that
// a caller guessing a secret learns nothing from how long a wrong guess took.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace kelpo::platform::encoding
