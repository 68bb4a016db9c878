/*
 * Runs the listening side of the HTTP server and hands each accepted socket to a Connection on one
 * of the pool's contexts. Listen binds, Start queues the accept and sweep loops and then starts
 * the threads, and Stop undoes this in order: listener, connections, threads. The acceptor and
 * both timers share one strand, so their handlers never overlap. The core holds what connections
 * share, and its map gives Stop a way to reach them. An accept failure or Stop ends up in finish,
 * which releases Wait.
 */
#include "platform/http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <condition_variable>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/internal/connection.h"
#include "platform/http/internal/worker_pool.h"
#include "platform/log/log.h"

namespace kelpo::platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Lets a system message read on after a prefix, as in "bind: address already in use". The cast is
// needed because tolower is undefined for negative char values.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// More resident threads than this is a misconfiguration, not a wish.
constexpr size_t kMaxResidentThreads = 64;

// The descriptor limit less a reserve for what is not a connection (the datastore, outgoing
// calls, files).
size_t connectionLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1u << 20;
  const size_t soft = static_cast<size_t>(lim.rlim_cur);
  // A limit of 1024 reserves 102 and leaves 922 connections; 65536 reserves the full 4096 and
  // leaves 61440. A limit of 100 is not above twice the minimum reserve of 64, so half of it, 50,
  // is used.
  const size_t reserve = std::clamp<size_t>(soft / 10, 64, 4096);
  return soft > 2 * reserve ? soft - reserve : std::max<size_t>(soft / 2, 1);
}

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

// Errors after which the listener is still usable, so accept tries again; any other error ends
// accepting for good.
bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::try_again || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM;
}

}  // namespace

struct Server::Impl {
  Impl(HandlerFunc root, ServerOptions options) : core(std::make_shared<detail::ServerCore>()) {
    core->options = options;
    core->root = std::move(root);
    size_t threads = options.threads;
    if (threads == 0) {
      // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 2.
      threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, kMaxResidentThreads);
    }
    threads = std::min<size_t>(threads, kMaxResidentThreads);
    core->pool = std::make_shared<detail::WorkerPool>(threads, options.max_threads);
    // One shard per context, in the same order, so that a slot number picks a matching pair in
    // accept.
    for (size_t i = 0; i < core->pool->Contexts(); ++i) {
      core->shards.push_back(std::make_unique<detail::WaitShard>());
    }
    acceptor.emplace(asio::make_strand(core->pool->Context(0)));
    retry.emplace(acceptor->get_executor());
    sweeper.emplace(acceptor->get_executor());
  }

  // pending: a connection is known to wait in the listen queue (accept fails for lack of a
  // descriptor before it looks at the queue, so a failure alone does not tell).
  void accept(bool pending = false) {
    const size_t slot = core->pool->NextContext();
    auto& ioc = core->pool->Context(slot);
    // The new socket belongs to ioc, but this handler runs on the acceptor's strand. The slot is
    // therefore chosen before a client arrives.
    acceptor->async_accept(
        ioc, [this, &ioc, slot, pending](boost::system::error_code ec, tcp::socket socket) {
          if (ec) {
            // Stop has closed the listener. The loop ends without calling finish, because Stop
            // does that itself once everything is down.
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
            if (outOfDescriptors(ec) && !pending) {
              // Room is made only for a client that is there to take it.
              acceptor->async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code wec) {
                if (!wec) accept(true);
              });
              return;
            }
            if (temporaryAcceptError(ec)) {
              // Out of descriptors: a connection that only waits makes room, closed here so that
              // its descriptor is free for the next try. The client stays in the queue meanwhile;
              // after any other failure it may be the one that went.
              const bool short_of_descriptors = outOfDescriptors(ec);
              const bool freed = short_of_descriptors && dropLongestWaiting();
              retry->expires_after(std::chrono::milliseconds(freed ? 1 : 50));
              retry->async_wait([this, short_of_descriptors](boost::system::error_code wec) {
                if (!wec) accept(short_of_descriptors);
              });
              return;
            }
            // Ends accepting only: connections already open go on until Stop, and Wait returns
            // this error.
            finish(Error("accept tcp " + address + ": " + lowerFirst(ec.message())));
            return;
          }
          if (core->Count() >= core->max_connections && !dropLongestWaiting()) {
            // Every connection is being answered: this one cannot be taken now.
            boost::system::error_code ignored;
            socket.close(ignored);
            accept();
            return;
          }
          auto conn = std::make_shared<detail::Connection>(core, *core->shards[slot],
                                                           std::move(socket), ioc.get_executor());
          // Registered before it starts, so that Stop can find it from the first moment.
          core->Register(conn);
          conn->Accepted();
          // Start has to run on the connection's own executor, not on this strand. The captured
          // pointer keeps the connection alive until then, as the core's map holds only weak ones.
          asio::dispatch(conn->GetExecutor(), [conn] { conn->Start(); });
          accept();
        });
  }

  // Drops the connection that has waited longest for a request, its descriptor free on
  // return; false when none waits.
  bool dropLongestWaiting() {
    // Longest only names a candidate, which may be gone or no longer waiting when the drop is
    // tried, so another is asked for. The bound of eight keeps a busy server from holding up the
    // accept loop here.
    for (int tries = 0; tries < 8; ++tries) {
      auto victim = core->Longest();
      if (!victim) return false;
      auto conn = victim->conn.lock();
      if (conn && conn->DropIfWaiting(victim->since)) return true;
    }
    return false;
  }

  // Closes the connections whose header or idle time is up, a few times a second.
  void sweep() {
    sweeper->expires_after(std::chrono::milliseconds(250));
    sweeper->async_wait([this](boost::system::error_code ec) {
      // The is_open check is needed besides ec: if the timer had already expired when Stop
      // cancelled it, this handler still runs without an error.
      if (ec || !acceptor->is_open()) return;
      for (auto& victim : core->Expired(std::chrono::steady_clock::now())) {
        if (auto conn = victim.conn.lock()) conn->DropIfWaiting(victim.since);
      }
      sweep();
    });
  }

  void finish(std::optional<Error> error) {
    std::lock_guard lock(mu);
    // The first outcome stays, so a Stop after an accept failure does not wipe out the error.
    if (done) return;
    done = true;
    serve_error = std::move(error);
    cv.notify_all();
  }

  std::shared_ptr<detail::ServerCore> core;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  std::optional<asio::steady_timer> sweeper;
  std::string address;
  uint16_t port = 0;
  bool started = false;
  bool stopped = false;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> serve_error;
};

Server::Server(HandlerFunc root, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(root), options)) {}

Server::~Server() { Stop(); }

Status Server::Listen(std::string_view address) {
  std::string addr(address);
  std::string shown = addr.empty() ? ":http" : addr;
  auto fail = [&](const boost::system::error_code& ec, std::string_view op) {
    return Fail("listen tcp " + shown + ": " + std::string(op) + lowerFirst(ec.message()));
  };
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:8080" gives "[::1]" and "8080", and
  // the brackets come off below. Without a colon the whole text is the host and the port is 80.
  size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  std::string port_text = colon == std::string::npos ? "" : addr.substr(colon + 1);
  if (port_text.empty()) port_text = "80";
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long port_number = 0;
  try {
    size_t used = 0;
    port_number = std::stoul(port_text, &used);
    // stoul stops at the first character that is no digit, so "80x" is caught by used being 2 and
    // not 3. Its own exceptions end in the same catch.
    if (used != port_text.size() || port_number > 65535) throw std::out_of_range("port");
  } catch (...) {
    return Fail("listen tcp " + shown + ": unknown port");
  }

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  bool dual_stack = false;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port_number));
    dual_stack = true;
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      endpoint = tcp::endpoint(ip, static_cast<uint16_t>(port_number));
    } else {
      tcp::resolver resolver(impl_->core->pool->Context(0));
      auto results = resolver.resolve(host, port_text, ec);
      if (ec || results.empty()) return fail(ec, "lookup " + host + ": ");
      endpoint = results.begin()->endpoint();
    }
  }

  auto& acceptor = *impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // A host without IPv6 can still listen on every interface, through IPv4 alone.
  if (ec && dual_stack) {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port_number));
    dual_stack = false;
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail(ec, "socket: ");
  // Both options must be set before bind to take effect on it.
  if (dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  // Closing lets Listen be called again, and Serve takes an open acceptor as already listening.
  // The separate error code keeps the bind error for the message.
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return fail(ec, "bind: ");
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return fail(ec, "listen: ");
  }
  auto local = acceptor.local_endpoint(ec);
  impl_->port = local.port();
  std::string host_shown = local.address().is_v6() && !local.address().to_v6().is_v4_mapped()
                               ? "[" + local.address().to_string() + "]"
                               : local.address().to_string();
  impl_->address = host_shown + ":" + std::to_string(impl_->port);
  return {};
}

void Server::Start() {
  auto& impl = *impl_;
  if (impl.started || impl.stopped) return;
  impl.started = true;
  impl.core->max_connections =
      impl.core->options.max_connections ? impl.core->options.max_connections : connectionLimit();
  // Queued before the pool starts, so the first accept is waiting when the threads come up.
  asio::dispatch(impl.acceptor->get_executor(), [&impl] {
    impl.accept();
    impl.sweep();
  });
  impl.core->pool->Start();
}

Status Server::Serve(std::string_view address) {
  if (!impl_->acceptor->is_open()) {
    if (auto st = Listen(address); !st) return st;
  }
  Start();
  return Wait();
}

Status Server::Wait() {
  std::unique_lock lock(impl_->mu);
  // done stays true once set, so a Wait that begins after the end returns at once.
  impl_->cv.wait(lock, [&] { return impl_->done; });
  if (impl_->serve_error) return std::unexpected(*impl_->serve_error);
  return {};
}

void Server::Stop() {
  auto& impl = *impl_;
  if (impl.stopped) return;
  impl.stopped = true;
  if (impl.started) {
    // Close the listener and every connection while the threads still run, so handlers
    // waiting for their client to leave are released.
    std::promise<void> closed;
    asio::dispatch(impl.acceptor->get_executor(), [&] {
      boost::system::error_code ec;
      impl.acceptor->close(ec);
      impl.retry->cancel();
      impl.sweeper->cancel();
      closed.set_value();
    });
    // closed lives on this stack and is captured by reference, so the wait must not be skipped.
    closed.get_future().wait();
    std::vector<std::shared_ptr<detail::Connection>> open;
    {
      std::lock_guard lock(impl.core->mu);
      for (auto& [ptr, weak] : impl.core->connections) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    // Done with the map's mutex released, so that connections can leave the map while they are
    // being aborted.
    for (auto& c : open) c->Abort();
    open.clear();
    // Gives connections roughly five seconds to go, ending early at zero; after that the shutdown
    // continues regardless.
    for (int i = 0; i < 5000 && Connections() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else {
    boost::system::error_code ec;
    impl.acceptor->close(ec);
  }
  // Handlers still running finish; then the threads are joined.
  impl.core->pool->Stop();
  // Whatever survived (a connection whose close was still queued) is closed now.
  std::vector<std::shared_ptr<detail::Connection>> left;
  {
    std::lock_guard lock(impl.core->mu);
    for (auto& [ptr, weak] : impl.core->connections) {
      if (auto c = weak.lock()) left.push_back(std::move(c));
    }
  }
  // The pool's threads are joined by now, so the connections can be closed directly from this
  // thread.
  for (auto& c : left) c->CloseNow();
  left.clear();
  // Comes last, so that Wait returns from a Stop only when everything is closed.
  impl.finish(std::nullopt);
}

uint16_t Server::Port() const { return impl_->port; }

std::string Server::Address() const { return impl_->address; }

size_t Server::Connections() const {
  std::lock_guard lock(impl_->core->mu);
  return impl_->core->connections.size();
}

size_t Server::WorkerThreads() const { return impl_->core->pool->Threads(); }

}  // namespace kelpo::platform::http
