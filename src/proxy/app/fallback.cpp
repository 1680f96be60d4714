#include "proxy/app/fallback.hpp"

#include <string>
#include <string_view>

#include "proxy/forwarding/engine_relay.hpp"
#include "proxy/forwarding/proxy_to.hpp"
#include "proxy/local_api/local_api.hpp"
#include "proxy/media/profile_images.hpp"
#include "proxy/webui/static_files.hpp"

namespace reelkeep {

namespace {

constexpr std::string_view IDENTITY_PREFIX = "/api/v1/identity/";
constexpr std::string_view PROFILE_SUFFIX = "/profile";
constexpr std::string_view PROFILE_IMAGE_SUFFIX = "/profile-image";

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
    return upload_profile_image_handler(identity_id_from_path(path, PROFILE_IMAGE_SUFFIX),
                                        proxy_to(state, req, state.backends.core_api, true));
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
