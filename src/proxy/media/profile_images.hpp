// Identity profile pictures: lookup in the pipeline's output directory with an in-memory cache
// of data URLs, and the upload (forwarded by the dispatcher) that drops the cached picture.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "proxy/http/message.hpp"
#include "proxy/runtime/lru_cache.hpp"

namespace reelkeep {

inline constexpr std::size_t PROFILE_CACHE_CAPACITY = 300;

// Least-recently-used map from identity id to data URL. Not synchronised by itself.
class ProfileProxyCache : public LruCache<std::string> {
 public:
  explicit ProfileProxyCache(std::size_t capacity = PROFILE_CACHE_CAPACITY) : LruCache(capacity) {}

  // Removes the entry for `id`; true when there was one.
  bool remove(std::string_view id) {
    ++generation_;
    return LruCache::remove(id);
  }
  // Counts removals by upload, so that a lookup that read the disk before an upload does not
  // put the old picture back after it.
  std::uint64_t generation() const { return generation_; }

 private:
  std::uint64_t generation_ = 0;
};

using LockedProfileCache = LockedCache<ProfileProxyCache>;

// Locks PROFILE_PROXY_CACHE, creating it on first use.
LockedProfileCache get_profile_proxy_cache();

// GET /api/v1/identity/{id}/profile: the identity's picture as a JPEG data URL (text/plain),
// or 404 "Profile image not found".
asio::awaitable<Response> get_identity_profile_handler(std::string id);

// POST /api/v1/identity/{id}/profile-image: awaits `forwarded`, the upload's forwarding to the
// core API with the key (the dispatcher's), and answers with its response; a 200 or 201 answer
// drops the cached picture of `id`.
asio::awaitable<Response> upload_profile_image_handler(std::string id,
                                                       asio::awaitable<Response> forwarded);

}  // namespace reelkeep
