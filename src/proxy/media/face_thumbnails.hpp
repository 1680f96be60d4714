// Face thumbnails: a face box cut out of a frame thumbnail of the core API, answered as a JPEG
// data URL; finished answers are cached, and one request per file works at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/core/state.hpp"
#include "proxy/http/message.hpp"
#include "proxy/runtime/lru_cache.hpp"

namespace reelkeep {

inline constexpr std::size_t FACE_THUMB_CACHE_CAPACITY = 500;

// Least-recently-used map from cache key to finished answer. Not synchronised by itself.
class FaceThumbCache : public LruCache<std::string> {
 public:
  explicit FaceThumbCache(std::size_t capacity = FACE_THUMB_CACHE_CAPACITY) : LruCache(capacity) {}
};

using LockedFaceThumbCache = LockedCache<FaceThumbCache>;

// Locks FACE_THUMB_CACHE, creating it on first use.
LockedFaceThumbCache get_face_thumb_cache();

// "{uuid}:{frame}:{x}:{y}:{w}:{h}", each box value in its shortest decimal text, 0 when absent.
std::string face_thumb_cache_key(std::string_view uuid, std::uint32_t frame,
                                 const std::optional<double> box[4]);

// GET /api/v1/face-thumbnail?uuid&frame&bbox_x&bbox_y&bbox_w&bbox_h.
asio::awaitable<Response> get_face_thumbnail_handler(Request& req, const ProxyState& state);

}  // namespace reelkeep
