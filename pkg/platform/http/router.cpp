/*
 * Registers routes as lists of segments per method and picks the best one for each request by
 * comparing ranks. Groups only collect a base path and steps; their Handle passes the joined path
 * and the combined chain to Router::add, which checks and stores them. ServeHTTP splits the
 * request path, tries find with increasingly lenient rules, and ends in a chain, a redirect or
 * serveError. The Context is given pointers to chains stored in the router, so routes and steps
 * must not change while requests are being served.
 */
#include "platform/http/router.h"

#include <stdexcept>

#include "platform/encoding/percent.h"
#include "platform/encoding/text.h"
#include "platform/http/path.h"
#include "platform/log/log.h"

namespace kelpo::platform::http {

namespace {

// An empty rel returns base untouched. Otherwise CleanPath merges the doubled slash and the final
// one is put back: "/api" and "/user/" join to "/api//user/", are cleaned to "/api/user" and end
// as "/api/user/".
std::string joinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string joined = CleanPath(std::string(base) + "/" + std::string(rel));
  if (rel.back() == '/' && joined.back() != '/') joined += '/';
  return joined;
}

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> segs;
  // A path without a leading slash, such as the empty one of a "*" target, has no segments at all,
  // whereas "/" has one empty segment.
  if (path.empty() || path.front() != '/') return segs;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

// The request's path segments. An escaped slash ("%2F") belongs to the segment it stands in,
// so a parameter can hold "/" (a token label "ci/deploy" is one segment); every other escape
// reads the same split before or after decoding, and so does a path without "%2F".
std::vector<std::string_view> requestSegments(const Request& req, std::vector<std::string>& held) {
  // The result views either the request's path or the strings in held, so both must outlive it.
  // "/t/ci%2Fdeploy" gives "t" and "ci/deploy"; splitting the decoded path would give three
  // segments.
  const std::string& raw = req.RawPath();
  if (!HasEscapedSlash(raw) || raw.empty() || raw.front() != '/') return split(req.Path());
  auto raw_segs = split(raw);
  held.clear();
  held.reserve(raw_segs.size());
  for (std::string_view seg : raw_segs) {
    auto decoded = encoding::PercentDecode(seg, encoding::Plus::Literal);
    // One malformed segment abandons the raw split altogether, so raw and decoded segments are
    // never mixed.
    if (!decoded) return split(req.Path());
    held.push_back(std::move(*decoded));
  }
  return {held.begin(), held.end()};
}

}  // namespace

// The steps are copied, so a later Use on this group does not reach sub-groups that already exist.
RouterGroup RouterGroup::Group(std::string_view path, std::vector<Handler> steps) const {
  std::vector<Handler> combined = steps_;
  combined.insert(combined.end(), std::make_move_iterator(steps.begin()),
                  std::make_move_iterator(steps.end()));
  return RouterGroup(router_, joinPaths(base_, path), std::move(combined));
}

void RouterGroup::Use(std::vector<Handler> steps) {
  steps_.insert(steps_.end(), std::make_move_iterator(steps.begin()),
                std::make_move_iterator(steps.end()));
}

void RouterGroup::Handle(std::string_view method, std::string_view path,
                         std::vector<Handler> chain) {
  std::vector<Handler> combined = steps_;
  combined.insert(combined.end(), std::make_move_iterator(chain.begin()),
                  std::make_move_iterator(chain.end()));
  router_->add(method, joinPaths(base_, path), std::move(combined));
}

// The base class only stores the this pointer, so passing it before the members exist is fine.
// Groups keep that same pointer, which is why a Router cannot be copied.
Router::Router(RouterOptions options) : RouterGroup(this, "/", {}), options_(options) {
  if (options_.debug) {
    log::Warning("router: running in debug mode: every route and automatic redirect is logged");
  }
  rebuild();
}

// Hides the non-virtual RouterGroup::Use, because the error chains hold copies of steps_ and have
// to be rebuilt after a change.
void Router::Use(std::vector<Handler> steps) {
  RouterGroup::Use(std::move(steps));
  rebuild();
}

void Router::NoRoute(std::vector<Handler> chain) {
  no_route_ = std::move(chain);
  rebuild();
}

// Keeps the 404 and 405 chains ready as members, since serveError hands the Context a pointer to
// the one it runs. Must follow every change to steps_ or no_route_.
void Router::rebuild() {
  all_no_route_ = steps_;
  all_no_route_.insert(all_no_route_.end(), no_route_.begin(), no_route_.end());
  all_no_method_ = steps_;
}

// Turns a pattern into segments and stores the route. Checks throw before anything is added to
// list or infos_, so a rejected route leaves no entry in either.
void Router::add(std::string_view method, std::string path, std::vector<Handler> chain) {
  if (path.empty() || path.front() != '/') {
    throw std::invalid_argument("router: path must begin with '/': " + path);
  }
  Route route;
  route.pattern = path;
  auto segs = split(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (s.starts_with(':')) {
      if (s.size() == 1) throw std::invalid_argument("router: unnamed parameter in " + path);
      route.segments.push_back({Segment::kParam, std::string(s.substr(1))});
    } else if (s.starts_with('*')) {
      // find stops at a catch-all and lets it take the rest of the path, so segments after it
      // would never be compared.
      if (s.size() == 1 || i + 1 != segs.size()) {
        throw std::invalid_argument("router: a catch-all must be named and last: " + path);
      }
      route.segments.push_back({Segment::kCatchAll, std::string(s.substr(1))});
    } else {
      route.segments.push_back({Segment::kStatic, std::string(s)});
    }
  }
  auto& list = routes_[std::string(method)];
  for (const auto& existing : list) {
    // Only identical text counts as a duplicate. "/a/:x" and "/a/:y" are both accepted, and since
    // they rank the same the first one registered wins.
    if (existing.pattern == path) {
      throw std::invalid_argument("router: " + std::string(method) + " " + path +
                                  " is registered twice");
    }
  }
  // The name and the step count must be read before the chain is moved into the route.
  std::string handler = chain.empty() ? "" : chain.back().name;
  size_t steps = chain.size();
  route.chain = std::move(chain);
  list.push_back(std::move(route));
  infos_.push_back({std::string(method), path, handler, steps});
  if (options_.debug) {
    log::Info("router: {:<7} {:<40} --> {} ({} steps)", method, path,
              handler.empty() ? "<unnamed>" : handler, steps);
  }
}

std::vector<Router::RouteInfo> Router::Routes() const { return infos_; }

// The best route for the segments: at the first segment where two candidates differ, a
// fixed segment beats a parameter, which beats a catch-all.
const Router::Route* Router::find(const std::vector<Route>& routes,
                                  const std::vector<std::string_view>& segs, Params* params,
                                  bool fold_case, bool empty_last) const {
  const Route* best = nullptr;
  std::vector<int> best_rank;
  std::vector<int> rank;
  for (const auto& route : routes) {
    const auto& rs = route.segments;
    rank.clear();
    bool ok = true;
    size_t i = 0;
    for (; i < rs.size(); ++i) {
      const Segment& seg = rs[i];
      if (seg.kind == Segment::kCatchAll) {
        ok = i < segs.size();
        rank.push_back(Segment::kCatchAll);
        i = segs.size();
        break;
      }
      if (i >= segs.size()) {
        ok = false;
        break;
      }
      if (seg.kind == Segment::kParam) {
        // An empty segment does not fill a parameter, so "/repos//x" misses "/repos/:owner/:name".
        // The exception covers only the last segment.
        if (segs[i].empty() && !(empty_last && i + 1 == rs.size())) {
          ok = false;
          break;
        }
      } else if (fold_case ? !encoding::EqualFold(seg.text, segs[i]) : seg.text != segs[i]) {
        ok = false;
        break;
      }
      rank.push_back(seg.kind);
    }
    // A route shorter than the path leaves segments over and is no match.
    if (!ok || i != segs.size()) continue;
    if (!best || rank > best_rank) {
      best = &route;
      best_rank = rank;
    }
  }
  // Parameters are filled in only for the winner, as owned copies, because the segments may view
  // storage local to ServeHTTP.
  if (best && params) {
    params->clear();
    const auto& rs = best->segments;
    for (size_t i = 0; i < rs.size(); ++i) {
      if (rs[i].kind == Segment::kParam) {
        params->emplace_back(rs[i].text, std::string(segs[i]));
      } else if (rs[i].kind == Segment::kCatchAll) {
        std::string rest;
        for (size_t k = i; k < segs.size(); ++k) {
          rest += '/';
          rest += segs[k];
        }
        params->emplace_back(rs[i].text, std::move(rest));
      }
    }
  }
  return best;
}

void Router::redirect(Context& c, const std::string& to) const {
  const auto& req = c.Req();
  // A 307 makes the client repeat the method and body, which a 301 does not guarantee for a POST.
  int code = req.Method() == "GET" ? 301 : 307;
  std::string location = encoding::PathEscape(to);
  if (!req.RawQuery().empty()) location += "?" + req.RawQuery();
  if (options_.debug) {
    log::Info("router: redirecting request {}: {} --> {}", code, req.Path(), location);
  }
  c.Redirect(code, location);
}

// The status is set before the chain runs, so its steps can see or replace it. The default body is
// written only if no body was started and the status is still code; a step that sets another
// status thus suppresses it.
void Router::serveError(Context& c, const std::vector<Handler>& chain, int code,
                        std::string_view body) const {
  c.SetChain(&chain, "", {});
  c.SetStatus(code);
  c.Next();
  if (c.BodyStarted()) return;
  if (c.Status() == code) c.Data(code, "text/plain", std::string(body));
}

void Router::ServeHTTP(Context& c) const {
  const Request& req = c.Req();
  const std::string& method = req.Method();
  const std::string& path = req.Path();
  // Holds the decoded segments that segs may point into, so it has to live as long as segs.
  std::vector<std::string> held;
  auto segs = requestSegments(req, held);

  auto own = routes_.find(method);
  if (own != routes_.end()) {
    Params params;
    if (const Route* route = find(own->second, segs, &params, false)) {
      c.SetChain(&route->chain, route->pattern, std::move(params));
      c.Next();
      return;
    }
    // Redirects are tried only among routes of the request's own method, and only after an exact
    // match has failed. The root has no other slash form to try.
    if (method != "CONNECT" && path != "/" && !segs.empty()) {
      // Trailing slash added or removed.
      std::string alt = path.ends_with('/') ? path.substr(0, path.size() - 1) : path + "/";
      // No parameters are needed here: the client sends a new request, which is matched afresh.
      if (!alt.empty() && find(own->second, split(alt), nullptr, false)) {
        redirect(c, alt);
        return;
      }
      // The cleaned path, letter case ignored, trailing slash either way.
      std::string clean = CleanPath(path);
      // The form without a slash is tried first. "/API//repos/Foo" is cleaned to "/API/repos/Foo",
      // which matches "/api/repos/:name" once case is ignored.
      for (const std::string& candidate : {clean, clean == "/" ? clean : clean + "/"}) {
        auto csegs = split(candidate);
        if (const Route* route = find(own->second, csegs, nullptr, true)) {
          std::string fixed;
          for (size_t i = 0; i < route->segments.size(); ++i) {
            const Segment& seg = route->segments[i];
            if (seg.kind == Segment::kCatchAll) {
              for (size_t k = i; k < csegs.size(); ++k) fixed += "/" + std::string(csegs[k]);
              break;
            }
            fixed += "/";
            // Fixed segments take the registered spelling and parameters keep the client's, so the
            // example above is sent to "/api/repos/Foo".
            fixed += seg.kind == Segment::kStatic ? seg.text : std::string(csegs[i]);
          }
          if (fixed.empty()) fixed = "/";
          redirect(c, fixed);
          return;
        }
      }
    }
    // Last, a parameter that ends the route may be empty, so that what was made with an empty
    // name can be reached again: a token with an empty label is deleted at
    // "/api/user/tokens/". Only a path that nothing above claims gets here.
    if (const Route* route = find(own->second, segs, &params, false, /*empty_last=*/true)) {
      c.SetChain(&route->chain, route->pattern, std::move(params));
      c.Next();
      return;
    }
  }

  // Methods are matched literally, so HEAD on a path registered only for GET ends here with 405.
  // Other methods get the exact search alone: a path that would need its slash or case corrected
  // falls through to 404.
  for (const auto& [other, routes] : routes_) {
    if (other == method) continue;
    if (find(routes, segs, nullptr, false)) {
      serveError(c, all_no_method_, 405, "405 method not allowed");
      return;
    }
  }
  serveError(c, all_no_route_, 404, "404 page not found");
}

HandlerFunc Router::AsHandler() const {
  return [this](Context& c) { ServeHTTP(c); };
}

}  // namespace kelpo::platform::http
