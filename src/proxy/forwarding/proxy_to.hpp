// Forwarding of one request to one backend service: the upstream URL (with the core API's key
// when asked), the header filters both ways, the buffered or streamed answer and the log lines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "proxy/core/state.hpp"
#include "proxy/http/message.hpp"

namespace reelkeep {

// Largest request body passed on; a longer one (or one that cannot be read) goes out empty.
inline constexpr std::size_t FORWARD_BODY_LIMIT = 10'485'760;

// Sends `req` to `base_url` (no trailing slash) through the shared client and turns the answer
// into the gateway's response. Never fails outward: upstream failures become 502 or 500.
// The parts of forwarding that read outside input, on their own for tests.
// Bytes as text for a log line: invalid UTF-8 becomes U+FFFD, control characters are escaped.
std::string loggable_text(std::string_view bytes);
// `base_url` + `path` + the query: the key (percent-encoded) first when `attach_api_key`, a
// client's own "api_key" pairs then dropped, empty pairs dropped. Bytes that cannot stand in a
// request line (controls, space, non-ASCII) and "#" are percent-encoded; the rest stays as sent.
// A path that does not begin with "/" gets one before it: no path changes the URL's authority.
std::string upstream_url(std::string_view base_url, std::string_view path, std::string_view query,
                         bool attach_api_key);

asio::awaitable<Response> proxy_to(const ProxyState& state, Request& req, std::string_view base_url,
                                   bool attach_api_key);

}  // namespace reelkeep
