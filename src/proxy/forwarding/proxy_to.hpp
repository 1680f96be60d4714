// Forwarding of one request to one backend service: the upstream URL (with the core API's key
// when asked), the header filters both ways, the buffered or streamed answer and the log lines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "proxy/core/http.hpp"
#include "proxy/core/state.hpp"

namespace reelkeep {

// Largest request body passed on; a longer one (or one that cannot be read) goes out empty.
inline constexpr std::size_t FORWARD_BODY_LIMIT = 10'485'760;

// Sends `req` to `base_url` (no trailing slash) through the shared client and turns the answer
// into the gateway's response. Never fails outward: upstream failures become 502 or 500.
asio::awaitable<Response> proxy_to(const ProxyState& state, Request& req, std::string_view base_url,
                                   bool attach_api_key);

}  // namespace reelkeep
