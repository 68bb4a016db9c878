// Internal: one accepted connection, living on its own strand. It keeps a read (a wait for
// readability, holding no buffer while idle) outstanding at all times, parses requests as
// they come, runs them one after the other on the worker pool and writes their answers in
// order.
#pragma once

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/http/exchange.h"
#include "platform/http/server.h"
#include "platform/http/worker_pool.h"

namespace kelpo::platform::http::detail {

class Connection;

// What the server's connections share.
struct ServerCore {
  ServerOptions options;
  HandlerFunc root;
  std::shared_ptr<WorkerPool> pool;

  std::mutex mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  void Register(const std::shared_ptr<Connection>& c);
  void Unregister(Connection* c);
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using tcp = boost::asio::ip::tcp;
  // The socket is accepted on a strand of its own; its executor is that strand.
  using Strand = boost::asio::any_io_executor;

  Connection(std::shared_ptr<ServerCore> core, tcp::socket socket);
  const Strand& Executor() const { return strand_; }
  ~Connection();

  // Begins reading; call on the strand.
  void Start();
  // Any thread: queue answer bytes; last ends the current answer.
  void Send(std::shared_ptr<Exchange> ex, std::string bytes, bool last, bool keep_alive);
  // Any thread: drop the connection.
  void Abort();
  // Only while no I/O thread runs (server stop): close at once.
  void CloseNow();

 private:
  struct OutItem {
    std::shared_ptr<Exchange> ex;
    std::string bytes;
    bool last = false;
    bool keep_alive = true;
  };
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  void waitRead();
  void onReadable(boost::system::error_code ec);
  void parse();
  void startNext();
  void maybeContinue();
  void reject(int status, std::string_view text);
  void enqueue(OutItem item);
  void doWrite();
  void onWrite(boost::system::error_code ec, size_t n);
  void answerDone(bool keep_alive);
  void close();
  void peerFinished();

  std::shared_ptr<ServerCore> core_;
  tcp::socket socket_;
  Strand strand_;
  std::string remote_addr_;
  boost::beast::flat_buffer in_;
  std::optional<Parser> parser_;
  std::deque<boost::beast::http::request<boost::beast::http::string_body>> pending_;
  std::shared_ptr<Exchange> active_;
  std::deque<OutItem> out_;
  size_t writing_count_ = 0;  // items of out_ in the write now running
  bool reading_ = false;
  bool paused_ = false;
  bool read_eof_ = false;
  bool closed_ = false;
  bool continue_sent_ = false;
  // An unreadable request: its error answer goes out after the answers before it, then the
  // connection closes.
  bool rejected_ = false;
  bool rejection_queued_ = false;
  std::string rejection_;
};

}  // namespace kelpo::platform::http::detail
