#include "proxy/core/auth.hpp"
#include "proxy/core/startup.hpp"
#include "proxy/forwarding/fallback.hpp"
#include "proxy/forwarding/health.hpp"
#include "proxy/telemetry/admin_config.hpp"
#include "proxy/telemetry/system_stats.hpp"

namespace reelkeep {

Router build_router() {
  using http::verb;
  Router router;
  router.route(verb::get, "/health", health_handler)
      .route(verb::post, "/api/v1/auth/login", login_handler)
      .route(verb::get, "/api/v1/admin/config", get_admin_config_handler)
      .route(verb::post, "/api/v1/admin/config", save_admin_config_handler)
      .route(verb::get, "/api/v1/health", health_proxy_handler)
      .route(verb::get, "/api/v1/system-stats", get_system_stats_handler)
      .route(verb::get, "/api/v1/system-stats/validate", validate_system_stats_handler);
  router.fallback(fallback_handler);
  return router;
}

}  // namespace reelkeep
