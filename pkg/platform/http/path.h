// Path cleaning shared by the canonical-path redirect, the router and redirects.
#pragma once

#include <string>
#include <string_view>

namespace kelpo::platform::http {

// The shortest equivalent of an absolute path: doubled slashes collapsed, "." and ".."
// segments resolved (never above the root), a trailing slash dropped. "" gives "/".
std::string CleanPath(std::string_view path);

// CleanPath for request paths: adds a leading '/' and keeps a trailing slash.
std::string CanonicalPath(std::string_view path);

// Whether a path as written holds an escaped slash ("%2F" or "%2f"). Such a slash is part of
// its segment, not a separator: a path that holds one is cleaned and routed as written.
bool HasEscapedSlash(std::string_view raw_path);

}  // namespace kelpo::platform::http
