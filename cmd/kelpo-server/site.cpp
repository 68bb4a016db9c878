#include "site.h"

#include <utility>

#include "bindata.h"
#include "platform/http/context.h"
#include "static_files.h"

namespace kelpo::main {

Result<std::string> indexPage() {
  const std::string name = "cmd/kelpo-server/static/index.html";
  auto page = Asset(name);
  if (!page) return Fail(page.error());
  // The page is served as it is: a template action in it would never be rendered.
  if (page->find("{{") != std::string::npos) {
    return Fail("template: index.html: holds template actions, which are not rendered");
  }
  return page;
}

void serveIndex(http::Context& c, const std::string& page) { c.HTML(200, page); }

http::HandlerFunc staticHandler(bool debug) {
  // The folder on disk lacks what the build adds (kelpo.min.js, the vendored libraries): those
  // still come from the built-in copies.
  return FileServer(debug ? OverlayFileSystem(DirFileSystem(kStaticFolder), AssetFileSystem())
                          : AssetFileSystem(),
                    "/static");
}

Result<std::unique_ptr<Site>> Site::New(const Services& services, bool debug,
                                        http::RouterOptions options) {
  std::unique_ptr<Site> site(new Site());
  auto page = indexPage();
  if (!page) return Fail(page.error());
  site->page_ = std::move(*page);

  site->router_ = std::make_unique<http::Router>(options);
  site->router_->Use(http::Recovery(), http::Logger());
  RegisterRoutes(*site->router_, services);
  const std::string* page_ref = &site->page_;
  site->router_->NoRoute(
      http::Named("main.serveIndex", [page_ref](http::Context& c) { serveIndex(c, *page_ref); }));

  site->mux_.Handle("/static/", staticHandler(debug));
  site->mux_.Handle("/", site->router_->AsHandler());
  return site;
}

}  // namespace kelpo::main
