/*
 * Normalises slash-separated paths as plain text with a stack of segments, decoding no escapes, so
 * the caller chooses between a raw and a decoded path.
 */
#include "platform/http/path.h"

#include <vector>

namespace kelpo::platform::http {

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // A relative path keeps its leading "..": "../../a" stays as it is, while "/../a" becomes
      // "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  if (rooted) out += '/';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // Nothing is left: "a/.." gives "." and "/a/.." gives "/".
  if (out.empty()) return rooted ? "/" : ".";
  return out;
}

std::string CanonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p(path);
  if (p.front() != '/') p.insert(p.begin(), '/');
  std::string np = CleanPath(p);
  // CleanPath drops the final slash: "a//b/" comes back as "/a/b" and regains it here. The root is
  // excluded, or it would become "//".
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

bool HasEscapedSlash(std::string_view raw_path) {
  return raw_path.find("%2F") != std::string_view::npos ||
         raw_path.find("%2f") != std::string_view::npos;
}

}  // namespace kelpo::platform::http
