/*
 * A thin handle over the shared exchange, which holds the request, the answer's state and the
 * backlog count. Setters and writes are forwarded to it, and each way of ending the answer from
 * here goes through its Finish.
 */
#include "platform/http/stream.h"

#include "platform/http/context.h"
#include "platform/http/internal/exchange.h"
#include "platform/http/internal/worker_pool.h"

namespace kelpo::platform::http {

Stream::Stream(std::shared_ptr<detail::Exchange> exchange) : ex_(std::move(exchange)) {}

// Also runs after Close or a whole answer, so Finish has to accept repeated calls.
Stream::~Stream() { ex_->Finish(); }

const Request& Stream::Req() const { return ex_->request; }

void Stream::SetStatus(int code) { ex_->SetStatus(code); }

void Stream::SetHeader(std::string name, std::string value) {
  ex_->SetHeader(std::move(name), std::move(value));
}

void Stream::AddHeader(std::string name, std::string value) {
  ex_->AddHeader(std::move(name), std::move(value));
}

Status Stream::Write(std::string_view bytes) { return ex_->Write(bytes, true); }

void Stream::Close() { ex_->Finish(); }

void Stream::JSON(int code, const nlohmann::json& value) {
  // The newline is part of the body and its length: {"build":3} is sent as 12 bytes.
  ex_->Complete(code, kContentJSON, EncodeJSON(value) + "\n");
  ex_->Finish();
}

void Stream::Text(int code, std::string_view text) {
  ex_->Complete(code, kContentText, std::string(text));
  ex_->Finish();
}

void Stream::Data(int code, std::string_view content_type, std::string_view bytes) {
  ex_->Complete(code, content_type, std::string(bytes));
  ex_->Finish();
}

void Stream::Finish(int code) {
  // The status must be set before Finish, which ends the answer.
  ex_->SetStatus(code);
  ex_->Finish();
}

void Stream::OnClose(std::function<void()> fn) { ex_->OnEnd(std::move(fn)); }

void Stream::OnWritten(std::function<void(bool whole)> fn) { ex_->OnWritten(std::move(fn)); }

bool Stream::Closed() const { return ex_->Ended(); }

std::shared_ptr<CloseSignal> Stream::CloseNotify() const { return ex_->gone; }

bool Stream::Post(std::function<void()> fn) const {
  // The stream does not keep the pool alive: if it is gone, fn is dropped and the result is false.
  // The locked pointer holds the pool for the length of the call.
  auto pool = ex_->pool.lock();
  return pool && pool->Post(std::move(fn));
}

size_t Stream::Backlog() const { return ex_->backlog.load(); }

}  // namespace kelpo::platform::http
