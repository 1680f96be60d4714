// How the gateway calls the core API itself: its base URL, the three ways the API key travels,
// URLs built from percent-encoded parts, and error texts safe to show a client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/core/state.hpp"
#include "proxy/runtime/config.hpp"
#include "proxy/upstream/client.hpp"

namespace reelkeep {

// Where the API key goes; each call of the core API uses one fixed way.
enum class ApiKeyIn {
  none,
  query,          // the query parameter "api_key", first in the query
  x_api_key,      // the header "X-API-Key"
  api_key_header  // the header "api_key"
};

inline constexpr std::string_view API_KEY_QUERY_NAME = "api_key";
inline constexpr std::string_view API_KEY_HEADER = "X-API-Key";
inline constexpr std::string_view API_KEY_PLAIN_HEADER = "api_key";

// Percent-encodes `text` as one path segment ("/", "?", "#", "%" and the like are escaped).
std::string encode_path_segment(std::string_view text);
// Percent-encodes `text` as one query value or name ("&", "=", "+", "#", "%" and the like are
// escaped, so the value reads back exactly as given).
std::string encode_query_value(std::string_view text);

// One call of the core API. Every text of `segments` and `query` is placed as given and encoded
// for its place: a segment stays one path segment, a value stays one value.
struct CoreApiCall {
  std::string method = "GET";
  std::vector<std::string> segments;  // the path below the base URL: {"api", "v1", "file", id}
  std::vector<std::pair<std::string, std::string>> query;
  ApiKeyIn key_in = ApiKeyIn::none;
  std::optional<std::string> body;  // nullopt: none
};

// `base` (no trailing slash) followed by the encoded segments and query. With ApiKeyIn::query,
// "api_key" and `key` come first in the query.
std::string core_api_url(std::string_view base, const CoreApiCall& call, std::string_view key);

// The upstream request for `call`, with `key` where the call puts it.
UpstreamRequest core_api_request(const CoreApiCall& call, std::string_view key,
                                 std::string_view base = CORE_API_URL);

// An error text of the HTTP client with the key, its encoded form and the core API's URL taken
// out, so that it can go into an answer or a log line.
std::string safe_client_error(std::string_view error, std::string_view key);

// The outcome of one call: the answer, or where it failed.
struct CoreApiAnswer {
  enum class Status {
    ok,              // head and body arrived
    request_failed,  // no answer: could not connect, send, or receive the head
    body_failed      // the answer's head arrived, its body broke off
  };
  Status status = Status::ok;
  UpstreamHead head;  // set unless request_failed
  std::string body;   // set when ok
  std::string error;  // the client's error text, safe to show (safe_client_error)
  bool ok() const { return status == Status::ok; }
};

// Sends `call` to the core API of `state` (its backends.core_api) through the shared client of
// `state`, with the client's connect and total time limits, and buffers the answer.
// The key is read (get_api_key) once per call.
asio::awaitable<CoreApiAnswer> core_api_call(const ProxyState& state, CoreApiCall call);

// The body of an answer as text: decoded from the character set its content type names (UTF-8
// when none; ISO-8859-1 and US-ASCII are understood too), invalid sequences replaced by U+FFFD.
std::string upstream_text(const UpstreamHead& head, std::string_view body);

// True for a status of 200 to 299.
inline bool is_success(unsigned status) {
  return status >= 200 && status <= 299;
}

}  // namespace reelkeep
