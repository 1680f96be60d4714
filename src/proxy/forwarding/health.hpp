// Liveness of the gateway and of the local service named by the Host port.
#pragma once

#include "proxy/core/state.hpp"
#include "proxy/http/message.hpp"

namespace reelkeep {

inline constexpr std::string_view OFFLINE_BODY =
    R"({"status": "offline", "error": "Service unreachable"})";

asio::awaitable<Response> health_handler(Request& req, const ProxyState& state);
asio::awaitable<Response> health_proxy_handler(Request& req, const ProxyState& state);

// The probe URL for a Host header value, or nullopt when its port is not a valid port number.
std::optional<std::string> health_probe_url(std::optional<std::string_view> host);

}  // namespace reelkeep
