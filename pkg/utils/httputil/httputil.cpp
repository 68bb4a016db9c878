/*
 * Derives a base address from a request by trying its sources in a fixed order, first match
 * winning; GetURL joins the two results.
 */
#include "utils/httputil/httputil.h"

namespace kelpo::utils::httputil {

namespace {
constexpr const char* kFallbackHost = "localhost:8080";
}

std::string GetScheme(const platform::http::Request& request) {
  // Any one sign of encryption is enough, so a proxy's header counts even when the connection
  // itself is plain.
  if (request.URLScheme() == "https") return "https";
  if (request.TLS()) return "https";
  if (request.Proto().starts_with("HTTPS")) return "https";
  if (request.Header("X-Forwarded-Proto") == "https") return "https";
  return "http";
}

std::string GetHost(const platform::http::Request& request) {
  if (!request.Host().empty()) return request.Host();
  if (!request.URLHost().empty()) return request.URLHost();
  for (const char* header : {"X-Forwarded-For", "X-Host", "XFF", "X-Real-IP"}) {
    std::string value = request.Header(header);
    if (!value.empty()) return value;
  }
  return kFallbackHost;
}

std::string GetURL(const platform::http::Request& request) {
  return GetScheme(request) + "://" + GetHost(request);
}

}  // namespace kelpo::utils::httputil
