/*
 * Builds the gateway's route table, tying each method and path to a handler declared in the
 * headers below. The router is returned by value, and start-up places it in the pipeline
 * configuration. Requests are then matched against the routes in the order of this chain, and the
 * handler found receives the request and the shared state.
 */
#include "proxy/app/fallback.hpp"
#include "proxy/app/startup.hpp"
#include "proxy/core/auth.hpp"
#include "proxy/forwarding/health.hpp"
#include "proxy/media/analysis.hpp"
#include "proxy/media/face_thumbnails.hpp"
#include "proxy/media/frames.hpp"
#include "proxy/services/actions.hpp"
#include "proxy/services/endpoints.hpp"
#include "proxy/telemetry/admin_config.hpp"
#include "proxy/telemetry/system_stats.hpp"

namespace reelkeep {

Router build_router() {
  using http::verb;
  Router router;
  // The first fitting route wins, so order would matter if two patterns overlapped.
  // "/api/v1/file/thumbnail" cannot be taken for a capture route: it has one segment fewer than
  // "/api/v1/file/:file_uuid/pose".
  router.route(verb::get, "/health", health_handler)
      .route(verb::post, "/api/v1/auth/login", login_handler)
      .route(verb::get, "/api/v1/admin/config", get_admin_config_handler)
      .route(verb::post, "/api/v1/admin/config", save_admin_config_handler)
      .route(verb::get, "/api/v1/health", health_proxy_handler)
      .route(verb::get, "/api/v1/system-stats", get_system_stats_handler)
      .route(verb::get, "/api/v1/system-stats/validate", validate_system_stats_handler)
      .route(verb::get, "/api/v1/file/:file_uuid/pose", get_pose_handler)
      .route(verb::get, "/api/v1/file/:file_uuid/appearance", get_appearance_handler)
      .route(verb::get, "/api/v1/processor-json", get_processor_json_handler)
      .route(verb::get, "/api/v1/cluster-results", get_cluster_results_handler)
      .route(verb::get, "/api/v1/identity-matches", get_identity_matches_handler)
      .route(verb::get, "/api/v1/trace-profile-file", get_trace_profile_file_handler)
      .route(verb::get, "/api/v1/media/frame", get_frame_handler)
      .route(verb::get, "/api/v1/file/thumbnail", get_file_thumbnail_by_path_handler)
      .route(verb::get, "/api/v1/face-thumbnail", get_face_thumbnail_handler)
      .route(verb::post, "/api/v2/service/start", service_start_handler)
      .route(verb::post, "/api/v2/service/stop", service_stop_handler)
      .route(verb::get, "/api/v1/admin/services/status", service_status_handler)
      .route(verb::get, "/api/v1/admin/services/log", service_log_handler)
      .route(verb::get, "/api/v1/admin/pipeline-tools", pipeline_tools_handler);
  // Gets only paths that fit no route above; GET on "/api/v2/service/start" is answered 405 by the
  // router.
  router.fallback(fallback_handler);
  return router;
}

}  // namespace reelkeep
