// Dates in HTTP header fields (Date, Last-Modified, If-Modified-Since, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelpo::platform::encoding {

// "Mon, 02 Jan 2006 15:04:05 GMT" for a time in seconds since 1970, always in GMT with English
// names whatever the process locale.
std::string HTTPDate(int64_t unix_seconds);

// The current time in that form. Every answer carries it (Date, and Last-Modified on the API),
// so each thread writes it once a second and hands out its copy.
std::string HTTPDateNow();

// Any of the three forms HTTP allows (the one above, "Monday, 02-Jan-06 15:04:05 GMT" and
// asctime's "Mon Jan  2 15:04:05 2006"), taken as GMT; nullopt for any other text.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace kelpo::platform::encoding
