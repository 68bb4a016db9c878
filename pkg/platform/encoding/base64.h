// Base64 with the standard alphabet and padding (RFC 4648 section 4), as the agents, the build
// container's payload and the stored secrets write it.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace kelpo::platform::encoding {

std::string Base64Encode(std::string_view bytes);

// Strict: the length must be a multiple of four and padding may only end the text. An error
// names the first bad byte: "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace kelpo::platform::encoding
