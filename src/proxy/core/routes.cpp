/*
 * Binds each method and path the gateway answers itself to its handler, and sets fallback_handler
 * for the rest.
 */
#include "proxy/core/auth.hpp"
#include "proxy/core/startup.hpp"
#include "proxy/forwarding/fallback.hpp"
#include "proxy/forwarding/health.hpp"
#include "proxy/services/actions.hpp"
#include "proxy/services/endpoints.hpp"
#include "proxy/telemetry/admin_config.hpp"

namespace reelkeep {

Router build_router() {
  using http::verb;
  Router router;
  // auth_layer exempts "/health" and the login path by exact text, so changing either here alone
  // would put it behind or outside the token check. "/api/v1/health" is not exempt and needs a
  // token in web-server mode.
  router.route(verb::get, "/health", health_handler)
      .route(verb::post, "/api/v1/auth/login", login_handler)
      .route(verb::get, "/api/v1/admin/config", get_admin_config_handler)
      .route(verb::post, "/api/v1/admin/config", save_admin_config_handler)
      .route(verb::get, "/api/v1/health", health_proxy_handler)
      .route(verb::post, "/api/v2/service/start", service_start_handler)
      .route(verb::post, "/api/v2/service/stop", service_stop_handler)
      .route(verb::get, "/api/v1/admin/services/status", service_status_handler)
      .route(verb::get, "/api/v1/admin/services/log", service_log_handler)
      .route(verb::get, "/api/v1/admin/pipeline-tools", pipeline_tools_handler);
  router.fallback(fallback_handler);
  return router;
}

}  // namespace reelkeep
