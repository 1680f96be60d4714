#include "proxy/media/frames.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

#include "proxy/core/core_api.hpp"
#include "proxy/http/validators.hpp"
#include "proxy/media/frame_times.hpp"
#include "proxy/media/media_common.hpp"
#include "proxy/runtime/async_semaphore.hpp"
#include "proxy/runtime/config.hpp"
#include "proxy/runtime/runtime.hpp"

namespace reelkeep {

namespace {

using namespace asio::experimental::awaitable_operators;

// A JPEG of a very large frame stays well below this; a longer output is cut off there.
constexpr std::size_t FFMPEG_OUTPUT_CAP = 64 << 20;
constexpr int FFMPEG_NICENESS = 10;
// Frames per second assumed when a frame number is turned into a time offset.
constexpr double THUMBNAIL_FPS = 24.0;
// ffprobe's table of a long video: about 30 bytes a frame, so some 2 million frames. A table
// cut off here is not used (the file is counted).
constexpr std::size_t PROBE_OUTPUT_CAP = 64 << 20;
// Pictures may be kept by the browser, which asks again (If-None-Match) before each use.
constexpr std::string_view PICTURE_CACHE_CONTROL = "no-cache";

AsyncSemaphore& ffmpeg_jobs() {
  // Never destroyed: requests on any loop may hold a place until the process ends.
  static auto* jobs = new AsyncSemaphore(ffmpeg_job_limit());
  return *jobs;
}

// One reading of a file version's frame table at a time: requests that come while it is read wait
// for it and take the table from the cache instead of reading the whole file again; if the
// reader's client leaves, the next waiter reads the table itself.
TurnsByKey& probe_turns() {
  // Never destroyed, like ffmpeg_jobs().
  static auto* turns = new TurnsByKey();
  return *turns;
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

// What a decoding run gave.
struct Extracted {
  enum class Status { picture, past_end, failed };
  Status status = Status::failed;
  std::string jpeg;
};

Extracted extracted(ChildResult run) {
  Extracted e;
  if (!run.started || run.exit_code != 0) return e;
  // Success without a picture: the frame lies beyond the end of the video.
  e.status = run.out.empty() ? Extracted::Status::past_end : Extracted::Status::picture;
  e.jpeg = std::move(run.out);
  return e;
}

Response answer(Extracted e, std::string_view failure) {
  switch (e.status) {
    case Extracted::Status::picture:
      return image_response("image/jpeg", std::move(e.jpeg));
    case Extracted::Status::past_end:
      return text_response(404, "Frame not found");
    case Extracted::Status::failed:
      break;
  }
  return text_response(500, std::string(failure));
}

// Frame `frame` counted from the start of the stream.
asio::awaitable<Extracted> counted_frame(const std::string& path, std::uint32_t frame) {
  co_return extracted(co_await run_ffmpeg(frame_ffmpeg_args(path, frame)));
}

// The frame table of this version of the file: from the cache, else read with ffprobe (and
// kept, also when the file has none).
asio::awaitable<std::shared_ptr<const KnownFrames>> known_frames(const std::string& path,
                                                                 const FileIdentity& id) {
  auto key = FrameTimesCache::key(path, id);
  if (auto cache = frame_times_cache(); const auto* hit = cache->find(key)) co_return *hit;
  const auto turn = probe_turns().turn(key);
  const auto permit = co_await turn->acquire();
  // Read meanwhile by the request that had the turn before.
  if (auto cache = frame_times_cache(); const auto* hit = cache->find(key)) co_return *hit;
  auto run = co_await run_media_tool("ffprobe", frame_times_probe_args(path), PROBE_OUTPUT_CAP);
  auto known = std::make_shared<KnownFrames>();
  if (!run.started) co_return known;  // no ffprobe (yet): nothing to keep
  // Any complaint of ffprobe's about the file is a doubt: such files are counted.
  if (run.exit_code == 0 && run.err.empty() && run.out.size() < PROBE_OUTPUT_CAP) {
    known->times =
        co_await run_blocking([out = std::move(run.out)] { return parse_frame_times(out); });
  }
  const auto bytes = sizeof(KnownFrames) + (known->times ? known->times->bytes() : 0);
  frame_times_cache()->put(std::move(key), known, bytes);
  co_return known;
}

// Frame `frame` of the file: sought through its frame table where it has one, else counted.
asio::awaitable<Extracted> find_frame(const std::string& path, const FileIdentity& id,
                                      std::uint32_t frame) {
  // The first picture costs the same either way.
  if (frame == 0) co_return co_await counted_frame(path, frame);
  const auto known = co_await known_frames(path, id);
  if (!known->times) co_return co_await counted_frame(path, frame);
  const auto seek = plan_frame_seek(*known->times, frame);
  if (!seek) co_return Extracted{Extracted::Status::past_end, {}};
  auto run = co_await run_ffmpeg(seek_ffmpeg_args(path, *seek));
  const auto shown = frame_shown_pts(run.err);
  auto found = extracted(std::move(run));
  if (found.status == Extracted::Status::picture && shown == seek->pts) co_return found;
  // The seek did not give the picture the table promised (a damaged or unusual file): count.
  co_return co_await counted_frame(path, frame);
}

// The decoded picture's answer; the work is ended (its child killed) when the client leaves.
asio::awaitable<Response> decode_frame(Request& req, const std::string& path,
                                       const FileIdentity& id, std::uint32_t frame) {
  auto outcome = co_await (find_frame(path, id, frame) || req.client_gone());
  if (outcome.index() == 1) co_return text_response(503, "Client gone");
  co_return answer(std::move(std::get<0>(outcome)), "Frame extraction failed");
}

asio::awaitable<Response> decode_thumbnail(Request& req, const std::string& path,
                                           std::uint32_t frame) {
  auto outcome = co_await (run_ffmpeg(thumbnail_ffmpeg_args(path, frame)) || req.client_gone());
  if (outcome.index() == 1) co_return text_response(503, "Client gone");
  co_return answer(extracted(std::move(std::get<0>(outcome))), "Thumbnail extraction failed");
}

enum class Endpoint { frame, thumbnail };

// A picture of `path` (a still image as it is, else the decoded frame), with its validators;
// 304 without decoding when the client's copy is current.
asio::awaitable<Response> serve_picture(Request& req, const std::string& path, Endpoint endpoint,
                                        std::uint32_t frame) {
  const auto id = co_await file_identity(path);
  if (!id) co_return text_response(404, "File not found");
  const bool still = still_image_type(path).has_value();
  // Only a regular file has versions to tell apart (a directory fails to decode).
  std::string etag;
  if (id->regular) {
    const std::string_view kind = endpoint == Endpoint::frame ? "frame" : "thumbnail";
    etag = picture_etag(still ? "still" : kind, path, *id, frame);
    if (if_none_match_matches(req, etag)) co_return not_modified(etag, PICTURE_CACHE_CONTROL);
  }
  Response res;
  if (auto image = co_await still_image(path)) {
    res = std::move(*image);
  } else if (endpoint == Endpoint::frame) {
    res = co_await decode_frame(req, path, *id, frame);
  } else {
    res = co_await decode_thumbnail(req, path, frame);
  }
  if (res.status == 200 && !etag.empty()) {
    res.headers.set(http::field::etag, etag);
    res.headers.set(http::field::cache_control, PICTURE_CACHE_CONTROL);
  }
  co_return res;
}

std::string hex64(std::uint64_t v) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = DIGITS[v & 15];
  return out;
}

}  // namespace

std::optional<std::size_t> ffmpeg_jobs_setting(std::string_view text) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

std::size_t ffmpeg_job_limit() {
  if (auto text = env_var("REELKEEP_FFMPEG_JOBS")) {
    if (auto n = ffmpeg_jobs_setting(*text)) return *n;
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
  return run_media_tool("ffmpeg", std::move(args), FFMPEG_OUTPUT_CAP);
}

asio::awaitable<ChildResult> run_media_tool(std::string program, std::vector<std::string> args,
                                            std::size_t output_cap) {
  auto& jobs = ffmpeg_jobs();
  jobs.set_limit(ffmpeg_job_limit());
  auto place = co_await jobs.acquire();
  ChildOptions options;
  options.search_path = env_var("PATH");
  options.output_cap = output_cap;
  // Decoding yields the CPU to the gateway's own request handling.
  options.niceness = FFMPEG_NICENESS;
  co_return co_await run_child(std::move(program), std::move(args), std::move(options));
}

std::string picture_etag(std::string_view kind, const std::string& path, const FileIdentity& id,
                         std::uint32_t frame) {
  // FNV-1a over the kind and the path (each ended by a NUL, which neither holds) and the numbers.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const auto add = [&h](std::string_view part) {
    for (unsigned char c : part) h = (h ^ c) * 0x100000001b3ULL;
    h = (h ^ 0) * 0x100000001b3ULL;
  };
  const auto add_number = [&h](std::uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8) h = (h ^ (v & 0xff)) * 0x100000001b3ULL;
  };
  const bool still = kind == "still";
  add(kind);
  add(path);
  add_number(id.size);
  add_number(static_cast<std::uint64_t>(id.mtime_ns));
  if (!still) add_number(frame);
  std::string tag = still ? "\"" : "W/\"";
  tag += hex64(h);
  tag += '"';
  return tag;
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
  co_return co_await serve_picture(req, path, Endpoint::frame, frame);
}

asio::awaitable<Response> get_file_thumbnail_by_path_handler(Request& req, const ProxyState&) {
  const auto query = request_query(req);
  if (!query) co_return invalid_query();
  const auto path = query_param(*query, "path");
  if (!path) co_return text_response(400, "Missing path");
  const auto frame = parse_frame_number(query_param(*query, "frame").value_or("")).value_or(30);
  co_return co_await serve_picture(req, *path, Endpoint::thumbnail, frame);
}

}  // namespace reelkeep
