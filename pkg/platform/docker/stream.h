// A streamed answer body of the Docker Engine (a container's output), read on one thread and
// closable from any other.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>

#include "platform/error/error.h"
#include "platform/httpclient/httpclient.h"

namespace kelpo::platform::docker {

class Stream {
 public:
  // Sends the request and waits for the answer's head. An answer of status 400 or above is
  // read to its end and returned as an error (see Client); a request that got no answer
  // returns the transport's error.
  static Result<std::unique_ptr<Stream>> Open(std::shared_ptr<httpclient::Transport> transport,
                                              httpclient::Request request);

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Closes the stream and waits for its reader thread.
  ~Stream();

  // Reads up to size bytes (size > 0) as they arrive; 0 at the end of the body, and at once
  // after Close. A connection that breaks before the end is an error.
  Result<std::size_t> Read(char* buf, std::size_t size);

  // Ends the stream: a Read in progress returns 0 at once, the connection is dropped. Callable
  // from any thread, any number of times.
  void Close();

  struct State;

 private:
  explicit Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace kelpo::platform::docker
