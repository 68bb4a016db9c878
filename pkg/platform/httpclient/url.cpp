/*
 * Turns the address of an outgoing request into its parts and back into text. ParseURL lets
 * net::ScanURL do the scanning under the rules below and copies the pieces into a URL that owns
 * its strings. Hostname and Port split Host on each call, while String joins the parts using
 * RawPath, so a change to Path alone does not show in the text.
 */
#include "platform/httpclient/url.h"

#include "platform/encoding/text.h"
#include "platform/net/url.h"

namespace kelpo::platform::httpclient {
namespace {

// Lenient like browsers' parsers: user information and hosts may carry bytes beyond ASCII,
// hosts a few more characters than the URI grammar allows ('<', '>', '"'); "///x" without a
// scheme is a path; errors hide the query and fragment.
constexpr net::URLRules kRules{
    .triple_slash_is_path = true,
    .userinfo_bytes = net::kUserinfoBytes | net::kNonASCII,
    .host_bytes = encoding::kUnreserved | encoding::ByteSet("!$&'()*+,;=:[]<>\"%") | net::kNonASCII,
    .hide_query_in_errors = true,
};

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

// A colon before the ']' belongs to the IPv6 literal: "[::1]" has no port, "[::1]:8000" gives
// "8000".
std::string URL::Port() const {
  std::string_view h = Host;
  auto close = h.rfind(']');
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
    return "";
  }
  return std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || HasUser) {
      // A scheme with neither host, path nor user gets no "//", so "http" alone becomes "http:".
      if (!Host.empty() || !RawPath.empty() || HasUser) out += "//";
      if (HasUser) out += User + "@";
      out += Host;
    }
    // Without this slash a relative path would run into the host: "h" and "x" would read "hx".
    if (!RawPath.empty() && RawPath[0] != '/' && !Host.empty()) out += '/';
    out += RawPath;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  auto p = net::ScanURL(raw, kRules);
  if (!p) return Fail(p.error());
  URL u;
  u.Scheme = encoding::ToLower(p->scheme);
  u.Opaque = std::string(p->opaque);
  if (p->user) {
    u.User = std::string(*p->user);
    u.HasUser = true;
  }
  u.Host = std::string(p->host);
  u.Path = std::move(p->path);
  u.RawPath = std::string(p->raw_path);
  u.RawQuery = std::string(p->query);
  u.ForceQuery = p->force_query;
  u.Fragment = std::string(p->fragment);
  return u;
}

}  // namespace kelpo::platform::httpclient
