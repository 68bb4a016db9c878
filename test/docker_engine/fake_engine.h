// A scripted stand-in for the Docker Engine on a loopback TCP port, for the few cases a real
// engine cannot be made to produce (an inspection that fails, a log request that fails after
// the container ran). It speaks plain HTTP/1.1; each request goes to the handler the test
// gives, and every request is recorded.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelpo::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string body;
};

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FakeEngine {
 public:
  using Handler = std::function<FakeAnswer(const FakeRequest&)>;

  explicit FakeEngine(Handler handler);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // "tcp://127.0.0.1:PORT"
  std::string Host() const;
  std::vector<FakeRequest> Requests() const;

 private:
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;
  std::vector<std::thread> conns_;
  std::vector<int> conn_fds_;
  bool stopping_ = false;
};

}  // namespace kelpo::testing
