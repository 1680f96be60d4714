// A least-recently-used map from text keys to values, and a handle that holds its lock.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace reelkeep {

// Not synchronised by itself: the process-wide caches hand it out behind a LockedCache.
template <class V>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

  // The value for `key`, marked as the most recently used; nullptr when absent.
  const V* find(std::string_view key) {
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->second;
  }
  // Adds or replaces; a full cache first drops its least recently used entry. A cache of
  // capacity 0 keeps nothing.
  void put(std::string key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      entries_.splice(entries_.begin(), entries_, it->second);
      return;
    }
    if (capacity_ == 0) return;
    if (entries_.size() >= capacity_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    entries_.emplace_front(std::move(key), std::move(value));
    index_.emplace(entries_.front().first, entries_.begin());
  }
  // Removes the entry for `key`; true when there was one.
  bool remove(std::string_view key) {
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return false;
    entries_.erase(it->second);
    index_.erase(it);
    return true;
  }
  bool contains(std::string_view key) const { return index_.count(std::string(key)) != 0; }
  std::size_t size() const { return entries_.size(); }
  void clear() {
    entries_.clear();
    index_.clear();
  }

 private:
  using Entry = std::pair<std::string, V>;
  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

// A process-wide cache, locked for as long as the handle lives. Never hold it across a wait.
template <class Cache>
class LockedCache {
 public:
  LockedCache(std::unique_lock<std::mutex> lock, Cache& cache)
      : lock_(std::move(lock)), cache_(&cache) {}
  Cache* operator->() const { return cache_; }
  Cache& operator*() const { return *cache_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Cache* cache_;
};

}  // namespace reelkeep
