// Outside text shown in messages: in double quotes, with everything that could hide, break or
// forge the message escaped.
#pragma once

#include <string>
#include <string_view>

namespace kelpo::platform::encoding {

// Which characters beyond ASCII are escaped.
enum class QuoteRule {
  // Those that are not printable: C1 controls, the no-break and other separators than the
  // ASCII blank, format characters, private use and non-characters (as \uNNNN or \UNNNNNNNN).
  Unprintable,
  // Only the C1 controls U+0080 to U+009F (as \u00NN); the datastore's address errors.
  C1ControlsOnly,
};

// The text in double quotes with '"' and '\' escaped, ASCII control characters as \a \b \f \n
// \r \t \v or \xNN, bytes that are not well-formed UTF-8 as \xNN, and the characters beyond
// ASCII that rule names escaped; every other character stays as it is.
std::string Quote(std::string_view text, QuoteRule rule = QuoteRule::Unprintable);

}  // namespace kelpo::platform::encoding
