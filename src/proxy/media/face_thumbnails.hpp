// Face thumbnails: a face box cut out of a frame thumbnail of the core API, answered as a JPEG
// data URL; finished answers are cached, and one request per file works at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "proxy/core/http.hpp"
#include "proxy/core/state.hpp"

namespace reelkeep {

inline constexpr std::size_t FACE_THUMB_CACHE_CAPACITY = 500;

// Least-recently-used map from cache key to finished answer. Not synchronised by itself.
class FaceThumbCache {
 public:
  explicit FaceThumbCache(std::size_t capacity = FACE_THUMB_CACHE_CAPACITY) : capacity_(capacity) {}
  // The answer for `key`, marked as the most recently used; nullptr when absent.
  const std::string* find(std::string_view key);
  // Adds or replaces; a full cache first drops its least recently used entry.
  void put(std::string key, std::string answer);
  bool contains(std::string_view key) const { return index_.count(std::string(key)) != 0; }
  std::size_t size() const { return entries_.size(); }
  void clear();

 private:
  using Entry = std::pair<std::string, std::string>;
  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The process-wide cache, locked for as long as the handle lives. Never hold it across a wait.
class LockedFaceThumbCache {
 public:
  LockedFaceThumbCache(std::unique_lock<std::mutex> lock, FaceThumbCache& cache)
      : lock_(std::move(lock)), cache_(&cache) {}
  FaceThumbCache* operator->() const { return cache_; }
  FaceThumbCache& operator*() const { return *cache_; }

 private:
  std::unique_lock<std::mutex> lock_;
  FaceThumbCache* cache_;
};

// Locks FACE_THUMB_CACHE, creating it on first use.
LockedFaceThumbCache get_face_thumb_cache();

// "{uuid}:{frame}:{x}:{y}:{w}:{h}", each box value in its shortest decimal text, 0 when absent.
std::string face_thumb_cache_key(std::string_view uuid, std::uint32_t frame,
                                 const std::optional<double> box[4]);

// GET /api/v1/face-thumbnail?uuid&frame&bbox_x&bbox_y&bbox_w&bbox_h.
asio::awaitable<Response> get_face_thumbnail_handler(Request& req, const ProxyState& state);

}  // namespace reelkeep
