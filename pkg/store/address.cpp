#include "store/address.h"

#include <string>

#include "platform/encoding/percent.h"
#include "platform/encoding/text.h"
#include "platform/net/url.h"

namespace kelpo::store {
namespace {

namespace encoding = platform::encoding;

// Strict where the HTTP client is lenient: user information is ASCII with well-formed escapes,
// an IPv6 literal runs to the host's last ']', and errors show the whole address, quoted with
// only C1 controls escaped beyond ASCII.
constexpr platform::net::URLRules kRules{
    .check_userinfo_escapes = true,
    .literal_ends_at_last_bracket = true,
    .quote = encoding::QuoteRule::C1ControlsOnly,
};

// What a path written out keeps unescaped.
constexpr encoding::ByteSet kPathKeeps = encoding::kUnreserved | encoding::ByteSet("$&+,/:;=@");
// What a raw path may hold to be written out as it is.
constexpr encoding::ByteSet kEncodedPathBytes = kPathKeeps | encoding::ByteSet("!'()*[]%");

}  // namespace

Result<Address> ParseAddress(std::string_view raw) {
  auto p = platform::net::ScanURL(raw, kRules);
  if (!p) return Fail(p.error());
  Address a;
  a.Scheme = encoding::ToLower(p->scheme);
  a.Opaque = std::string(p->opaque);
  if (p->user) a.User = std::string(*p->user);
  a.Host = std::string(p->host);
  a.Path = std::move(p->path);
  a.RawPath = std::string(p->raw_path);
  a.RawQuery = std::string(p->query);
  a.ForceQuery = p->force_query;
  a.Fragment = std::string(p->fragment);
  return a;
}

std::string Address::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!Host.empty() || !Path.empty() || User) out += "//";
      if (User) out += *User + "@";
      out += Host;
    }
    const bool raw_path_fits =
        kEncodedPathBytes.HasAll(RawPath) &&
        encoding::PercentDecode(RawPath, encoding::Plus::Literal).value_or("") == Path;
    std::string path = raw_path_fits ? RawPath : encoding::PercentEscape(Path, kPathKeeps);
    if (!path.empty() && path[0] != '/' && !Host.empty()) out.push_back('/');
    if (out.empty()) {
      // A first segment with a colon would read as a scheme.
      if (path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

}  // namespace kelpo::store
