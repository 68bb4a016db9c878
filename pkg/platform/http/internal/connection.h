// Internal: one accepted connection. A wait for readability is always outstanding (holding
// no buffer while idle), so a departed peer is seen at once. Complete requests run one after
// the other, each on the thread that read it once the read handler returns (see WorkerPool);
// their answers are written by whichever thread produces them: a non-blocking send straight
// away when nothing is queued before them, otherwise queued for an asynchronous write. An
// ordinary request thus never changes threads. Handlers of the connection may run on any
// of the server's threads: the read side is serialised by read_mu_ (one wait outstanding at
// a time), everything shared by mu_.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http/internal/exchange.h"
#include "platform/http/internal/worker_pool.h"
#include "platform/http/server.h"

namespace kelpo::platform::http::detail {

class Connection;

// Whether, and how, a connection waits for a request: between requests (idle), or for the
// rest of a request's header (a new connection counts as one whose header has begun).
enum class WaitKind { kNone, kIdle, kHeader };

// A connection's place among the waiting ones of its shard; guarded by that shard's mu.
struct WaitSlot {
  WaitKind kind = WaitKind::kNone;
  Connection* prev = nullptr;
  Connection* next = nullptr;
  std::chrono::steady_clock::time_point since;
};

// The waiting connections of one io_context, of each kind in the order they began to wait
// (a wait's start only grows along a list, so the fronts are the first to expire). A shard
// per context keeps the threads of different contexts from sharing a lock as their
// connections go from waiting to answered and back, twice a request.
struct WaitShard {
  struct List {
    Connection* front = nullptr;
    Connection* back = nullptr;
  };
  std::mutex mu;
  List idle;
  List header;
};

// What the server's connections share.
struct ServerCore {
  ServerOptions options;
  HandlerFunc root;
  std::shared_ptr<WorkerPool> pool;
  size_t max_connections = 0;  // the options' limit, or the one derived from descriptors
  // One for each of the pool's contexts; fixed once the server is made.
  std::vector<std::unique_ptr<WaitShard>> shards;

  // Guards connections; taken before a shard's mu when both are needed.
  std::mutex mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  void Register(const std::shared_ptr<Connection>& c);
  void Unregister(Connection* c);

  // Moves c to the back of kind's list (from now) unless it is there already.
  void SetWaiting(Connection* c, WaitKind kind);
  struct Victim {
    std::weak_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };
  // The waiting connections whose time is up.
  std::vector<Victim> Expired(std::chrono::steady_clock::time_point now);
  // The connection that has waited longest, of either kind.
  std::optional<Victim> Longest();
  size_t Count();

 private:
  // With c's shard's mu held.
  static void unlinkLocked(WaitShard& shard, Connection* c);
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using tcp = boost::asio::ip::tcp;
  using Executor = boost::asio::io_context::executor_type;

  // shard: the core's shard of the context whose executor this is.
  Connection(std::shared_ptr<ServerCore> core, WaitShard& shard, tcp::socket socket,
             Executor executor);
  ~Connection();

  // The acceptor's thread, once registered: the wait for the first request's header counts
  // from here, so that connections wait in the order they were accepted.
  void Accepted();
  // Begins reading.
  void Start();
  // Any thread: answer bytes of ex; last ends the answer. Never blocks.
  // head (an answer's header block, or empty) goes out right before bytes, in the same write.
  void Send(const std::shared_ptr<Exchange>& ex, std::string head, std::string bytes, bool last,
            bool keep_alive);
  // Any thread: drop the connection.
  void Abort();
  // Only while no server thread runs (server stop): close at once.
  void CloseNow();
  // Any thread: drops the connection if it still waits for a request as it did since `since`
  // (it may have moved on meanwhile); true when it did, its descriptor given back by then.
  bool DropIfWaiting(std::chrono::steady_clock::time_point since);
  const Executor& GetExecutor() const { return executor_; }

  WaitShard& shard;
  WaitSlot wait;  // guarded by shard.mu

 private:
  struct OutItem {
    std::shared_ptr<Exchange> ex;
    std::string bytes;
    bool last = false;
    bool keep_alive = true;
    std::string head;  // sent before bytes: a body need not be copied behind its header block
    size_t size() const { return head.size() + bytes.size(); }
  };
  using Message = boost::beast::http::request<boost::beast::http::string_body>;
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  using Lock = std::unique_lock<std::mutex>;

  // Read side: with read_mu_ held (waitRead and close need only mu_).
  void waitRead();
  void onReadable(boost::system::error_code ec);
  // Reads what the buffer holds (parseSome), then notes what is left of the next request.
  void parse();
  void parseSome();
  void maybeContinue();
  void reject(std::string_view text);
  void peerFinished();
  void doWrite();
  void onWrite(boost::system::error_code ec);
  void close();
  // Closes the socket; the caller holds mu_ and has taken what is to be told of the close.
  void closeLocked();
  // True while the connection waits for a request as it did since `since`; mu_ is held.
  bool waitsSinceLocked(std::chrono::steady_clock::time_point since);

  // With mu_ held. Objects whose release could run outside code go to `drop`, released by
  // the caller after unlocking.
  // Starts the next request if it can (dispatchNextLocked), then updates the waiting state.
  void dispatchLocked(std::vector<std::shared_ptr<Exchange>>& drop);
  void dispatchNextLocked(std::vector<std::shared_ptr<Exchange>>& drop);
  void enqueueLocked(OutItem item, std::vector<std::shared_ptr<Exchange>>& drop);
  void itemDoneLocked(OutItem& item, std::vector<std::shared_ptr<Exchange>>& drop);
  void requestCloseLocked();
  // Tells the server whether the connection now waits for a request, and how.
  void updateWaitingLocked();
  std::shared_ptr<Exchange> makeExchange(Message msg);

  std::shared_ptr<ServerCore> core_;
  tcp::socket socket_;
  Executor executor_;
  std::string remote_addr_;

  // Read side, guarded by read_mu_ (taken before mu_ when both are needed).
  std::mutex read_mu_;
  boost::beast::flat_buffer in_;
  std::optional<Parser> parser_;
  bool continue_sent_ = false;
  bool last_read_full_ = false;
  // The batch of the write now running; only one write runs at a time (writing_).
  std::vector<OutItem> inflight_;

  // Guarded by mu_; every use of the socket happens under it too.
  std::mutex mu_;
  bool closed_ = false;
  bool closing_ = false;  // a close is on its way
  bool reading_ = false;  // the wait for readability is outstanding
  bool read_eof_ = false;
  bool paused_ = false;
  bool writing_ = false;
  bool expect_waiting_ = false;  // a "100-continue" request waits for the one before it
  // What the read side holds of the next request: nothing, part of its header, or its header
  // and part of its body.
  enum class ReadState { kNothing, kHeader, kBody } read_state_ = ReadState::kNothing;
  bool served_ = false;                 // a request was read whole
  WaitKind waiting_ = WaitKind::kNone;  // as last told to the server
  std::shared_ptr<Exchange> active_;
  std::vector<Message> pending_;
  std::vector<OutItem> out_;
  // An unreadable request: its error answer goes out after the answers before it, then the
  // connection closes.
  bool rejected_ = false;
  bool rejection_queued_ = false;
  std::string rejection_;
};

}  // namespace kelpo::platform::http::detail
