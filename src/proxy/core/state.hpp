// The application state every handler receives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "proxy/core/http.hpp"
#include "proxy/core/upstream_client.hpp"

namespace reelkeep {

struct ServiceLayout;

// Built once at start-up and immutable afterwards.
struct ProxyState {
  std::vector<std::string> allowed_origins;
  std::shared_ptr<UpstreamClient> client;  // shared by every copy of the state
  bool serve_static = false;
  bool proxy_to_vite = false;
  bool web_server = false;
  // Where the backend services' pieces are installed; null means the defaults.
  std::shared_ptr<const ServiceLayout> layout;
};

// A route handler: request and state in, response out. Never fails outward.
using Handler = std::function<asio::awaitable<Response>(Request&, const ProxyState&)>;

}  // namespace reelkeep
