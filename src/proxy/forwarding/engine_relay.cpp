#include "proxy/forwarding/engine_relay.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "proxy/runtime/config.hpp"
#include "proxy/upstream/client.hpp"
#include "proxy/upstream/header_rules.hpp"

namespace reelkeep {

namespace {

// Each engine relay has a connection of its own and the shared limits (connect 10 s, 600 s in
// all): a hung engine cannot hold a connection and its transfer for ever.
UpstreamRequest engine_request(const ProxyState& state, std::string method, std::string path) {
  UpstreamRequest up;
  up.method = std::move(method);
  up.url = fmt::format("{}{}", state.backends.engine, path);
  up.isolated = true;
  return up;
}

// The engine's answer, buffered: its status, its content type when printable, the body (empty
// when reading it fails).
asio::awaitable<Response> relay_engine_answer(std::unique_ptr<UpstreamStream> stream) {
  Response res;
  res.status = stream->head().status;
  if (auto type = stream->head().header("content-type"); type && is_visible_ascii(*type)) {
    res.headers.set(http::field::content_type, *type);
  }
  boost::system::error_code failed;
  if (!co_await stream->read_rest(res.body, failed)) res.body.clear();
  co_return res;
}

}  // namespace

asio::awaitable<Response> engine_health_relay(const ProxyState& state) {
  if (!state.client) co_return text_response(502, "GDE unreachable: no HTTP client");
  auto opened = co_await state.client->open(engine_request(state, "GET", "/health"));
  if (!opened.ok()) co_return text_response(502, fmt::format("GDE unreachable: {}", opened.error));
  co_return co_await relay_engine_answer(std::move(*opened.value));
}

asio::awaitable<Response> engine_completion_relay(Request& req, const ProxyState& state) {
  const http::fields headers = req.headers();
  auto read = co_await req.read_body(BODY_LIMIT);
  // A body cut short is never relayed, not even in part.
  if (read.status == BodyRead::Status::failed) co_return text_response(400, "Bad request");
  std::string body = read.ok() ? std::move(read.data) : std::string();

  UpstreamRequest up = engine_request(state, "POST", "/completion");
  up.headers.emplace_back("content-type", "application/json");
  // Everything but the connection's own headers, the address and the framing; the content
  // type is the relay's own.
  const ConnectionTokens named = connection_tokens(headers);
  for (const auto& field : headers) {
    const std::string_view name = field.name_string();
    const std::string_view value = field.value();
    const auto f = field.name();
    if (f == http::field::host || f == http::field::content_type ||
        f == http::field::content_length || is_hop_by_hop(f) || named.names(name)) {
      continue;
    }
    if (!is_valid_utf8(value)) continue;
    up.headers.emplace_back(name, value);
  }
  up.body = std::move(body);

  if (!state.client) co_return text_response(502, "GDE completion error: no HTTP client");
  auto opened = co_await state.client->open(std::move(up));
  if (!opened.ok()) {
    co_return text_response(502, fmt::format("GDE completion error: {}", opened.error));
  }
  co_return co_await relay_engine_answer(std::move(*opened.value));
}

}  // namespace reelkeep
