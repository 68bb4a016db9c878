/*
 * Passes a streamed answer body from a reader thread, which runs the transport call, to whoever
 * calls Read, through a State that both sides share under one mutex and one condition variable.
 * Open starts the thread and waits for the head; after that on_chunk fills buf and Read empties
 * it, each waking the other. The thread holds its own reference to the State, and the destructor
 * closes the stream before joining, so that a waiting reader thread is released first.
 */
#include "platform/docker/stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/docker/errors.h"

namespace kelpo::platform::docker {

namespace {
// Body bytes held ahead of the reader; the connection waits while this much is unread.
constexpr std::size_t kMaxBuffered = 64 << 10;
// Of an error answer only this much is kept for the message.
constexpr std::size_t kMaxErrorBody = 64 << 10;
}  // namespace

struct Stream::State {
  std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  std::size_t pos = 0;  // bytes of buf already read
  bool head = false;
  int status = 0;
  std::string reason;
  std::string error_body;
  bool done = false;    // the transport call has returned
  bool closed = false;  // Close was called
  std::optional<Error> error;
  httpclient::CancelToken cancel = httpclient::CancelToken::New();
};

Result<std::unique_ptr<Stream>> Stream::Open(std::shared_ptr<httpclient::Transport> transport,
                                             httpclient::Request request) {
  auto state = std::make_shared<State>();
  request.cancel = state->cancel;
  std::unique_ptr<Stream> stream(new Stream(state));

  // The reader thread owns the connection; the state outlives whichever side ends first.
  stream->thread_ =
      std::thread([state, transport = std::move(transport), request = std::move(request)] {
        auto on_head = [&](const httpclient::Response& head) {
          std::lock_guard lock(state->mu);
          state->head = true;
          state->status = head.status;
          state->reason = head.reason;
          state->cv.notify_all();
          return !state->closed;
        };
        auto on_chunk = [&](std::string_view chunk) {
          std::unique_lock lock(state->mu);
          if (state->status >= 400) {
            // Past the limit room is 0 and nothing is added, yet the callback goes on returning
            // true unless closed, so the body is still read to its end.
            std::size_t room = kMaxErrorBody - std::min(kMaxErrorBody, state->error_body.size());
            state->error_body.append(chunk.substr(0, room));
            return !state->closed;
          }
          // The limit is tested before the append, so the unread part may exceed it by up to one
          // chunk, and a chunk larger than the limit still gets through.
          state->cv.wait(
              lock, [&] { return state->closed || state->buf.size() - state->pos < kMaxBuffered; });
          if (state->closed) return false;
          if (state->pos > 0 && state->pos == state->buf.size()) {
            state->buf.clear();
            state->pos = 0;
          } else if (state->pos > kMaxBuffered) {
            // Drops the read prefix only once it is long, so that small reads do not each cause
            // the unread rest to be moved.
            state->buf.erase(0, state->pos);
            state->pos = 0;
          }
          state->buf.append(chunk);
          state->cv.notify_all();
          return true;
        };
        auto res = transport->Stream(request, on_chunk, on_head);
        std::lock_guard lock(state->mu);
        state->done = true;
        if (!res && !state->closed) state->error = res.error();
        state->cv.notify_all();
      });

  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->head || state->done; });
  if (!state->head) {
    Error err = state->error.value_or(Error("no answer from the Docker Engine"));
    lock.unlock();
    return Fail(err);
  }
  if (state->status >= 400) {
    // The reader thread is still gathering the error body; it is complete only once done is set.
    state->cv.wait(lock, [&] { return state->done; });
    Error err = EngineError(state->status, state->reason, state->error_body);
    lock.unlock();
    return Fail(err);
  }
  return stream;
}

Stream::~Stream() {
  Close();
  if (thread_.joinable()) thread_.join();
}

Result<std::size_t> Stream::Read(char* out, std::size_t size) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(
      lock, [&] { return state_->closed || state_->done || state_->pos < state_->buf.size(); });
  if (state_->closed) return 0;
  // Buffered bytes go out before an error is reported, so a broken connection still delivers what
  // arrived.
  if (state_->pos < state_->buf.size()) {
    std::size_t n = std::min(size, state_->buf.size() - state_->pos);
    std::memcpy(out, state_->buf.data() + state_->pos, n);
    state_->pos += n;
    state_->cv.notify_all();  // the connection may be waiting for room
    return n;
  }
  if (state_->error) return Fail(*state_->error);
  return 0;
}

void Stream::Close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    state_->cv.notify_all();
  }
  // Comes after closed is set, so the reader thread does not record the failure caused by the
  // cancellation as an error.
  state_->cancel.Cancel();
}

}  // namespace kelpo::platform::docker
