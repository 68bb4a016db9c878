// The listener's top-level dispatcher: patterns ending in '/' claim their whole subtree
// ("/static/"), others one path; the longest pattern wins. Before dispatching, a path that
// is not in canonical form (doubled slashes, dot segments) is redirected with 301 to its
// canonical form, and a subtree's root without its slash ("/static") to the subtree
// ("/static/"). The query is kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/context.h"

namespace kelpo::platform::http {

class Mux {
 public:
  void Handle(std::string pattern, HandlerFunc handler);
  void ServeHTTP(Context& c) const;
  HandlerFunc AsHandler() const;

 private:
  struct Entry {
    std::string pattern;
    HandlerFunc handler;
  };
  const Entry* match(std::string_view path) const;
  std::vector<Entry> entries_;
};

}  // namespace kelpo::platform::http
