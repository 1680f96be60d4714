// Starting and stopping the backend services through launchd.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "proxy/core/state.hpp"
#include "proxy/http/message.hpp"
#include "proxy/services/layout.hpp"

namespace reelkeep {

struct ServiceActionResult {
  std::string result;  // "started", "stopped", "failed" or "unsupported"
  std::optional<std::int64_t> pid;
  std::optional<std::string> error;
};

// {"result", "pid", "error"} in that order, absent members left out.
nlohmann::ordered_json to_json(const ServiceActionResult& r);

// The pace of the waits. `tick` is the poll interval of a start (2 s) and the pause after
// killing a process that squats on a port; the stop of PostgreSQL checks every half tick.
struct ActionTiming {
  std::chrono::milliseconds tick{2000};
};

// Loads (or restarts) the job and waits for the service to answer, up to a limit per key.
asio::awaitable<ServiceActionResult> px_service_start(const ServiceLayout& layout, std::string key,
                                                      std::uint16_t port,
                                                      std::optional<std::string> label,
                                                      ActionTiming timing = {});
// Unloads the job; PostgreSQL is shut down by signal, the gateway itself a second later.
asio::awaitable<ServiceActionResult> px_service_stop(const ServiceLayout& layout, std::string key,
                                                     std::uint16_t port,
                                                     std::optional<std::string> label,
                                                     ActionTiming timing = {});

// POST /api/v2/service/start and /api/v2/service/stop, body {"name": ...}.
asio::awaitable<Response> service_start_handler(Request& req, const ProxyState& state);
asio::awaitable<Response> service_stop_handler(Request& req, const ProxyState& state);

// The layout of the state, or the defaults.
const ServiceLayout& layout_of(const ProxyState& state);

}  // namespace reelkeep
