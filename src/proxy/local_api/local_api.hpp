// The local API: search history, bookmarks and video marks over HTTP, answered in-process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/http/message.hpp"

namespace reelkeep {

// Body limit of every local API request; a larger or unreadable body counts as empty.
inline constexpr std::size_t LOCAL_API_BODY_LIMIT = 10'485'760;

// Answers every request under "/api/v1/search-history", "/api/v1/bookmarks",
// "/api/v1/video-marks" and "/api/v1/video-mark/", matching method and path exactly;
// anything else is 404 "Not found".
asio::awaitable<Response> handle_local_api(Request& req);

// An id in a path: an optional sign, then decimal digits and nothing else, in the signed 64-bit
// range; nullopt otherwise.
std::optional<std::int64_t> parse_path_id(std::string_view text);
// The raw value of the first "&"-separated pair named `name`; empty when there is none.
std::string query_value(std::string_view query, std::string_view name);

}  // namespace reelkeep
