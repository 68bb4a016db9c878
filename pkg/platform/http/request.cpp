/*
 * Builds the request that the mux and the router read, splitting the target into host, path and
 * query and parsing form values up front. Make derives these fields once, so later header changes
 * through MutableHeader do not update the host or the form values. Form and FormValue combine the
 * two parsed value sets, and ReleaseContent empties both.
 */
#include "platform/http/request.h"

#include "platform/encoding/percent.h"
#include "platform/encoding/text.h"

namespace kelpo::platform::http {

Request Request::Make(std::string method, std::string target, net::Headers headers,
                      std::string body, bool* ok) {
  Request r;
  r.method_ = std::move(method);
  r.target_ = std::move(target);
  r.headers_ = std::move(headers);
  r.body_ = std::move(body);
  if (ok) *ok = true;

  // t is a view into r.target_, which must stay unchanged while t is in use.
  std::string_view t = r.target_;
  if (t.starts_with('/') && t.find_first_of("%?") == std::string_view::npos) {
    // The common case: a plain origin-form path.
    r.path_ = r.raw_path_ = std::string(t);
  } else if (r.method_ == "CONNECT" && !t.starts_with("/")) {
    r.url_host_ = std::string(t);
  } else if (t != "*") {
    // Absolute form: scheme "://" authority path.
    if (auto colon = t.find("://"); colon != std::string_view::npos && !t.starts_with("/")) {
      r.url_scheme_ = encoding::ToLower(t.substr(0, colon));
      std::string_view rest = t.substr(colon + 3);
      size_t slash = rest.find_first_of("/?");
      r.url_host_ = std::string(rest.substr(0, slash));
      t = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    size_t q = t.find('?');
    std::string_view raw_path = t.substr(0, q);
    if (q != std::string_view::npos) {
      std::string_view query = t.substr(q + 1);
      // A fragment is cut off: "x=1#top" leaves "x=1".
      if (auto hash = query.find('#'); hash != std::string_view::npos)
        query = query.substr(0, hash);
      r.raw_query_ = std::string(query);
    }
    r.raw_path_ = std::string(raw_path);
    // In a path "+" stands for itself, not for a space. On a malformed escape the raw text serves
    // as the path and ok reports the failure.
    if (auto decoded = encoding::PercentDecode(raw_path, encoding::Plus::Literal)) {
      r.path_ = std::move(*decoded);
    } else {
      r.path_ = r.raw_path_;
      if (ok) *ok = false;
    }
    if (r.path_.empty() && !r.url_host_.empty()) r.path_.assign(1, '/');
  }
  // This is a copy, so Host() still answers after ReleaseContent has dropped the headers.
  r.host_ = !r.url_host_.empty() ? r.url_host_ : r.headers_.Get("Host");

  if (!r.raw_query_.empty()) r.query_ = net::ParseQuery(r.raw_query_);
  // Needs headers_ and body_ in place, since ContentType reads the header.
  if ((r.method_ == "POST" || r.method_ == "PUT" || r.method_ == "PATCH") &&
      r.ContentType() == "application/x-www-form-urlencoded") {
    r.post_form_ = net::ParseQuery(r.body_);
  }
  return r;
}

void Request::ReleaseContent() {
  // Assigning fresh objects frees the storage too (clear() would keep the capacity).
  headers_ = net::Headers();
  body_ = std::string();
  query_ = net::Values();
  post_form_ = net::Values();
}

net::Values Request::Form() const {
  net::Values all = post_form_;
  all.Append(query_);
  return all;
}

// The query is asked only when the body lookup finds nothing.
std::string Request::FormValue(std::string_view key) const {
  if (auto v = post_form_.Lookup(key)) return *v;
  return query_.Get(key);
}

// value owns the text that v trims, so it must live until the lower-casing. "Text/HTML ;
// charset=utf-8" gives "text/html".
std::string Request::ContentType() const {
  std::string value = headers_.Get("Content-Type");
  std::string_view v = value;
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return encoding::ToLower(v);
}

}  // namespace kelpo::platform::http
