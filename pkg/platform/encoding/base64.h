// Base64 (RFC 4648). By default the standard alphabet with padding (section 4), as the agents,
// the build container's payload, HTTP Basic credentials and the stored secrets write it; the
// options give the other forms callers need: the URL alphabet without padding (section 5, as
// signed tokens carry it) and GitHub's file contents, wrapped in lines.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace kelpo::platform::encoding {

enum class Base64Alphabet {
  Standard,  // A-Z a-z 0-9 + /
  URL,       // A-Z a-z 0-9 - _
};

struct Base64Options {
  Base64Alphabet alphabet = Base64Alphabet::Standard;
  // Encoding: end with '=' to a multiple of four. Decoding: false accepts the text with or
  // without its padding (and then does not check the length beyond a lone final character).
  bool padding = true;
  // Decoding: '\r' and '\n' are skipped wherever they stand (GitHub wraps file contents);
  // padding then ends the data and must complete its group.
  bool skip_line_breaks = false;
};

std::string Base64Encode(std::string_view bytes, const Base64Options& options = {});

// The default is strict: the length must be a multiple of four and padding may only end the
// text. An error names the first bad byte: "illegal base64 data at input byte N" (with line
// breaks skipped, the offset counts them; at the end of the text it is the offset of the last
// character read, or the length when the text stops inside a group).
Result<std::string> Base64Decode(std::string_view text, const Base64Options& options = {});

}  // namespace kelpo::platform::encoding
