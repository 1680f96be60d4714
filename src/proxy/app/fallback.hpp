// The router's fallback: decides from the method and the path where an unrouted request goes
// (profile pictures, the local API, the gde engine, a backend service, the web interface).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "proxy/core/state.hpp"
#include "proxy/http/message.hpp"

namespace reelkeep {

asio::awaitable<Response> fallback_handler(Request& req, const ProxyState& state);

// The identity id of /api/v1/identity/{id}{suffix}: the path after "/api/v1/identity/" with
// every trailing repetition of `suffix` removed.
std::string identity_id_from_path(std::string_view path, std::string_view suffix);

}  // namespace reelkeep
