#include "proxy/core/startup.hpp"
#include "proxy/forwarding/health.hpp"
#include "proxy/telemetry/admin_config.hpp"

namespace reelkeep {

Router build_router() {
  using http::verb;
  Router router;
  router.route(verb::get, "/health", health_handler)
      .route(verb::get, "/api/v1/admin/config", get_admin_config_handler)
      .route(verb::post, "/api/v1/admin/config", save_admin_config_handler)
      .route(verb::get, "/api/v1/health", health_proxy_handler);
  router.fallback([](Request&, const ProxyState&) -> asio::awaitable<Response> {
    co_return text_response(404, "Not found");
  });
  return router;
}

}  // namespace reelkeep
