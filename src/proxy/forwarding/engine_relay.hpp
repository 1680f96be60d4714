// The gde engine's two paths, relayed by the gateway itself rather than forwarded: a plain GET
// of its /health, and a completion with the client's headers and body. The engine's answer is
// buffered and passed on with its status and content type only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "proxy/core/state.hpp"
#include "proxy/http/message.hpp"

namespace reelkeep {

// GET {engine}/health; the request's method, query, headers and body are not used.
asio::awaitable<Response> engine_health_relay(const ProxyState& state);
// POST {engine}/completion with the request's body and headers; its query is dropped.
asio::awaitable<Response> engine_completion_relay(Request& req, const ProxyState& state);

}  // namespace reelkeep
