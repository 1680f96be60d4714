/*
 * Relays analysis data to the client from two sources: the core API, and JSON result files in the
 * output directory. A handler checks the request's parameters, answering 400 for a missing one,
 * then either fills a CoreApiCall and maps its outcome to a response, or passes a file name to
 * output_json_file. Most JSON is parsed and written out again, so text that is not valid JSON ends
 * as a 500 instead of reaching the client. The handlers keep no state between requests.
 */
#include "proxy/media/analysis.hpp"

#include <nlohmann/json.hpp>

#include "proxy/core/core_api.hpp"
#include "proxy/media/media_common.hpp"
#include "proxy/runtime/config.hpp"

namespace reelkeep {

namespace {

using json = nlohmann::json;

// Text parsed and written out again: compact, object members sorted by key.
std::optional<json> parse_json(std::string_view text, std::string& error) {
  // The exception goes no further than this function: callers see an empty result and the parser's
  // message in `error`, which is left alone on success. Empty text is a parse failure too, not an
  // empty value.
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

// Shared by the pose and appearance handlers: `what` becomes the last path segment of the call.
// The checks run in the order query, path, frame, so a request with several mistakes is told only
// about the first.
asio::awaitable<Response> frame_data(Request& req, const ProxyState& state, const char* what) {
  const auto query = request_query(req);
  if (!query) co_return invalid_query();
  const auto file_uuid = decode_path_segment(req.param("file_uuid"));
  if (!file_uuid) co_return text_response(400, "Invalid URL path");
  // An absent frame reaches the parser as empty text, and whatever the parser refuses gets the
  // same 400.
  const auto frame = parse_frame_number(query_param(*query, "frame").value_or(""));
  if (!frame) co_return text_response(400, "Missing frame");

  CoreApiCall call;
  call.segments = {"api", "v1", "file", *file_uuid, what};
  call.key_in = ApiKeyIn::x_api_key;
  call.query.emplace_back("frame", std::to_string(*frame));
  // Box values travel on as the client's text, without a number check here. Absent ones are left
  // out: with only bbox_x and bbox_y given, the call carries frame and those two.
  for (const char* key : {"bbox_x", "bbox_y", "bbox_w", "bbox_h"}) {
    if (auto value = query_param(*query, key)) call.query.emplace_back(key, *value);
  }
  auto answer = co_await core_api_call(state, std::move(call));
  if (answer.status == CoreApiAnswer::Status::request_failed) {
    co_return text_response(502, "Request failed: " + answer.error);
  }
  if (answer.status == CoreApiAnswer::Status::body_failed) {
    co_return text_response(500, "Body read failed: " + answer.error);
  }
  // Error statuses pass through as well: a 404 from the core API reaches the client as 404 with
  // its text. Only a call that broke down gets a status chosen here, 502 or 500.
  co_return text_response(answer.head.status, upstream_text(answer.head, answer.body));
}

// A result file of the output directory, parsed and written out again.
asio::awaitable<Response> output_json_file(std::string name, std::string file_suffix,
                                           std::string not_found) {
  // The name must stay one path component.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    // Answered like an absent file, so the client cannot tell a refused name from a missing
    // result.
    co_return text_response(404, not_found);
  }
  // Only `name` is checked above, because a suffix may bring its own slash: "trace_7" with
  // "/trace_profile.json" gives "{output}/trace_7/trace_profile.json".
  std::string path = get_output_dir().string() + "/" + name + file_suffix;
  const auto file = co_await read_whole_file(std::move(path), true);
  if (file.status == FileRead::Status::missing) co_return text_response(404, not_found);
  if (file.status == FileRead::Status::failed) {
    co_return text_response(500, "Read failed: " + file.error);
  }
  std::string error;
  auto value = parse_json(file.data, error);
  if (!value) co_return text_response(500, "Parse failed: " + error);
  co_return json_response(200, *value);
}

}  // namespace

asio::awaitable<Response> get_pose_handler(Request& req, const ProxyState& state) {
  co_return co_await frame_data(req, state, "pose");
}

asio::awaitable<Response> get_appearance_handler(Request& req, const ProxyState& state) {
  co_return co_await frame_data(req, state, "appearance");
}

asio::awaitable<Response> get_processor_json_handler(Request& req, const ProxyState& state) {
  const auto query = request_query(req);
  if (!query) co_return invalid_query();
  const auto file_hash = query_param(*query, "file_hash");
  if (!file_hash) co_return text_response(400, "Missing file_hash");
  const auto processor = query_param(*query, "processor");
  if (!processor) co_return text_response(400, "Missing processor");

  CoreApiCall call;
  call.method = "POST";
  call.segments = {"api", "v1", "file", *file_hash, "json", *processor};
  call.key_in = ApiKeyIn::x_api_key;
  // The POST has an empty body; everything the core API needs to know is in the path.
  call.body = std::string();
  auto answer = co_await core_api_call(state, std::move(call));
  if (answer.status == CoreApiAnswer::Status::request_failed) {
    co_return text_response(500, "JSON request failed: " + answer.error);
  }
  if (answer.status == CoreApiAnswer::Status::body_failed) {
    co_return text_response(500, "Body read failed: " + answer.error);
  }
  // Taken before the status check because both outcomes need it: an error's text is relayed with
  // its own status, while a success is parsed and answered as 200 whatever success status came in.
  auto text = upstream_text(answer.head, answer.body);
  if (!is_success(answer.head.status)) co_return text_response(answer.head.status, std::move(text));
  std::string error;
  auto value = parse_json(text, error);
  if (!value) co_return text_response(500, "JSON parse failed: " + error);
  co_return json_response(200, *value);
}

asio::awaitable<Response> get_cluster_results_handler(Request& req, const ProxyState& state) {
  const auto query = request_query(req);
  if (!query) co_return invalid_query();
  const auto file_hash = query_param(*query, "file_hash");
  if (!file_hash) co_return text_response(400, "Missing file_hash");

  CoreApiCall first;
  first.segments = {"api", "v1", "cluster-results"};
  first.query = {{"file_hash", *file_hash}};
  first.key_in = ApiKeyIn::x_api_key;
  auto answer = co_await core_api_call(state, std::move(first));
  if (answer.status == CoreApiAnswer::Status::request_failed) {
    // The only outcome of the first call that ends the request. An error status, a broken body or
    // unusable JSON leads on to the second call instead.
    co_return text_response(500, "Request failed: " + answer.error);
  }
  // A body that broke off counts as empty text.
  std::string text = answer.ok() ? upstream_text(answer.head, answer.body) : std::string();
  // The first answer counts only when it is a success, parses to an object and holds a non-empty
  // "face_groups" array. So {"face_groups":[]} falls through to the second source, just as a 404
  // does.
  if (is_success(answer.head.status)) {
    std::string ignored;
    if (auto value = parse_json(text, ignored)) {
      if (value->is_object()) {
        auto groups = value->find("face_groups");
        if (groups != value->end() && groups->is_array() && !groups->empty()) {
          // The text itself is sent, not the parsed value, so member order and spacing stay as
          // they were. Its members are also not rearranged into the "success" and "clusters" form
          // built at the end.
          co_return json_text_response(200, std::move(text));
        }
      }
    }
  }

  CoreApiCall fallback;
  fallback.segments = {"api", "v1", "file", *file_hash, "face-groups"};
  fallback.key_in = ApiKeyIn::x_api_key;
  // No source is left after this one, so from here on each failure is reported to the client.
  answer = co_await core_api_call(state, std::move(fallback));
  if (answer.status == CoreApiAnswer::Status::request_failed) {
    co_return text_response(500, "Face groups request failed: " + answer.error);
  }
  if (answer.status == CoreApiAnswer::Status::body_failed) {
    co_return text_response(500, "Body read failed: " + answer.error);
  }
  text = upstream_text(answer.head, answer.body);
  if (!is_success(answer.head.status)) co_return text_response(answer.head.status, std::move(text));
  std::string error;
  auto value = parse_json(text, error);
  if (!value) co_return text_response(500, "JSON parse failed: " + error);
  // Stays an empty array when the answer is not an object or lacks "face_groups", which makes "no
  // faces" a 200 and not an error. Otherwise the member is copied as it is: {"face_groups":[1,2]}
  // is answered as {"clusters":[1,2],"success":true}.
  json clusters = json::array();
  if (value->is_object()) {
    auto groups = value->find("face_groups");
    if (groups != value->end()) clusters = *groups;
  }
  co_return json_response(200, json{{"success", true}, {"clusters", std::move(clusters)}});
}

asio::awaitable<Response> get_identity_matches_handler(Request& req, const ProxyState&) {
  const auto query = request_query(req);
  if (!query) co_return invalid_query();
  const auto file_hash = query_param(*query, "file_hash");
  if (!file_hash) co_return text_response(400, "Missing file_hash");
  co_return co_await output_json_file(*file_hash, ".identity_match_round1.json",
                                      "Identity match file not found");
}

asio::awaitable<Response> get_trace_profile_file_handler(Request& req, const ProxyState&) {
  const auto query = request_query(req);
  if (!query) co_return invalid_query();
  if (!query_param(*query, "file_uuid")) co_return text_response(400, "Missing file_uuid");
  const auto trace_id = query_param(*query, "trace_id");
  if (!trace_id) co_return text_response(400, "Missing trace_id");
  // The prefix is joined on first, so the slash check sees the whole directory name: trace_id "7"
  // is checked as "trace_7", and "7/8" is refused as not found.
  co_return co_await output_json_file("trace_" + *trace_id, "/trace_profile.json",
                                      "Trace profile file not found");
}

}  // namespace reelkeep
