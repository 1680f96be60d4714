// The application state every handler receives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "proxy/http/message.hpp"
#include "proxy/runtime/config.hpp"
#include "proxy/upstream/client.hpp"

namespace reelkeep {

struct ServiceLayout;

// Where the backend services listen (base URLs without a trailing slash). The product's are
// fixed; tests point them at fakes on ports of their own.
struct BackendUrls {
  std::string core_api{CORE_API_URL};
  std::string glyphden{GLYPHDEN_URL};
  std::string vite{VITE_DEV_URL};
  std::string engine{GDE_URL};
};

// Built once at start-up and immutable afterwards.
struct ProxyState {
  BackendUrls backends;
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
