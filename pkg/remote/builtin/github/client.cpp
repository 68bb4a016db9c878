#include "remote/builtin/github/client.h"

#include "platform/encoding/percent.h"
#include "platform/encoding/quote.h"
#include "platform/httpclient/url.h"
#include "platform/net/values.h"

namespace kelpo::remote::builtin::github {

APIClient::APIClient(std::string base, std::shared_ptr<hc::RoundTripper> transport)
    : base_(std::move(base)), http_(std::move(transport)) {
  auto u = hc::ParseURL(base_);
  if (!u) {
    base_error_ = u.error();
  } else if (u->Scheme.empty() || u->Host.empty()) {
    base_error_ = Error("unsupported API base address " + platform::encoding::Quote(base_));
  }
}

Result<APIAnswer> APIClient::Do(const std::string& method, const std::string& path,
                                const Json* body) const {
  if (base_error_) return Fail(*base_error_);
  hc::Request req;
  req.method = method;
  req.url = base_ + path;
  req.headers.Set("Accept", kAcceptV3);
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = body->dump();
  }
  auto res = http_.Do(req);
  if (!res) return Fail(res.error());

  APIAnswer out;
  out.status = res->status;
  out.next_page = NextPage(res->headers.Get("Link"));
  if (res->status < 200 || res->status > 299) {
    // GitHub's own message, as it sent it.
    std::string message;
    std::string details;
    if (auto doc = ParseJson(res->body); doc && doc->is_object()) {
      if (auto m = doc->find("message"); m != doc->end() && m->is_string()) message = *m;
      if (auto e = doc->find("errors"); e != doc->end() && e->is_array() && !e->empty()) {
        details = " " + e->dump();
      }
    }
    if (message.empty()) message = hc::StatusText(res->status);
    std::string shown = req.url;
    auto kind = res->status == 404 ? ErrorKind::NotFound : ErrorKind::Other;
    return Fail(method + " " + shown + ": " + std::to_string(res->status) + " " + message + details,
                kind);
  }
  if (res->body.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto doc = ParseJson(res->body);
    if (!doc) return Fail(doc.error());
    out.body = std::move(*doc);
  }
  return out;
}

std::shared_ptr<APIClient> NewClient(const std::string& api, const std::string& access_token,
                                     bool skip_verify) {
  auto t = std::make_shared<oauth2::Transport>();
  t->Token = std::make_shared<oauth2::Token>();
  t->Token->AccessToken = access_token;
  // Both share the time limits and the bound on calls in flight of every call to GitHub.
  if (skip_verify) t->Inner = oauth2::ProviderTransport(true);
  return std::make_shared<APIClient>(api, t);
}

int NextPage(const std::string& link) {
  // <https://api.github.com/user/orgs?page=2>; rel="next", <...?page=5>; rel="last"
  size_t pos = 0;
  while (pos < link.size()) {
    size_t comma = link.find(',', pos);
    std::string part =
        link.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? link.size() : comma + 1;
    auto open = part.find('<'), close = part.find('>');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string target = part.substr(open + 1, close - open - 1);
    std::string params = part.substr(close + 1);
    bool next = false;
    size_t p = 0;
    while (p < params.size()) {
      size_t semi = params.find(';', p);
      std::string param =
          params.substr(p, semi == std::string::npos ? std::string::npos : semi - p);
      p = semi == std::string::npos ? params.size() : semi + 1;
      auto trim = [](std::string s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
        return s;
      };
      param = trim(param);
      if (param == "rel=\"next\"" || param == "rel=next") next = true;
    }
    if (!next) continue;
    auto u = hc::ParseURL(target);
    if (!u) return 0;
    auto q = platform::net::ParseQueryStrict(u->RawQuery);
    std::string page = q ? q->Get("page") : "";
    try {
      size_t used = 0;
      int n = std::stoi(page, &used);
      return used == page.size() && n > 0 ? n : 0;
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

std::string Segments(std::initializer_list<std::string_view> segments) {
  std::string out;
  for (auto s : segments) {
    if (!out.empty()) out += '/';
    out += platform::encoding::PathSegmentEscape(s);
  }
  return out;
}

}  // namespace kelpo::remote::builtin::github
