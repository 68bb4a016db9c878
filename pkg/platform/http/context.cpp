/*
 * Runs a request's chain of steps and turns what they do into one answer. A Context holds just a
 * shared pointer to the exchange, so its copies share the step index, stored values, recorded
 * errors and answer. SetChain must come before Next, which walks the chain by that index; Abort
 * ends the walk by moving the index past the chain's end. The answer methods pass status, type and
 * bytes on to the exchange, and binding picks a decoder from the method and content type.
 */
#include "platform/http/context.h"

#include <boost/stacktrace.hpp>
#include <charconv>
#include <climits>
#include <sstream>

#include "platform/encoding/markup.h"
#include "platform/encoding/percent.h"
#include "platform/encoding/text.h"
#include "platform/http/internal/exchange.h"
#include "platform/http/path.h"

namespace kelpo::platform::http {

namespace {

// Larger than a real chain's size, so the loop in Next stops. Half of INT_MAX leaves room for the
// increments that each enclosing Next still makes on its way out, without overflow, and IsAborted
// compares with >= because of them.
constexpr int kAbortIndex = INT_MAX / 2;

std::string trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

using encoding::HTMLEscape;

// A redirect's address keeps its ASCII as written; only bytes beyond it are escaped.
constexpr encoding::ByteSet kASCII = encoding::ByteSet::Range(0x00, 0x7F);

std::string statusText(int code) {
  switch (code) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    default:
      return "Redirect";
  }
}

}  // namespace

// The trace is taken in the constructor, before the throw unwinds the stack, so the raising frames
// are still in it.
PanicError::PanicError(const std::string& message) : std::runtime_error(message) {
  std::ostringstream trace;
  trace << boost::stacktrace::stacktrace();
  trace_ = trace.str();
}

void Panic(const std::string& message) { throw PanicError(message); }

void BindField(const net::Values& values, std::string_view name, std::string& field) {
  if (auto v = values.Lookup(name)) field = *v;
}

void BindField(const net::Values& values, std::string_view name, int64_t& field) {
  if (auto v = values.Lookup(name)) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The whole text must be a number: "12x" stops at the x, and an empty or overflowing value
    // sets ec; in each case the field keeps its value.
    if (ec == std::errc() && p == v->data() + v->size()) field = n;
  }
}

void BindField(const net::Values& values, std::string_view name, int& field) {
  // Starting from the current value means that a missing or unreadable entry writes the same
  // number back. 3000000000 fits the 64-bit parse but not an int, so it is dropped rather than cut
  // down.
  int64_t n = field;
  BindField(values, name, n);
  if (n >= INT_MIN && n <= INT_MAX) field = static_cast<int>(n);
}

void BindField(const net::Values& values, std::string_view name, bool& field) {
  if (auto v = values.Lookup(name)) {
    // A form's check box sends "on" when checked and an empty value reads as unchecked;
    // another text leaves the field as it was.
    if (*v == "on") {
      field = true;
    } else if (v->empty()) {
      field = false;
    } else if (auto b = encoding::ParseBool(*v)) {
      field = *b;
    }
  }
}

std::string EncodeJSON(const nlohmann::json& value) {
  // The default error handler throws on invalid UTF-8; replace puts U+FFFD there, so a bad string
  // can't fail the answer.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Context::Context(std::shared_ptr<detail::Exchange> exchange) : ex_(std::move(exchange)) {}

const Request& Context::Req() const { return ex_->request; }

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : ex_->params) {
    if (k == name) return v;
  }
  return {};
}

const std::vector<std::pair<std::string, std::string>>& Context::Params() const {
  return ex_->params;
}

std::string Context::Query(std::string_view key) const { return ex_->request.Query(key); }

std::string Context::FormValue(std::string_view key) const { return ex_->request.FormValue(key); }

std::string Context::ClientIP() const {
  const auto& req = ex_->request;
  std::string real = trimSpace(req.Header("X-Real-IP"));
  if (!real.empty()) return real;
  std::string forwarded = req.Header("X-Forwarded-For");
  if (!forwarded.empty()) {
    // "a, b" yields "a". Without a comma, find returns npos and substr takes the whole text.
    std::string first = trimSpace(std::string_view(forwarded).substr(0, forwarded.find(',')));
    if (!first.empty()) return first;
  }
  std::string_view addr = req.RemoteAddr();
  if (addr.starts_with('[')) {
    size_t end = addr.find(']');
    // For "[::1]:80" the bracket is at 4, so 3 characters from position 1 give "::1".
    return std::string(addr.substr(1, end == std::string_view::npos ? addr.size() : end - 1));
  }
  size_t colon = addr.rfind(':');
  return std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
}

const std::string& Context::FullPath() const { return ex_->full_path; }

std::string Context::HandlerName() const {
  const auto* chain = ex_->chain;
  // The index is -1 before the first Next and far past the end after Abort, so a step that has
  // aborted gets "" here.
  if (!chain || ex_->index < 0 || ex_->index >= static_cast<int>(chain->size())) return {};
  return (*chain)[ex_->index].name;
}

// Nested calls share one index, so no step runs twice. With three steps where the first calls
// Next, the inner loop runs steps 1 and 2 and leaves the index at 3; back in the outer loop it
// becomes 4 and the walk ends.
void Context::Next() {
  auto& ex = *ex_;
  if (!ex.chain) return;
  ex.index++;
  while (ex.index < static_cast<int>(ex.chain->size())) {
    const Handler& h = (*ex.chain)[ex.index];
    if (h.fn) h.fn(*this);
    ex.index++;
  }
}

// This only keeps later steps from starting. The calling step goes on until it returns by itself.
void Context::Abort() { ex_->index = kAbortIndex; }

bool Context::IsAborted() const { return ex_->index >= kAbortIndex; }

void Context::AbortWithStatus(int code) {
  SetStatus(code);
  Abort();
}

void Context::AbortWithError(int code, Error error) {
  RecordError(std::move(error));
  AbortWithStatus(code);
}

void Context::RecordError(Error error) { ex_->errors.push_back(std::move(error)); }

const std::vector<Error>& Context::Errors() const { return ex_->errors; }

void Context::setAny(std::string key, std::any value) {
  for (auto& [k, v] : ex_->values) {
    if (k == key) {
      // The old value is destroyed here, so a pointer that Get returned for this key must not be
      // used afterwards.
      v = std::move(value);
      return;
    }
  }
  ex_->values.emplace_back(std::move(key), std::move(value));
}

std::any* Context::getAny(std::string_view key) {
  for (auto& [k, v] : ex_->values) {
    if (k == key) return &v;
  }
  // any_cast of a null pointer gives null, so Get needs no check of its own for an absent key.
  return nullptr;
}

bool Context::Has(std::string_view key) const {
  return const_cast<Context*>(this)->getAny(key) != nullptr;
}

void Context::SetStatus(int code) { ex_->SetStatus(code); }

int Context::Status() const { return ex_->Status(); }

bool Context::BodyStarted() const { return ex_->BodyStarted(); }

net::Headers& Context::Header() { return ex_->headers; }

void Context::SetHeader(std::string name, std::string value) {
  ex_->SetHeader(std::move(name), std::move(value));
}

void Context::AddHeader(std::string name, std::string value) {
  ex_->AddHeader(std::move(name), std::move(value));
}

kelpo::Status Context::Write(std::string_view bytes) { return ex_->Write(bytes, false); }

kelpo::Status Context::Flush() { return ex_->Write({}, true); }

kelpo::Status Context::Drain(size_t max_backlog) {
  if (!ex_->WaitBacklog(max_backlog)) return Fail("http: client connection closed");
  return {};
}

void Context::writeJSON(int code, const nlohmann::json& value) {
  ex_->Complete(code, kContentJSON, EncodeJSON(value) + "\n");
}

void Context::XML(int code, std::string_view document) {
  ex_->Complete(code, kContentXML, std::string(document));
}

void Context::Text(int code, std::string_view text) {
  ex_->Complete(code, kContentText, std::string(text));
}

void Context::HTML(int code, std::string_view html) {
  ex_->Complete(code, kContentHTML, std::string(html));
}

void Context::Data(int code, std::string_view content_type, std::string bytes) {
  ex_->Complete(code, content_type, std::move(bytes));
}

void Context::Redirect(int code, std::string_view location) {
  std::string url(location);
  bool absolute = url.find("://") != std::string::npos && url.find("://") < url.find('/');
  if (!absolute && !url.starts_with("//")) {
    std::string old = ex_->request.Path().empty() ? "/" : ex_->request.Path();
    if (url.empty() || url.front() != '/') {
      // Everything after the last slash of the request's path is replaced: "next" requested from
      // "/a/b" becomes "/a/next".
      url = old.substr(0, old.rfind('/') + 1) + url;
    }
    std::string query;
    // The query is set aside so that CleanPath can't alter slashes or dots inside it.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = url.ends_with('/');
    url = CleanPath(url);
    // Restores a final slash that cleaning removed; the second test avoids doubling one it kept.
    if (trailing && !url.ends_with('/')) url += '/';
    url += query;
  }
  url = encoding::PercentEscape(url, kASCII);
  const auto& method = ex_->request.Method();
  // Read before the type is set below, as otherwise the body would be skipped too.
  bool had_type = ex_->headers.Has("Content-Type");
  SetHeader("Location", url);
  if (!had_type && (method == "GET" || method == "HEAD")) {
    SetHeader("Content-Type", std::string(kContentHTML));
  }
  // Must precede Write, since the first body byte fixes the status.
  SetStatus(code);
  if (!had_type && method == "GET") {
    (void)Write("<a href=\"" + HTMLEscape(url) + "\">" + statusText(code) + "</a>.\n\n");
  }
}

Context::BindKind Context::bindKind() const {
  const auto& req = ex_->request;
  // GET is tested first, so a JSON content type on a GET still binds the form values.
  if (req.Method() == "GET") return BindKind::kForm;
  std::string type = req.ContentType();
  if (type == "application/json") return BindKind::kJSON;
  if (type == "application/xml" || type == "text/xml") return BindKind::kXML;
  return BindKind::kForm;
}

Result<nlohmann::json> Context::parseJSONBody() const {
  const std::string& body = ex_->request.Body();
  if (body.empty()) return Fail("EOF");
  try {
    return nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

std::shared_ptr<Stream> Context::Defer() {
  // The exchange keeps only a weak pointer and so doesn't keep its stream alive. The same stream
  // comes back as long as someone holds it.
  auto existing = ex_->stream.lock();
  if (existing) return existing;
  ex_->MarkDeferred();
  auto stream = std::make_shared<Stream>(ex_);
  ex_->stream = stream;
  // Whatever the handler buffered goes out first.
  (void)ex_->Write({}, ex_->BodyStarted());
  return stream;
}

bool Context::Deferred() const { return ex_->Deferred(); }

std::shared_ptr<CloseSignal> Context::CloseNotify() const { return ex_->gone; }

bool Context::ClientGone() const { return ex_->gone->Fired(); }

void Context::OnAnswered(std::function<void()> fn) { ex_->OnAnswered(std::move(fn)); }

std::chrono::nanoseconds Context::Elapsed() const {
  return std::chrono::steady_clock::now() - ex_->start;
}

void Context::SetChain(const std::vector<Handler>* chain, std::string full_path,
                       std::vector<std::pair<std::string, std::string>> params) {
  ex_->chain = chain;
  // Next increments before it runs a step, so -1 makes step 0 the first. The chain itself is not
  // copied and must outlive the run.
  ex_->index = -1;
  ex_->full_path = std::move(full_path);
  ex_->params = std::move(params);
}

}  // namespace kelpo::platform::http
