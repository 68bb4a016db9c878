#include "platform/http/server.h"

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <condition_variable>
#include <thread>
#include <vector>

#include "platform/http/connection.h"
#include "platform/http/worker_pool.h"
#include "platform/log/log.h"

namespace kelpo::platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::try_again || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM;
}

}  // namespace

// Each I/O thread runs an io_context of its own: a connection lives on one of them, so its
// handlers never run concurrently and a post from a worker wakes at most that one thread.
struct Server::Impl {
  Impl(HandlerFunc root, ServerOptions options)
      : core(std::make_shared<detail::ServerCore>()) {
    core->options = options;
    core->root = std::move(root);
    core->pool = std::make_shared<detail::WorkerPool>(options.min_workers, options.max_workers);
    int n = std::max(1, options.io_threads);
    for (int i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>());
    acceptor.emplace(*contexts[0]);
    retry.emplace(*contexts[0]);
  }

  void accept() {
    auto& target = *contexts[next_context++ % contexts.size()];
    acceptor->async_accept(target, [this, target = target.get_executor()](
                                       boost::system::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        if (temporaryAcceptError(ec)) {
          retry->expires_after(std::chrono::milliseconds(50));
          retry->async_wait([this](boost::system::error_code wec) {
            if (!wec) accept();
          });
          return;
        }
        finish(Error("accept tcp " + address + ": " + lowerFirst(ec.message())));
        return;
      }
      auto conn = std::make_shared<detail::Connection>(core, std::move(socket), target);
      core->Register(conn);
      asio::dispatch(conn->GetExecutor(), [conn] { conn->Start(); });
      accept();
    });
  }

  void finish(std::optional<Error> error) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    serve_error = std::move(error);
    cv.notify_all();
  }

  std::shared_ptr<detail::ServerCore> core;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  size_t next_context = 0;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  std::vector<std::thread> threads;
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
      tcp::resolver resolver(*impl_->contexts[0]);
      auto results = resolver.resolve(host, port_text, ec);
      if (ec || results.empty()) return fail(ec, "lookup " + host + ": ");
      endpoint = results.begin()->endpoint();
    }
  }

  auto& acceptor = *impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && dual_stack) {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port_number));
    dual_stack = false;
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail(ec, "socket: ");
  if (dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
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
  impl.accept();
  for (auto& ctx : impl.contexts) {
    impl.threads.emplace_back([ioc = ctx.get()] {
      // Keeps running when no connection is open.
      auto guard = asio::make_work_guard(*ioc);
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          log::Error("http: I/O thread: {}", e.what());
        }
      }
    });
  }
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
  impl_->cv.wait(lock, [&] { return impl_->done; });
  if (impl_->serve_error) return std::unexpected(*impl_->serve_error);
  return {};
}

void Server::Stop() {
  auto& impl = *impl_;
  if (impl.stopped) return;
  impl.stopped = true;
  // Stop the I/O threads first, so the connections can be closed from here without racing
  // their strands.
  for (auto& ctx : impl.contexts) ctx->stop();
  for (auto& t : impl.threads) t.join();
  impl.threads.clear();
  boost::system::error_code ec;
  impl.acceptor->close(ec);
  impl.retry->cancel();

  std::vector<std::shared_ptr<detail::Connection>> open;
  {
    std::lock_guard lock(impl.core->mu);
    for (auto& [ptr, weak] : impl.core->connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) c->CloseNow();
  open.clear();
  // Handlers still running finish; their writes go nowhere.
  impl.core->pool->Stop();
  // Let the aborted operations complete so every connection is released.
  for (auto& ctx : impl.contexts) {
    ctx->restart();
    ctx->run();
  }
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
