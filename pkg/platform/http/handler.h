// Handlers and chain steps: plain callables over a request Context, optionally named so the
// router's diagnostics and the failure recovery can say which step ran.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace kelpo::platform::http {

class Context;

using HandlerFunc = std::function<void(Context&)>;

// One step of a chain (middleware or final handler). Converts implicitly from any callable
// taking Context&; Named() attaches a name.
struct Handler {
  Handler() = default;
  template <class F>
  requires std::is_invocable_v<F&, Context&> &&
      (!std::is_same_v<std::decay_t<F>, Handler>)Handler(F&& f)
      : fn(std::forward<F>(f)) {}  // NOLINT: implicit on purpose
  Handler(std::string n, HandlerFunc f) : name(std::move(n)), fn(std::move(f)) {}

  explicit operator bool() const { return static_cast<bool>(fn); }

  std::string name;
  HandlerFunc fn;
};

inline Handler Named(std::string name, HandlerFunc fn) {
  return Handler(std::move(name), std::move(fn));
}

}  // namespace kelpo::platform::http
