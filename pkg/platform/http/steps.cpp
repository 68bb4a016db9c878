// The router's own steps: failure recovery and the request log.
#include <cxxabi.h>

#include <boost/stacktrace.hpp>
#include <chrono>
#include <ctime>
#include <sstream>

#include "platform/http/router.h"
#include "platform/log/log.h"

namespace kelpo::platform::http {

namespace {

// Formatted once a second per thread: the time zone lookup takes a process-wide lock.
std::string localTime() {
  // Each thread has its own cache, so no lock is needed here; the -1 makes a thread's first call
  // format the time.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
    cached = buf;
    cached_second = now;
  }
  return cached;
}

// A duration the way people read them: "850ns", "12.5µs", "3.2ms", "1.5s".
std::string duration(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  char buf[32];
  if (ns < 1e3) {
    std::snprintf(buf, sizeof buf, "%.0fns", ns);
  } else if (ns < 1e6) {
    // Three significant digits, with trailing zeros dropped by %g: 12345 ns prints as 12.3µs and
    // 12000 ns as 12µs.
    std::snprintf(buf, sizeof buf, "%.3gµs", ns / 1e3);
  } else if (ns < 1e9) {
    std::snprintf(buf, sizeof buf, "%.4gms", ns / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.4gs", ns / 1e9);
  }
  return buf;
}

// Works only while an exception is being handled; with none current it returns "unknown". The
// demangled name is allocated with malloc, hence the free, which also accepts null. If demangling
// fails, the raw type name is used.
std::string currentExceptionType() {
  auto* type = abi::__cxa_current_exception_type();
  if (!type) return "unknown";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type->name();
  std::free(name);
  return out;
}

// Call this from inside a catch block, since the type it logs is that of the exception being
// handled.
void recovered(Context& c, const std::string& what, const std::string& trace) {
  const auto& req = c.Req();
  std::string step = c.HandlerName();
  log::Error(
      "[Recovery] {} panic recovered: {} ({})\nrequest: {} {} (route {}, step {})\n"
      "stack trace:\n{}",
      localTime(), what, currentExceptionType(), req.Method(), req.Path(),
      c.FullPath().empty() ? "none" : c.FullPath(), step.empty() ? "unnamed" : step, trace);
  // Once the body has started the status has already gone out, so a 500 is possible only before
  // that; afterwards the chain is just stopped.
  if (!c.BodyStarted()) {
    c.AbortWithStatus(500);
  } else {
    c.Abort();
  }
}

// Shows the stack of the catching code: the frames between the throw and the catch are already
// unwound when this runs.
std::string here() {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  return out.str();
}

}  // namespace

// Covers only the steps that run inside its Next call, so it belongs ahead of those it should
// protect. PanicError has its own handler because it brings its own trace, while the others get
// the stack at the catch.
Handler Recovery() {
  return Named("http.Recovery", [](Context& c) {
    try {
      c.Next();
    } catch (const PanicError& e) {
      recovered(c, e.what(), e.Trace());
    } catch (const std::exception& e) {
      recovered(c, e.what(), here());
    } catch (...) {
      recovered(c, "unknown failure", here());
    }
  });
}

// Runs the rest of the chain first, then registers a callback that writes the line when the answer
// is over. Status, errors and elapsed time are read in that callback, so a deferred answer is
// logged with its final values.
Handler Logger() {
  return Named("http.Logger", [](Context& c) {
    c.Next();
    if (!log::Logger().should_log(spdlog::level::info)) return;
    Context handle = c;
    // The request's header fields are released when the chain returns, before a deferred
    // answer ends: the client address is taken now.
    c.OnAnswered([handle, client = c.ClientIP()]() mutable {
      std::string errors;
      for (size_t i = 0; i < handle.Errors().size(); ++i) {
        errors += fmt::format(" | error #{}: {}", i + 1, handle.Errors()[i].Message());
      }
      const auto& req = handle.Req();
      log::Info("[HTTP] {} | {:3d} | {:>10} | {:>15} | {:<7} {}{}", localTime(), handle.Status(),
                duration(handle.Elapsed()), client, req.Method(), req.Path(), errors);
    });
  });
}

}  // namespace kelpo::platform::http
