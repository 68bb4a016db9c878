#include "utils/httputil/httputil.h"

#include <gtest/gtest.h>

namespace kelpo::utils::httputil {
namespace {

using platform::http::Request;
using platform::net::Headers;

Request make(std::vector<std::pair<std::string, std::string>> headers,
             std::string target = "/authorize") {
  Headers h;
  for (auto& [k, v] : headers) h.Add(k, v);
  return Request::Make("GET", std::move(target), std::move(h));
}

TEST(HttputilTest, Scheme) {
  struct Case {
    std::string name;
    Request request;
    std::string scheme;
  };
  Request https_proto = make({{"Host", "a"}});
  https_proto.SetProto("HTTPS/1.1");
  const std::vector<Case> cases = {
      {"plain", make({{"Host", "ci.example.com:8000"}}), "http"},
      {"forwarded https", make({{"Host", "a"}, {"X-Forwarded-Proto", "https"}}), "https"},
      {"forwarded HTTPS does not count", make({{"Host", "a"}, {"X-Forwarded-Proto", "HTTPS"}}),
       "http"},
      {"absolute https target", make({}, "https://ci.example.com/x"), "https"},
      {"absolute http target", make({}, "http://ci.example.com/x"), "http"},
      {"protocol text", https_proto, "https"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(GetScheme(tc.request), tc.scheme);
  }
}

TEST(HttputilTest, HostSources) {
  struct Case {
    std::string name;
    Request request;
    std::string host;
  };
  auto noHost = [](std::vector<std::pair<std::string, std::string>> headers) {
    Request r = make(std::move(headers));
    r.SetHost("");
    return r;
  };
  Request url_only = make({}, "http://from-url:9/x");
  url_only.SetHost("");
  const std::vector<Case> cases = {
      {"host header", make({{"Host", "ci.example.com:8000"}, {"X-Forwarded-For", "proxy"}}),
       "ci.example.com:8000"},
      {"absolute target over the header", make({{"Host", "header"}}, "http://target:81/x"),
       "target:81"},
      {"url host when no request host", url_only, "from-url:9"},
      {"x-forwarded-for unchanged",
       noHost({{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}, {"X-Host", "xhost"}}),
       "10.0.0.1, 10.0.0.2"},
      {"x-host", noHost({{"X-Host", "xhost"}, {"XFF", "xff"}}), "xhost"},
      {"xff", noHost({{"XFF", "xff"}, {"X-Real-IP", "real"}}), "xff"},
      {"x-real-ip", noHost({{"X-Real-IP", "real"}}), "real"},
      {"fallback", noHost({}), "localhost:8080"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(GetHost(tc.request), tc.host);
  }
}

TEST(HttputilTest, URL) {
  EXPECT_EQ(GetURL(make({{"Host", "ci.example.com:8000"}})), "http://ci.example.com:8000");
  EXPECT_EQ(GetURL(make({{"Host", "ci.example.com"}, {"X-Forwarded-Proto", "https"}})),
            "https://ci.example.com");
  Request bare = make({});
  EXPECT_EQ(GetURL(bare), "http://localhost:8080");
}

}  // namespace
}  // namespace kelpo::utils::httputil
