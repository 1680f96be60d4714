// Identity profile pictures: lookup in the pipeline's output directory with an in-memory cache
// of data URLs, and the upload that forwards to the core API and drops the cached picture.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "proxy/core/http.hpp"
#include "proxy/core/state.hpp"

namespace reelkeep {

inline constexpr std::size_t PROFILE_CACHE_CAPACITY = 300;

// Least-recently-used map from identity id to data URL. Not synchronised by itself.
class ProfileProxyCache {
 public:
  explicit ProfileProxyCache(std::size_t capacity = PROFILE_CACHE_CAPACITY) : capacity_(capacity) {}

  // The entry for `id`, marked as the most recently used; nullptr when absent.
  const std::string* find(std::string_view id);
  // Adds or replaces the entry; a full cache first drops its least recently used entry.
  void put(std::string id, std::string data_url);
  // Removes the entry for `id`; true when there was one.
  bool remove(std::string_view id);
  bool contains(std::string_view id) const { return index_.count(std::string(id)) != 0; }
  std::size_t size() const { return entries_.size(); }
  void clear();

  // Counts removals by upload, so that a lookup that read the disk before an upload does not
  // put the old picture back after it.
  std::uint64_t generation() const { return generation_; }

 private:
  using Entry = std::pair<std::string, std::string>;
  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::uint64_t generation_ = 0;
};

// The process-wide cache, locked for as long as the handle lives. Never hold it across a wait.
class LockedProfileCache {
 public:
  LockedProfileCache(std::unique_lock<std::mutex> lock, ProfileProxyCache& cache)
      : lock_(std::move(lock)), cache_(&cache) {}
  ProfileProxyCache* operator->() const { return cache_; }
  ProfileProxyCache& operator*() const { return *cache_; }

 private:
  std::unique_lock<std::mutex> lock_;
  ProfileProxyCache* cache_;
};

// Locks PROFILE_PROXY_CACHE, creating it on first use.
LockedProfileCache get_profile_proxy_cache();

// GET /api/v1/identity/{id}/profile: the identity's picture as a JPEG data URL (text/plain),
// or 404 "Profile image not found".
asio::awaitable<Response> get_identity_profile_handler(std::string id);

// POST /api/v1/identity/{id}/profile-image: forwarded to the core API with the key; a 200 or
// 201 answer drops the cached picture of `id`.
asio::awaitable<Response> upload_profile_image_handler(const ProxyState& state, Request& req,
                                                       std::string id);

}  // namespace reelkeep
