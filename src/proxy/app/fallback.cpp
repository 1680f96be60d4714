#include "proxy/app/fallback.hpp"

#include <fmt/format.h>

#include <boost/beast/core/string.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "proxy/forwarding/proxy_to.hpp"
#include "proxy/local_api/local_api.hpp"
#include "proxy/media/profile_images.hpp"
#include "proxy/runtime/config.hpp"
#include "proxy/upstream/client.hpp"
#include "proxy/upstream/header_rules.hpp"
#include "proxy/webui/static_files.hpp"

namespace reelkeep {

namespace {

constexpr std::string_view IDENTITY_PREFIX = "/api/v1/identity/";
constexpr std::string_view PROFILE_SUFFIX = "/profile";
constexpr std::string_view PROFILE_IMAGE_SUFFIX = "/profile-image";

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

}  // namespace

std::string identity_id_from_path(std::string_view path, std::string_view suffix) {
  std::string_view id = path.size() > IDENTITY_PREFIX.size() ? path.substr(IDENTITY_PREFIX.size())
                                                             : std::string_view();
  while (!suffix.empty() && id.ends_with(suffix)) id.remove_suffix(suffix.size());
  return std::string(id);
}

// Not a coroutine itself: it hands back the coroutine of the handler it picks, so a forwarded
// request costs no frame here. Every handler picked takes what it needs by value or from
// `req` and `state`, which outlive it.
asio::awaitable<Response> fallback_handler(Request& req, const ProxyState& state) {
  // The path as received: no decoding, no normalisation, byte-wise and case-sensitive tests.
  const std::string_view path = req.path();
  const bool is_get = req.method() == http::verb::get;
  const bool is_post = req.method() == http::verb::post;
  if (is_get && path.starts_with(IDENTITY_PREFIX) && path.size() >= 25 &&
      path.ends_with(PROFILE_SUFFIX)) {
    return get_identity_profile_handler(identity_id_from_path(path, PROFILE_SUFFIX));
  }
  if (is_post && path.starts_with(IDENTITY_PREFIX) && path.size() >= 31 &&
      path.ends_with(PROFILE_IMAGE_SUFFIX)) {
    return upload_profile_image_handler(state, req,
                                        identity_id_from_path(path, PROFILE_IMAGE_SUFFIX));
  }
  if (path.starts_with("/api/v1/search-history") || path.starts_with("/api/v1/bookmarks") ||
      path.starts_with("/api/v1/video-marks") || path.starts_with("/api/v1/video-mark/")) {
    return handle_local_api(req);
  }
  if (is_post && path == "/api/v1/gde/completion") return engine_completion_relay(req, state);
  if (path == "/api/v1/gde/health") return engine_health_relay(state);
  if (path.starts_with("/api/v2/")) return proxy_to(state, req, state.backends.glyphden, false);
  if (path.starts_with("/api/")) return proxy_to(state, req, state.backends.core_api, true);
  if (state.proxy_to_vite) return proxy_to(state, req, state.backends.vite, false);
  if (state.serve_static) return serve_spa(path);
  return ready_response(text_response(404, "Not found"));
}

}  // namespace reelkeep
