// The request router: route groups with middleware chains fixed at registration, ":name"
// (one segment) and "*name" (the rest of the path) parameters, a chain for unmatched paths,
// and the automatic answers:
//  1. A route of the request's method matching the path runs its chain.
//  2. Otherwise (not for CONNECT, not for "/"): a route of the same method for the path with
//     a trailing slash added or removed, or for the cleaned path compared without regard to
//     letter case, gets a redirect there (301 for GET, 307 otherwise, query kept). A
//     redirect runs no chain at all.
//  3. Otherwise, when a route of another method matches: 405 "405 method not allowed" as
//     "text/plain", after the global steps.
//  4. Otherwise the NoRoute chain (global steps first); with nothing written it answers 404
//     "404 page not found".
//
//   http::Router router;
//   router.Use(http::Recovery(), http::Logger());      // global steps: before registering
//   auto api = router.Group("/api", SetHeaders(), SetDatastore(db));
//   api.GET("/user", MustUser(), http::Named("server.GetUserCurr", GetUserCurr));
//   auto repos = api.Group("/repos/:owner/:name", SetRepo(), CheckPull());
//   repos.GET("/builds", GetCommits);                  // chain: global, api, repos, handler
//   router.NoRoute(serveIndex);
//   http::Server server(router.AsHandler());
//
// The router must outlive the servers that use it; register everything before serving.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/context.h"
#include "platform/http/handler.h"

namespace kelpo::platform::http {

class Router;

class RouterGroup {
 public:
  // A sub-group below path; its chain is this group's steps followed by steps.
  RouterGroup Group(std::string_view path, std::vector<Handler> steps = {}) const;
  template <class... H>
  RouterGroup Group(std::string_view path, Handler first, H&&... rest) const {
    return Group(path, std::vector<Handler>{std::move(first), Handler(std::forward<H>(rest))...});
  }

  // Appends steps to this group; routes registered later get them.
  void Use(std::vector<Handler> steps);
  template <class... H>
  void Use(Handler first, H&&... rest) {
    Use(std::vector<Handler>{std::move(first), Handler(std::forward<H>(rest))...});
  }

  // Registers method + path with the group's steps followed by chain (the last one is the
  // handler). A path registered twice for one method is a wiring fault (throws).
  void Handle(std::string_view method, std::string_view path, std::vector<Handler> chain);

#define KELPO_HTTP_METHOD(NAME)                                                    \
  template <class... H>                                                            \
  void NAME(std::string_view path, H&&... chain) {                                 \
    Handle(#NAME, path, std::vector<Handler>{Handler(std::forward<H>(chain))...}); \
  }
  KELPO_HTTP_METHOD(GET)
  KELPO_HTTP_METHOD(POST)
  KELPO_HTTP_METHOD(PUT)
  KELPO_HTTP_METHOD(PATCH)
  KELPO_HTTP_METHOD(DELETE)
  KELPO_HTTP_METHOD(OPTIONS)
  KELPO_HTTP_METHOD(HEAD)
#undef KELPO_HTTP_METHOD

  const std::string& BasePath() const { return base_; }
  const std::vector<Handler>& Steps() const { return steps_; }

 protected:
  RouterGroup(Router* router, std::string base, std::vector<Handler> steps)
      : router_(router), base_(std::move(base)), steps_(std::move(steps)) {}

  Router* router_;
  std::string base_;
  std::vector<Handler> steps_;
};

struct RouterOptions {
  // Writes the mode warning, one line per route and one per automatic redirect.
  bool debug = true;
};

class Router : public RouterGroup {
 public:
  explicit Router(RouterOptions options = {});
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global steps: the first steps of every route registered afterwards and of the 405 and
  // unmatched-path answers.
  void Use(std::vector<Handler> steps);
  template <class... H>
  void Use(Handler first, H&&... rest) {
    Use(std::vector<Handler>{std::move(first), Handler(std::forward<H>(rest))...});
  }

  // The chain for paths no route claims (after the global steps).
  void NoRoute(std::vector<Handler> chain);
  template <class... H>
  void NoRoute(Handler first, H&&... rest) {
    NoRoute(std::vector<Handler>{std::move(first), Handler(std::forward<H>(rest))...});
  }

  void ServeHTTP(Context& c) const;
  HandlerFunc AsHandler() const;

  struct RouteInfo {
    std::string method;
    std::string path;
    std::string handler;
    size_t steps;
  };
  std::vector<RouteInfo> Routes() const;

 private:
  friend class RouterGroup;
  struct Segment {
    enum Kind { kCatchAll = 0, kParam = 1, kStatic = 2 } kind;
    std::string text;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<Handler> chain;
  };
  using Params = std::vector<std::pair<std::string, std::string>>;

  void add(std::string_view method, std::string path, std::vector<Handler> chain);
  // empty_last: a parameter that ends the route may match an empty last segment.
  const Route* find(const std::vector<Route>& routes, const std::vector<std::string_view>& segs,
                    Params* params, bool fold_case, bool empty_last = false) const;
  void redirect(Context& c, const std::string& to) const;
  void serveError(Context& c, const std::vector<Handler>& chain, int code,
                  std::string_view body) const;
  void rebuild();

  RouterOptions options_;
  std::map<std::string, std::vector<Route>, std::less<>> routes_;
  std::vector<Handler> no_route_;
  std::vector<Handler> all_no_route_;
  std::vector<Handler> all_no_method_;
  std::vector<RouteInfo> infos_;
};

// The router's own steps. Recovery (outermost) turns an exception thrown by a later step or
// handler into a 500 with an empty body when nothing was written yet, and logs the failure
// with the request, the step and a stack trace. Logger writes one line per request when the
// answer is complete: local time, status, time taken, client address, method, path, and
// the errors the chain recorded.
Handler Recovery();
Handler Logger();

}  // namespace kelpo::platform::http
