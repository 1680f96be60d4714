// The HTTP layer's JSON reader: Content-Type check, bounded body, parse, and the standard
// rejection texts.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "proxy/core/http.hpp"

namespace reelkeep {

struct JsonBody {
  std::optional<nlohmann::json> value;  // set when the body was read and parsed
  Response rejection;                   // the answer to give otherwise
};

// Reads a JSON request body within the server-wide body limit.
asio::awaitable<JsonBody> read_json_body(Request& req);

// True for "application/json" (with parameters) and any "application/...+json" type.
bool is_json_content_type(std::string_view content_type);

// 422: the body is JSON but not of the expected shape.
Response json_shape_rejection(std::string_view what);

// The parser's message without the library's "[json.exception...] " prefix.
std::string json_error_text(const std::exception& e);

}  // namespace reelkeep
