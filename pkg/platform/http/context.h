// The per-request context that every step of a chain receives: the request with its path
// parameters, a typed key/value store, chain control, the recorded errors, and the answer.
//
// Conventions:
// - Chain control: a step passes the request on by calling Next() (or simply by returning:
//   the remaining steps then run after it) and ends the chain with Abort(). AbortWithStatus
//   and AbortWithError are the failure answers: a status with an empty body; the error of
//   AbortWithError is recorded for the request log only and never written to the client.
// - Status: SetStatus may be called any number of times; the last status set before the
//   first body byte is the one sent. Once a body byte was written the status is fixed.
// - Answers: JSON ("application/json; charset=utf-8", the value's text and a newline), XML
//   ("application/xml; charset=utf-8"), Text ("text/plain; charset=utf-8"), HTML, Redirect,
//   Data (raw bytes, with the content type given or none), and status-only answers
//   (SetStatus alone: empty body, no content type).
// - Writes are buffered until the handler returns (then sent with a content length) or
//   until Flush(), which switches the answer to a streamed body.
// - Long-lived answers: Defer() hands the answer over to a Stream that outlives the handler
//   (see stream.h); CloseNotify() gives the client-gone notice.
//
// A Context is a handle: copies refer to the same request. Its key/value store and chain
// state belong to the thread running the chain; after Defer(), answer only through the
// Stream. Once the chain has returned, the stored values, the path parameters and the
// request's header fields, body and form values are released (a long-lived stream must not
// pin them): a callback that runs later captures what it needs while the chain runs.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/stream.h"
#include "platform/net/headers.h"
#include "platform/net/values.h"

namespace kelpo::platform::http {

// Content types of the answers.
inline constexpr std::string_view kContentJSON = "application/json; charset=utf-8";
inline constexpr std::string_view kContentXML = "application/xml; charset=utf-8";
inline constexpr std::string_view kContentText = "text/plain; charset=utf-8";
inline constexpr std::string_view kContentHTML = "text/html; charset=utf-8";

// An unrecoverable failure raised on purpose (a wiring fault such as a missing context
// value). The router's recovery answers 500 and logs the message with the stack trace
// captured where it was raised.
class PanicError : public std::runtime_error {
 public:
  explicit PanicError(const std::string& message);
  const std::string& Trace() const { return trace_; }

 private:
  std::string trace_;
};
[[noreturn]] void Panic(const std::string& message);

namespace detail {
struct Exchange;
}

class Context;

// Form and XML binding fill a record through this customisation point, found by
// argument-dependent lookup:  void FromForm(const net::Values& values, T& record);
// It should copy each field from the value named exactly like the field. A record type
// without one binds as a default (empty) record. BindField helps writing it.
void BindField(const net::Values& values, std::string_view name, std::string& field);
void BindField(const net::Values& values, std::string_view name, int64_t& field);
void BindField(const net::Values& values, std::string_view name, int& field);
void BindField(const net::Values& values, std::string_view name, bool& field);

namespace detail {
template <class T>
concept HasFromForm = requires(const net::Values& v, T& t) {
  FromForm(v, t);
};
// The XML body as name/value pairs of the root element's child elements; fails when the
// body is not well-formed XML.
Result<net::Values> XMLFields(std::string_view body);
}  // namespace detail

class Context {
 public:
  explicit Context(std::shared_ptr<detail::Exchange> exchange);

  // --- request ---
  const Request& Req() const;
  // A path parameter of the matched route (":name" or "*name"), or "" when absent.
  std::string Param(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Params() const;
  std::string Query(std::string_view key) const;
  // Form value: a form-encoded body's value before the query string's.
  std::string FormValue(std::string_view key) const;
  // The client address: "X-Real-IP", else the first "X-Forwarded-For" entry, else the
  // connection's remote address (without port).
  std::string ClientIP() const;
  // The pattern of the matched route ("/api/repos/:owner/:name"), "" when none matched.
  const std::string& FullPath() const;
  // Name of the step now running ("" when unnamed).
  std::string HandlerName() const;

  // --- chain control ---
  void Next();
  void Abort();
  bool IsAborted() const;
  void AbortWithStatus(int code);
  void AbortWithError(int code, Error error);
  // Records an error for the request log without answering.
  void RecordError(Error error);
  const std::vector<Error>& Errors() const;

  // --- typed key/value store ---
  template <class T>
  void Set(std::string key, T value) {
    setAny(std::move(key), std::any(std::move(value)));
  }
  // The value under key when it is present and of type T, else nullptr.
  template <class T>
  T* Get(std::string_view key) {
    return std::any_cast<T>(getAny(key));
  }
  template <class T>
  const T* Get(std::string_view key) const {
    return std::any_cast<T>(const_cast<Context*>(this)->getAny(key));
  }
  // Like Get, but an absent value is a wiring fault: Panic (the router answers 500).
  template <class T>
  T& MustGet(std::string_view key) {
    T* value = Get<T>(key);
    if (!value) Panic("context value \"" + std::string(key) + "\" does not exist");
    return *value;
  }
  bool Has(std::string_view key) const;

  // --- answer ---
  void SetStatus(int code);
  int Status() const;
  // True once a byte of the body was written (the status is then fixed).
  bool BodyStarted() const;
  // Response headers; change them before the body starts.
  net::Headers& Header();
  void SetHeader(std::string name, std::string value);
  void AddHeader(std::string name, std::string value);

  kelpo::Status Write(std::string_view bytes);
  // Sends what was written so far as a chunk: the answer becomes a stream, which the server
  // drops when its client falls too far behind.
  kelpo::Status Flush();
  // For a handler that streams from a source of its own: waits until no more than max_backlog
  // bytes of the answer are still on their way to the client, so the source is read only as
  // fast as the client takes it. Fails once the client has gone.
  kelpo::Status Drain(size_t max_backlog);

  template <class T>
  void JSON(int code, const T& value) {
    writeJSON(code, nlohmann::json(value));
  }
  void XML(int code, std::string_view document);
  void Text(int code, std::string_view text);
  void HTML(int code, std::string_view html);
  // Raw bytes; an empty content_type adds no "Content-Type". A body passed as an rvalue
  // string is taken over instead of copied.
  void Data(int code, std::string_view content_type, std::string bytes);
  // Redirect to location (a relative path is resolved against the request's path, the
  // result cleaned; the query is kept). GET and HEAD get a small HTML body.
  void Redirect(int code, std::string_view location);

  // --- body binding ---
  // JSON when the content type is "application/json", XML for "application/xml" or
  // "text/xml", otherwise (and for every GET) the form values through FromForm. On a
  // decoding error: 400 failure answer with the error recorded, and false.
  template <class T>
  bool Bind(T& record) {
    if (auto st = ShouldBind(record); !st) {
      AbortWithError(400, st.error());
      return false;
    }
    return true;
  }
  // The same decoding without any answer.
  template <class T>
  kelpo::Status ShouldBind(T& record) {
    switch (bindKind()) {
      case BindKind::kJSON: {
        auto parsed = parseJSONBody();
        if (!parsed) return std::unexpected(parsed.error());
        try {
          parsed->get_to(record);
        } catch (const std::exception& e) {
          return Fail(e.what());
        }
        return {};
      }
      case BindKind::kXML: {
        auto fields = detail::XMLFields(Req().Body());
        if (!fields) return std::unexpected(fields.error());
        if constexpr (detail::HasFromForm<T>) FromForm(*fields, record);
        return {};
      }
      case BindKind::kForm:
        if constexpr (detail::HasFromForm<T>) FromForm(Req().Form(), record);
        return {};
    }
    return {};
  }

  // --- long-lived answers ---
  // Hands the answer to a Stream: the answer is no longer completed when the chain
  // returns. Whatever was buffered by Write is sent first. Calling it twice returns the
  // same stream.
  std::shared_ptr<Stream> Defer();
  bool Deferred() const;
  // The client-gone notice of this request (see CloseSignal).
  std::shared_ptr<CloseSignal> CloseNotify() const;
  bool ClientGone() const;
  // Runs fn once the answer is complete: when the chain returns, or for a deferred answer
  // when its stream ends. The request log uses this.
  void OnAnswered(std::function<void()> fn);
  // Time since the request was read.
  std::chrono::nanoseconds Elapsed() const;

  // Internal: the router sets the chain it runs.
  void SetChain(const std::vector<Handler>* chain, std::string full_path,
                std::vector<std::pair<std::string, std::string>> params);
  detail::Exchange& Exchange() const { return *ex_; }

 private:
  enum class BindKind { kJSON, kXML, kForm };
  BindKind bindKind() const;
  Result<nlohmann::json> parseJSONBody() const;
  void writeJSON(int code, const nlohmann::json& value);
  void setAny(std::string key, std::any value);
  std::any* getAny(std::string_view key);

  std::shared_ptr<detail::Exchange> ex_;
};

// Encodes a JSON value as the answers do: invalid UTF-8 replaced, no pretty printing.
std::string EncodeJSON(const nlohmann::json& value);

}  // namespace kelpo::platform::http
