// The incoming HTTP request as handlers see it: method, target, headers, body, and the
// query and form values decoded from them.
#pragma once

#include <string>
#include <string_view>

#include "platform/net/headers.h"
#include "platform/net/values.h"

namespace kelpo::platform::http {

class Request {
 public:
  Request() = default;

  // Builds a request the way the server does after parsing one: target may be origin form
  // ("/a/b?x=1"), absolute form ("http://host:8080/a?x=1"), "*" or an authority (CONNECT).
  // Path, query, host and form values are derived from the parts. Fails (ok=false) only
  // when the target's path carries a malformed percent escape.
  static Request Make(std::string method, std::string target, net::Headers headers = {},
                      std::string body = {}, bool* ok = nullptr);

  // "GET", "POST", ... as received.
  const std::string& Method() const { return method_; }
  // The request target exactly as received.
  const std::string& Target() const { return target_; }
  // The decoded path ("/api/repos/a/b"); "" for "*" and CONNECT authorities.
  const std::string& Path() const { return path_; }
  // The path as it was written in the target, escapes kept.
  const std::string& RawPath() const { return raw_path_; }
  // The query text after '?', undecoded.
  const std::string& RawQuery() const { return raw_query_; }
  // The scheme and host of an absolute target ("" for origin-form targets).
  const std::string& URLScheme() const { return url_scheme_; }
  const std::string& URLHost() const { return url_host_; }
  // The host the request names: the absolute target's host, else the "Host" header.
  const std::string& Host() const { return host_; }
  // Protocol text such as "HTTP/1.1".
  const std::string& Proto() const { return proto_; }
  // The peer's address, "ip:port" ("[ip6]:port" for IPv6).
  const std::string& RemoteAddr() const { return remote_addr_; }
  // Plain HTTP only: there is no TLS listener.
  bool TLS() const { return false; }

  const net::Headers& Header() const { return headers_; }
  std::string Header(std::string_view name) const { return headers_.Get(name); }
  // The media type of "Content-Type", parameters dropped, lower-cased ("application/json").
  std::string ContentType() const;

  // The raw body bytes (chunked bodies already decoded).
  const std::string& Body() const { return body_; }

  // Values of the query string.
  const net::Values& Query() const { return query_; }
  std::string Query(std::string_view key) const { return query_.Get(key); }
  // Values of a form-encoded body ("application/x-www-form-urlencoded" on POST, PUT and
  // PATCH); empty otherwise.
  const net::Values& PostForm() const { return post_form_; }
  std::string PostFormValue(std::string_view key) const { return post_form_.Get(key); }
  // Body values first, then query values: FormValue gives a body value before a query one.
  net::Values Form() const;
  std::string FormValue(std::string_view key) const;

  // Setters for the server and for tests that build requests by hand.
  void SetProto(std::string proto) { proto_ = std::move(proto); }
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }
  void SetHost(std::string host) { host_ = std::move(host); }
  net::Headers& MutableHeader() { return headers_; }

  // Drops the header fields, the body and the query and form values, keeping the request
  // line, the host and the peer's address. The server does this for a deferred answer once
  // its chain has returned: an open stream should not hold what only the chain needed.
  void ReleaseContent();

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  std::string url_scheme_;
  std::string url_host_;
  std::string host_;
  std::string proto_ = "HTTP/1.1";
  std::string remote_addr_;
  net::Headers headers_;
  std::string body_;
  net::Values query_;
  net::Values post_form_;
};

}  // namespace kelpo::platform::http
