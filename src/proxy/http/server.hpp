// The HTTP/1.1 server: accept loop, connection handling, framing checks, timeouts and the
// graceful stop.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "proxy/http/message.hpp"

namespace reelkeep {

struct ServerLimits {
  std::size_t header_bytes = 64 * 1024;
  std::size_t header_fields = 100;
  std::size_t chunk_extension_bytes = 16 * 1024;
  std::chrono::milliseconds idle_timeout{75'000};    // waiting for the next request
  std::chrono::milliseconds header_timeout{30'000};  // from its first byte to the end of the head
  std::chrono::milliseconds body_stall_timeout{60'000};    // longest wait for more body bytes
  std::chrono::milliseconds write_stall_timeout{300'000};  // longest a single write may take
};

class HttpConnection;

// What connections share with the server; kept alive by every open connection, so a connection
// may outlive the Server object during teardown.
struct ServerShared {
  Next pipeline;
  ServerLimits limits;
  std::mutex mutex;
  std::unordered_set<HttpConnection*> connections;
  std::function<void()> on_drained;
  std::atomic<bool> stopping{false};

  void add(HttpConnection* c);
  void remove(HttpConnection* c);
};

class Server {
 public:
  Server(asio::io_context& ioc, Next pipeline, ServerLimits limits = {});
  ~Server();

  // Resolves `address` ("host:port") and binds the first address that accepts a listener.
  // Returns the error text on failure.
  std::optional<std::string> bind(const std::string& address);
  asio::ip::tcp::endpoint local_endpoint() const;
  // Spreads accepted connections over `workers`, executors of loops that one thread each runs:
  // a connection then runs on its loop without a strand. Without workers, every connection runs
  // on a strand of the server's own loop.
  void use_workers(std::vector<asio::any_io_executor> workers) { workers_ = std::move(workers); }
  // Starts accepting connections.
  void start();
  // Stops accepting, closes idle connections and lets requests in flight finish; `on_drained`
  // runs once no connection is left.
  void stop(std::function<void()> on_drained);
  // Closes every connection still open (after the grace period of a stop): whatever a
  // connection still waits for is cancelled and it ends on its loop.
  void close_all();
  std::size_t connection_count() const;

 private:
  asio::awaitable<void> accept_loop(std::shared_ptr<ServerShared> shared);

  asio::io_context& ioc_;
  std::shared_ptr<ServerShared> shared_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::vector<asio::any_io_executor> workers_;
  std::size_t next_worker_ = 0;
};

}  // namespace reelkeep
