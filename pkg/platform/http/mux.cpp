/*
 * Sends each request to the handler whose pattern fits its path best, after redirecting paths that
 * are not in canonical form. Handle fills entries_, match scans that list, and ServeHTTP checks
 * the path's form before it looks anything up. Registration must be finished before serving,
 * because match returns a pointer into the vector.
 */
#include "platform/http/mux.h"

#include "platform/encoding/percent.h"
#include "platform/http/path.h"

namespace kelpo::platform::http {

void Mux::Handle(std::string pattern, HandlerFunc handler) {
  entries_.push_back({std::move(pattern), std::move(handler)});
}

const Mux::Entry* Mux::match(std::string_view path) const {
  const Entry* best = nullptr;
  for (const auto& e : entries_) {
    bool hit = e.pattern.ends_with('/') ? path.starts_with(e.pattern) : path == e.pattern;
    // The comparison is strict, so of two equal patterns the first registered wins. For
    // "/static/a.js", "/static/" beats "/".
    if (hit && (!best || e.pattern.size() > best->pattern.size())) best = &e;
  }
  return best;
}

void Mux::ServeHTTP(Context& c) const {
  const Request& req = c.Req();
  // location: a path as written (escapes in place).
  auto redirect = [&](std::string location) {
    if (!req.RawQuery().empty()) location += "?" + req.RawQuery();
    c.Redirect(301, location);
  };
  if (req.Method() != "CONNECT") {
    if (HasEscapedSlash(req.RawPath())) {
      // Cleaned as written: "a%2F..%2Fb" is one segment (a token's label), not a way up.
      if (std::string canonical = CanonicalPath(req.RawPath()); canonical != req.RawPath()) {
        // The raw path still carries its escapes, so unlike the decoded one below it goes out
        // without PathEscape.
        redirect(canonical);
        return;
      }
    } else if (std::string canonical = CanonicalPath(req.Path()); canonical != req.Path()) {
      redirect(encoding::PathEscape(canonical));
      return;
    }
  }
  const std::string& path = req.Path();
  const Entry* e = match(path);
  // "/static" when only "/static/" exists: send the client to the subtree.
  if (!path.ends_with('/')) {
    const Entry* subtree = match(path + "/");
    // match may return a shorter ancestor such as "/", hence the test for equality.
    if (subtree && subtree->pattern == path + "/" &&
        (!e || e->pattern.size() < subtree->pattern.size())) {
      redirect(encoding::PathEscape(path + "/"));
      return;
    }
  }
  if (!e) {
    c.Data(404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  e->handler(c);
}

// Captures this, so the Mux must outlive the returned function and stay in place.
HandlerFunc Mux::AsHandler() const {
  return [this](Context& c) { ServeHTTP(c); };
}

}  // namespace kelpo::platform::http
