// Start-up: configuration from the environment, the state, the route table and the server.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "proxy/app/middleware.hpp"
#include "proxy/app/router.hpp"
#include "proxy/core/state.hpp"
#include "proxy/http/server.hpp"

namespace reelkeep {

// Start-up settings read once from the environment.
struct StartupConfig {
  std::string bind_address;
  bool origins_configured = false;
  ProxyState state;  // without its client
  bool loopback_host_check = false;
};
StartupConfig read_startup_config();

// The route table of every endpoint the gateway answers itself, with the fallback dispatcher.
Router build_router();

// The gateway assembled on an io_context: state, pipeline and server.
class Gateway {
 public:
  Gateway(asio::io_context& ioc, StartupConfig config);
  // Binds the configured address; returns the error text on failure (a text that is not a
  // valid address included).
  std::optional<std::string> bind();
  void start() { server_.start(); }
  void stop(std::function<void()> on_drained) { server_.stop(std::move(on_drained)); }
  // Drops the gateway's handle on the upstream client (the last one once no request is left):
  // the client then fails what still runs and closes its connections on its loop.
  void release_client() { pipeline_->state.client.reset(); }
  Server& server() { return server_; }
  const StartupConfig& config() const { return config_; }
  const ProxyState& state() const { return pipeline_->state; }
  // The start-up line printed once the address is bound, with the port actually bound.
  std::string listening_line() const;

 private:
  StartupConfig config_;
  std::string bound_address_;  // host as configured, port as bound
  std::shared_ptr<PipelineConfig> pipeline_;
  Server server_;
};

// The whole life of the process: runtime threads, start-up, serving and the graceful stop.
// Returns the exit status.
int start_proxy_server();

}  // namespace reelkeep
