// The HTTP layer's JSON reader: Content-Type check, bounded body, parse, and the standard
// rejection texts.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "proxy/http/message.hpp"

namespace reelkeep {

struct JsonBody {
  std::optional<nlohmann::json> value;  // set when the body was read and parsed
  Response rejection;                   // the answer to give otherwise
};

// JSON texts up to this size are parsed on the event loop; larger ones on the blocking pool.
inline constexpr std::size_t JSON_ON_LOOP_LIMIT = 64 * 1024;

// Parses `text` as nlohmann::json::parse does (throwing its errors): on the event loop when it
// is at most JSON_ON_LOOP_LIMIT bytes, on the blocking pool otherwise. `text` must outlive the
// call.
asio::awaitable<nlohmann::json> parse_json(const std::string& text);

// Reads a JSON request body within the server-wide body limit.
asio::awaitable<JsonBody> read_json_body(Request& req);

// True for "application/json" (with parameters) and any "application/...+json" type.
bool is_json_content_type(std::string_view content_type);

// 422: the body is JSON but not of the expected shape.
Response json_shape_rejection(std::string_view what);

// The parser's message without the library's "[json.exception...] " prefix.
std::string json_error_text(const std::exception& e);

}  // namespace reelkeep
