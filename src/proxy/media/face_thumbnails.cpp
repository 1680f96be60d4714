/*
 * Answers a thumbnail request from a process-wide cache when it can, otherwise fetches the frame's
 * picture, crops it and stores the result. A request looks in the cache, waits for its file's
 * turn, looks again and only then calls the core API, so identical requests in the queue share one
 * fetch once it succeeds. Cropping and base64 run on the blocking pool, off the event loop. The
 * cache lock is held for single lookups and inserts, never across a co_await.
 */
#include "proxy/media/face_thumbnails.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <memory>

#include "proxy/core/core_api.hpp"
#include "proxy/media/face_crop.hpp"
#include "proxy/media/media_common.hpp"
#include "proxy/runtime/async_semaphore.hpp"
#include "proxy/runtime/log.hpp"
#include "proxy/runtime/runtime.hpp"

namespace reelkeep {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view DATA_URL_PREFIX = "data:image/jpeg;base64,";

// Guards both the creation of the cache below and its contents; get_face_thumb_cache is the way to
// reach either.
std::mutex FACE_THUMB_CACHE_MUTEX;
std::optional<FaceThumbCache> FACE_THUMB_CACHE;

// One request per file id at a time. Never destroyed: requests on any loop may wait for a turn
// until the process ends.
TurnsByKey& file_turns() {
  static auto* turns = new TurnsByKey();
  return *turns;
}

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The id as it goes into a log line: control characters escaped, so a line stays one line.
std::string loggable(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // unsigned, they go through unchanged. A newline becomes the four characters \x0a.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The finished answer text, or an error response.
struct Built {
  // Tells the two outcomes apart: `error` means something only while this is empty.
  std::optional<std::string> text;
  Response error;
};

Built build_answer(const std::string& body, const std::optional<double> box[4]) {
  Built built;
  std::string text(DATA_URL_PREFIX);
  // Cropping needs all four values. If even one is absent, the picture is encoded whole, exactly
  // as the core API sent it.
  if (box[0] && box[1] && box[2] && box[3]) {
    auto crop = crop_face(body, *box[0], *box[1], *box[2], *box[3]);
    if (crop.status == CropOutcome::Status::decode_failed) {
      built.error = text_response(500, "Image decode failed: " + crop.error);
      return built;
    }
    if (crop.status == CropOutcome::Status::encode_failed) {
      built.error = text_response(500, "Encode failed: " + crop.error);
      return built;
    }
    append_base64(text, crop.jpeg);
  } else {
    append_base64(text, body);
  }
  built.text = std::move(text);
  return built;
}

}  // namespace

LockedFaceThumbCache get_face_thumb_cache() {
  std::unique_lock lock(FACE_THUMB_CACHE_MUTEX);
  if (!FACE_THUMB_CACHE) FACE_THUMB_CACHE.emplace();
  // The lock moves into the returned object, so other callers wait until that object is destroyed.
  // Keep it short-lived.
  return LockedFaceThumbCache(std::move(lock), *FACE_THUMB_CACHE);
}

std::string face_thumb_cache_key(std::string_view uuid, std::uint32_t frame,
                                 const std::optional<double> box[4]) {
  // Uuid "a", frame 12 and box 0.25, 0.5, 0.1, 0.2 give "a:12:0.25:0.5:0.1:0.2". As the numbers
  // are formatted anew, "0.50" and "0.5" in a query share one entry.
  return fmt::format("{}:{}:{}:{}:{}:{}", uuid, frame, shortest_decimal(box[0].value_or(0)),
                     shortest_decimal(box[1].value_or(0)), shortest_decimal(box[2].value_or(0)),
                     shortest_decimal(box[3].value_or(0)));
}

asio::awaitable<Response> get_face_thumbnail_handler(Request& req, const ProxyState& state) {
  const auto start = std::chrono::steady_clock::now();
  const auto query = request_query(req);
  if (!query) co_return invalid_query();
  const auto uuid = query_param(*query, "uuid");
  if (!uuid) co_return text_response(400, "Missing uuid");
  // An absent or unreadable frame means frame 0 here, not an error.
  const auto frame = parse_frame_number(query_param(*query, "frame").value_or("")).value_or(0);
  std::optional<double> box[4];
  const char* names[4] = {"bbox_x", "bbox_y", "bbox_w", "bbox_h"};
  for (int i = 0; i < 4; ++i) {
    if (auto text = query_param(*query, names[i])) box[i] = parse_double(*text);
  }
  const std::string key = face_thumb_cache_key(*uuid, frame, box);

  // Returns a copy, because the entry may be evicted as soon as the lock is released.
  const auto cached = [&]() -> std::optional<std::string> {
    auto cache = get_face_thumb_cache();
    if (const auto* hit = cache->find(key)) return *hit;
    return std::nullopt;
  };
  if (auto hit = cached()) {
    log_line("[proxy] <-- FACE-THUMB {} (cached) {}ms", loggable(*uuid), elapsed_ms(start));
    co_return data_url_response(std::move(*hit));
  }

  // One request per file at a time, in arrival order; a client that leaves gives its place up.
  const auto turn = file_turns().turn(*uuid);
  // The first of the two to finish cancels the other: index 0 carries the permit, index 1 means
  // the client left.
  auto waited = co_await (turn->acquire() || req.client_gone());
  if (waited.index() == 1) co_return text_response(503, "Client gone");
  // Held until the coroutine returns. Released before the cache insert, it would let the next
  // request miss the cache and fetch the same picture again.
  auto permit = std::move(std::get<0>(waited));

  if (auto hit = cached()) {
    log_line("[proxy] <-- FACE-THUMB {} (cached after wait) {}ms", loggable(*uuid),
             elapsed_ms(start));
    co_return data_url_response(std::move(*hit));
  }

  CoreApiCall call;
  call.segments = {"api", "v1", "file", *uuid, "thumbnail"};
  call.query = {{"frame", std::to_string(frame)}};
  call.key_in = ApiKeyIn::query;
  auto answer = co_await core_api_call(state, std::move(call));
  if (answer.status == CoreApiAnswer::Status::request_failed) {
    co_return text_response(502, "Request failed: " + answer.error);
  }
  if (answer.status == CoreApiAnswer::Status::body_failed) {
    co_return text_response(502, "Read failed: " + answer.error);
  }
  // An error page is not a picture: never wrapped, never cached.
  if (!is_success(answer.head.status)) {
    // The client sees 502 whatever the core API said; its own status survives only in the text.
    co_return text_response(502, fmt::format("Core API error: {}", answer.head.status));
  }

  std::array<std::optional<double>, 4> box_copy{box[0], box[1], box[2], box[3]};
  // The lambda owns the picture and a copy of the box, so the pool thread reads nothing from this
  // coroutine's frame.
  auto built = co_await run_blocking(
      [body = std::move(answer.body), box_copy] { return build_answer(body, box_copy.data()); });
  if (!built.text) co_return std::move(built.error);

  // Only finished answers get this far, so a failure is tried afresh by the next request. The text
  // is copied in because the response below takes the original.
  get_face_thumb_cache()->put(key, *built.text);
  log_line("[proxy] <-- FACE-THUMB {} {} {}ms", loggable(*uuid), built.text->size(),
           elapsed_ms(start));
  co_return data_url_response(std::move(*built.text));
}

}  // namespace reelkeep
