// The analysis data endpoints: pose and appearance data, processor results and face clusters
// from the core API, identity matches and trace profiles from the pipeline's output directory.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "proxy/core/state.hpp"
#include "proxy/http/message.hpp"

namespace reelkeep {

// GET /api/v1/file/:file_uuid/pose and /appearance: the core API's answer for one frame (and
// optionally a box), as text with the core API's status.
asio::awaitable<Response> get_pose_handler(Request& req, const ProxyState& state);
asio::awaitable<Response> get_appearance_handler(Request& req, const ProxyState& state);
// GET /api/v1/processor-json?file_hash&processor: a processor's JSON result.
asio::awaitable<Response> get_processor_json_handler(Request& req, const ProxyState& state);
// GET /api/v1/cluster-results?file_hash: the face clusters, from the cluster results when they
// hold any, else from the file's face groups.
asio::awaitable<Response> get_cluster_results_handler(Request& req, const ProxyState& state);
// GET /api/v1/identity-matches?file_hash: "{output}/{file_hash}.identity_match_round1.json".
asio::awaitable<Response> get_identity_matches_handler(Request& req, const ProxyState& state);
// GET /api/v1/trace-profile-file?file_uuid&trace_id:
// "{output}/trace_{trace_id}/trace_profile.json".
asio::awaitable<Response> get_trace_profile_file_handler(Request& req, const ProxyState& state);

}  // namespace reelkeep
