// The GitHub REST API v3 client of one operation: requests resolved below the API base
// address, "Accept: application/vnd.github.v3+json", the user's access token as bearer token
// (through the OAuth transport, which never refreshes it), answers outside 200-299 reported
// as errors carrying GitHub's message, and the next page number read from the Link header.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "oauth2/oauth2.h"
#include "platform/error/error.h"
#include "platform/httpclient/httpclient.h"
#include "remote/builtin/github/jsonread.h"

namespace kelpo::remote::builtin::github {

namespace hc = kelpo::platform::httpclient;

inline constexpr const char* kAcceptV3 = "application/vnd.github.v3+json";

// One decoded answer.
struct APIAnswer {
  int status = 0;
  Json body;          // null for an empty body
  int next_page = 0;  // from the Link header; 0 when there is no next page
};

class APIClient {
 public:
  // base must end with "/"; a base that is not an address makes every request fail.
  APIClient(std::string base, std::shared_ptr<hc::RoundTripper> transport);

  // Sends method to the path below the base (segments already escaped, query included) with
  // an optional JSON body.
  Result<APIAnswer> Do(const std::string& method, const std::string& path,
                       const Json* body = nullptr) const;
  Result<APIAnswer> Get(const std::string& path) const { return Do("GET", path); }

  const std::string& Base() const { return base_; }

 private:
  std::string base_;
  std::optional<Error> base_error_;
  hc::Client http_;
};

// The client for one operation acting with access_token, over oauth2::ProviderTransport (its
// time limits and bound on calls in flight); with skip_verify, the one that does not verify
// TLS certificates.
std::shared_ptr<APIClient> NewClient(const std::string& api, const std::string& access_token,
                                     bool skip_verify);

// The page number of the rel="next" link of a Link header value, 0 when there is none.
int NextPage(const std::string& link);

// "a/b" from path segments, each one escaped so it stays one segment.
std::string Segments(std::initializer_list<std::string_view> segments);

}  // namespace kelpo::remote::builtin::github
