// The read-only service endpoints: status, log tail and the pipeline tool inventory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/core/state.hpp"
#include "proxy/http/message.hpp"

namespace reelkeep {

// GET /api/v1/admin/services/status?name=
asio::awaitable<Response> service_status_handler(Request& req, const ProxyState& state);
// GET /api/v1/admin/services/log?name=&tail=&filter=
asio::awaitable<Response> service_log_handler(Request& req, const ProxyState& state);
// GET /api/v1/admin/pipeline-tools
asio::awaitable<Response> pipeline_tools_handler(Request& req, const ProxyState& state);

// The "tail" parameter: an optional "+" and a decimal unsigned 32-bit number, clamped to 1 to
// 5000; anything else (absent, a sign, an overflow, other characters) is 200.
std::uint32_t log_tail_lines(const std::string* tail);

// The shell probe for the pipeline worker: the first process whose command line holds
// "reelkeep worker", never the probing shell itself.
inline constexpr std::string_view WORKER_PROBE =
    "pgrep -f 'reelkeep [w]orker' 2>/dev/null | head -1";

}  // namespace reelkeep
