#include "proxy/media/frames.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

#include "proxy/core/core_api.hpp"
#include "proxy/media/media_common.hpp"
#include "proxy/runtime/async_semaphore.hpp"
#include "proxy/runtime/config.hpp"

namespace reelkeep {

namespace {

using namespace asio::experimental::awaitable_operators;

// A JPEG of a very large frame stays well below this; a longer output is cut off there.
constexpr std::size_t FFMPEG_OUTPUT_CAP = 64 << 20;
constexpr int FFMPEG_NICENESS = 10;
// Frames per second assumed when a frame number is turned into a time offset.
constexpr double THUMBNAIL_FPS = 24.0;

AsyncSemaphore& ffmpeg_jobs() {
  // Never destroyed: requests on any loop may hold a place until the process ends.
  static auto* jobs = new AsyncSemaphore(ffmpeg_job_limit());
  return *jobs;
}

Response image_response(std::string_view content_type, std::string bytes) {
  Response r;
  r.status = 200;
  r.headers.set(http::field::content_type, content_type);
  r.body = std::move(bytes);
  return r;
}

// A still image answered as it is, or nullopt when the path names none.
asio::awaitable<std::optional<Response>> still_image(const std::string& path) {
  const auto type = still_image_type(path);
  if (!type) co_return std::nullopt;
  auto file = co_await read_whole_file(path);
  if (file.status == FileRead::Status::missing) co_return text_response(404, "File not found");
  if (file.status == FileRead::Status::failed) {
    co_return text_response(500, "Read failed: " + file.error);
  }
  co_return image_response(*type, std::move(file.data));
}

// Runs ffmpeg for the request; the run is killed when the client leaves first.
asio::awaitable<Response> decode_picture(Request& req, std::vector<std::string> args,
                                         std::string_view failure) {
  auto outcome = co_await (run_ffmpeg(std::move(args)) || req.client_gone());
  if (outcome.index() == 1) co_return text_response(503, "Client gone");
  auto& run = std::get<0>(outcome);
  if (!run.started || run.exit_code != 0) co_return text_response(500, std::string(failure));
  // Success without a picture: the frame lies beyond the end of the video.
  if (run.out.empty()) co_return text_response(404, "Frame not found");
  co_return image_response("image/jpeg", std::move(run.out));
}

}  // namespace

std::size_t ffmpeg_job_limit() {
  if (auto text = env_var("REELKEEP_FFMPEG_JOBS")) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec == std::errc() && end == text->data() + text->size() && n > 0) return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::string> frame_ffmpeg_args(const std::string& path, std::uint32_t frame) {
  // "file:" keeps a path that looks like a protocol ("concat:", "http:") a local file.
  return {"-i",       "file:" + path,
          "-vf",      "select=eq(n\\," + std::to_string(frame) + ")",
          "-vframes", "1",
          "-q:v",     "2",
          "-f",       "mjpeg",
          "-"};
}

std::vector<std::string> thumbnail_ffmpeg_args(const std::string& path, std::uint32_t frame) {
  return {"-ss",      shortest_decimal(frame / THUMBNAIL_FPS),
          "-i",       "file:" + path,
          "-vframes", "1",
          "-q:v",     "2",
          "-f",       "mjpeg",
          "-"};
}

asio::awaitable<ChildResult> run_ffmpeg(std::vector<std::string> args) {
  auto& jobs = ffmpeg_jobs();
  jobs.set_limit(ffmpeg_job_limit());
  auto place = co_await jobs.acquire();
  ChildOptions options;
  options.search_path = env_var("PATH");
  options.output_cap = FFMPEG_OUTPUT_CAP;
  // Decoding yields the CPU to the gateway's own request handling.
  options.niceness = FFMPEG_NICENESS;
  co_return co_await run_child("ffmpeg", std::move(args), std::move(options));
}

asio::awaitable<Response> get_frame_handler(Request& req, const ProxyState& state) {
  const auto query = request_query(req);
  if (!query) co_return invalid_query();
  const auto file_uuid = query_param(*query, "file_uuid");
  if (!file_uuid) co_return text_response(400, "Missing file_uuid");
  const auto frame = parse_frame_number(query_param(*query, "frame").value_or("")).value_or(0);

  CoreApiCall call;
  call.segments = {"api", "v1", "file", *file_uuid};
  call.key_in = ApiKeyIn::query;
  auto answer = co_await core_api_call(state, std::move(call));
  if (answer.status == CoreApiAnswer::Status::request_failed) {
    co_return text_response(502, "Request failed: " + answer.error);
  }
  if (answer.status == CoreApiAnswer::Status::body_failed) {
    co_return text_response(502, "Parse failed: " + answer.error);
  }
  nlohmann::json info;
  try {
    info = nlohmann::json::parse(answer.body);
  } catch (const nlohmann::json::exception& e) {
    co_return text_response(502, std::string("Parse failed: ") + e.what());
  }
  const auto member = info.is_object() ? info.find("file_path") : info.end();
  if (member == info.end() || !member->is_string()) {
    co_return text_response(404, "File path not found");
  }
  const std::string path = member->get<std::string>();
  if (!co_await path_exists(path)) co_return text_response(404, "File not found");
  if (auto still = co_await still_image(path)) co_return std::move(*still);
  co_return co_await decode_picture(req, frame_ffmpeg_args(path, frame), "Frame extraction failed");
}

asio::awaitable<Response> get_file_thumbnail_by_path_handler(Request& req, const ProxyState&) {
  const auto query = request_query(req);
  if (!query) co_return invalid_query();
  const auto path = query_param(*query, "path");
  if (!path) co_return text_response(400, "Missing path");
  const auto frame = parse_frame_number(query_param(*query, "frame").value_or("")).value_or(30);
  if (!co_await path_exists(*path)) co_return text_response(404, "File not found");
  if (auto still = co_await still_image(*path)) co_return std::move(*still);
  co_return co_await decode_picture(req, thumbnail_ffmpeg_args(*path, frame),
                                    "Thumbnail extraction failed");
}

}  // namespace reelkeep
