// The server's public base address, derived from each request (honouring what a reverse
// proxy adds). It is never configured.
#pragma once

#include <string>

#include "platform/http/request.h"

namespace kelpo::utils::httputil {

// "https" or "http".
std::string GetScheme(const platform::http::Request& request);
// The host the request was addressed to, with its port when the source carries one.
std::string GetHost(const platform::http::Request& request);
// GetScheme "://" GetHost, without a trailing slash.
std::string GetURL(const platform::http::Request& request);

}  // namespace kelpo::utils::httputil
