// The listener: binding, the accept loop (which spreads connections over the loops), the
// register of open connections, and the graceful stop.
#include "proxy/http/server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <utility>

#include "proxy/http/connection.hpp"

namespace reelkeep {

Server::Server(asio::io_context& ioc, Next pipeline, ServerLimits limits)
    : ioc_(ioc), shared_(std::make_shared<ServerShared>()) {
  shared_->pipeline = std::move(pipeline);
  shared_->limits = limits;
}

Server::~Server() {
  if (acceptor_) {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
}

std::optional<std::string> Server::bind(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return "invalid socket address";
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  tcp::resolver resolver(ioc_);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return std::string("could not resolve to any address");
  std::string last_error = "could not resolve to any address";
  for (const auto& entry : results) {
    tcp::acceptor acceptor(ioc_);
    const auto ep = entry.endpoint();
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    acceptor_.emplace(std::move(acceptor));
    return std::nullopt;
  }
  return last_error;
}

tcp::endpoint Server::local_endpoint() const {
  return acceptor_->local_endpoint();
}

void Server::start() {
  // Bodies moved in the kernel (splice) write to the client without MSG_NOSIGNAL: a client gone
  // meanwhile must give EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  asio::co_spawn(ioc_, accept_loop(shared_), asio::detached);
}

asio::awaitable<void> Server::accept_loop(std::shared_ptr<ServerShared> shared) {
  asio::steady_timer backoff(ioc_);
  while (!shared->stopping && acceptor_ && acceptor_->is_open()) {
    boost::system::error_code ec;
    auto ex = workers_.empty() ? asio::any_io_executor(asio::make_strand(ioc_))
                               : workers_[next_worker_++ % workers_.size()];
    tcp::socket socket =
        co_await acceptor_->async_accept(ex, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || shared->stopping) break;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
          ec == asio::error::no_memory || ec == asio::error::no_buffer_space) {
        // Out of descriptors: wait for some to be released, then accept again.
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      continue;
    }
    auto conn = std::make_shared<HttpConnection>(shared, std::move(socket));
    // The connection's signal reaches whatever its coroutine awaits (a departed client).
    asio::co_spawn(
        ex, [conn]() { return conn->run(); },
        asio::bind_cancellation_slot(conn->cancel_slot(), asio::detached));
  }
}

void ServerShared::add(HttpConnection* c) {
  std::lock_guard lock(mutex);
  connections.insert(c);
}

void ServerShared::remove(HttpConnection* c) {
  std::function<void()> done;
  {
    std::lock_guard lock(mutex);
    connections.erase(c);
    if (stopping && connections.empty() && on_drained) done = std::exchange(on_drained, {});
  }
  if (done) done();
}

namespace {
std::weak_ptr<HttpConnection> weak_of(HttpConnection* c) {
  return c->weak_from_this();
}
}  // namespace

void Server::stop(std::function<void()> on_drained) {
  bool drained_now = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    if (shared_->connections.empty()) {
      drained_now = true;
    } else {
      shared_->on_drained = on_drained;
    }
    for (auto* c : shared_->connections) {
      if (auto conn = weak_of(c).lock()) {
        asio::post(conn->socket().get_executor(), [conn] { conn->close_if_idle(); });
      }
    }
  }
  if (acceptor_) {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
  if (drained_now && on_drained) on_drained();
}

void Server::close_all() {
  std::lock_guard lock(shared_->mutex);
  for (auto* c : shared_->connections) {
    if (auto conn = weak_of(c).lock()) {
      asio::post(conn->socket().get_executor(), [conn] { conn->close(); });
    }
  }
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->connections.size();
}

}  // namespace reelkeep
