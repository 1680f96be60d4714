// The layers around the router, from the outside in: the request line check (no CONNECT or
// TRACE, only "/..." targets and OPTIONS "*"), the Host check (desktop mode on a loopback
// address), the Origin check (desktop mode), authentication, the body limit and CORS.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "proxy/app/router.hpp"
#include "proxy/core/state.hpp"
#include "proxy/http/message.hpp"

namespace reelkeep {

struct CorsConfig {
  bool any_origin = false;           // answer every origin with "*"
  std::vector<std::string> origins;  // otherwise echo exactly these
};

// Any origin only in web-server mode without a configured list; the list everywhere else.
CorsConfig make_cors_config(const ProxyState& state, bool origins_configured);

// True for "localhost", 127.0.0.0/8 and "[::1]", each with or without a port.
bool is_loopback_host(std::string_view host);
// True when the bind address names a loopback interface.
bool is_loopback_bind(std::string_view bind_address);

struct PipelineConfig {
  ProxyState state;
  CorsConfig cors;
  bool check_host = false;  // refuse Host headers that name anything but loopback
  // Refuse (403) an Origin that is neither on the CORS list nor the gateway's own
  // ("http://" + Host).
  bool refuse_foreign_origins = false;
  Router router;
};

// Composes the layers and the router into the server's request pipeline.
Next make_pipeline(std::shared_ptr<const PipelineConfig> config);

}  // namespace reelkeep
