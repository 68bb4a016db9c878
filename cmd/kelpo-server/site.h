// The HTTP side of the server process: the route table (routes.h), the web application's page
// for unmatched paths, and the file server for /static/, assembled on one listener's handler.
#pragma once

#include <memory>
#include <string>

#include "platform/error/error.h"
#include "platform/http/mux.h"
#include "platform/http/router.h"
#include "routes.h"

namespace kelpo::main {

// The page for unmatched paths: the built-in "cmd/kelpo-server/static/index.html", read once.
// Fails when the asset is missing or holds template actions (the page is served as it is).
Result<std::string> indexPage();

// The handler for unmatched paths: page with status 200 as "text/html; charset=utf-8".
void serveIndex(http::Context& c, const std::string& page);

// Where -debug serves /static/ from, below the working directory.
inline constexpr const char* kStaticFolder = "cmd/kelpo-server/static";

// The file server for /static/: the built-in assets, or with debug the folder kStaticFolder,
// falling back to the built-in copy of what the folder lacks.
http::HandlerFunc staticHandler(bool debug);

// Everything a listener serves: the router with its steps, routes and unmatched-path page,
// mounted with /static/ behind the canonical-path redirects.
class Site {
 public:
  // Fails when the index page cannot be prepared.
  static Result<std::unique_ptr<Site>> New(const Services& services, bool debug,
                                           http::RouterOptions options = {});

  http::HandlerFunc Handler() const { return mux_.AsHandler(); }
  const http::Router& Router() const { return *router_; }

 private:
  Site() = default;
  std::unique_ptr<http::Router> router_;
  http::Mux mux_;
  std::string page_;
};

}  // namespace kelpo::main
