#include "platform/http/stream.h"

#include "platform/http/context.h"
#include "platform/http/internal/exchange.h"
#include "platform/http/internal/worker_pool.h"

namespace kelpo::platform::http {

bool CloseSignal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

uint64_t CloseSignal::Subscribe(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (fired_) {
    lock.unlock();
    fn();
    return 0;
  }
  uint64_t id = next_id_++;
  subscribers_.emplace_back(id, std::move(fn));
  return id;
}

void CloseSignal::Unsubscribe(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(subscribers_, [&](const auto& s) { return s.first == id; });
}

void CloseSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool CloseSignal::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return fired_; });
}

void CloseSignal::Fire() {
  std::vector<std::pair<uint64_t, std::function<void()>>> subscribers;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    subscribers.swap(subscribers_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : subscribers) fn();
}

Stream::Stream(std::shared_ptr<detail::Exchange> exchange) : ex_(std::move(exchange)) {}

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
  ex_->Complete(code, kContentJSON, EncodeJSON(value) + "\n");
  ex_->Finish();
}

void Stream::Text(int code, std::string_view text) {
  ex_->Complete(code, kContentText, text);
  ex_->Finish();
}

void Stream::Data(int code, std::string_view content_type, std::string_view bytes) {
  ex_->Complete(code, content_type, bytes);
  ex_->Finish();
}

void Stream::Finish(int code) {
  ex_->SetStatus(code);
  ex_->Finish();
}

void Stream::OnClose(std::function<void()> fn) { ex_->OnEnd(std::move(fn)); }

void Stream::OnWritten(std::function<void(bool whole)> fn) { ex_->OnWritten(std::move(fn)); }

bool Stream::Closed() const { return ex_->Ended(); }

std::shared_ptr<CloseSignal> Stream::CloseNotify() const { return ex_->gone; }

bool Stream::Post(std::function<void()> fn) const {
  auto pool = ex_->pool.lock();
  return pool && pool->Post(std::move(fn));
}

size_t Stream::Backlog() const { return ex_->backlog.load(); }

}  // namespace kelpo::platform::http
