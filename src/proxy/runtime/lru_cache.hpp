// Least-recently-used maps from text keys to values (bounded by count or by bytes), and a handle
// that holds a process-wide cache's lock.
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

// A least-recently-used map bounded by the bytes its entries take rather than by their number:
// each entry is put with its size (its key's length is added), and the least recently used
// entries go until the new one fits. An entry larger than the whole bound is not kept. Not
// synchronised by itself, like LruCache.
template <class V>
class ByteBoundedLru {
 public:
  explicit ByteBoundedLru(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}

  // The value for `key`, marked as the most recently used; nullptr when absent.
  const V* find(std::string_view key) {
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->value;
  }
  // Adds or replaces the entry for `key`, which takes `bytes` besides its key.
  void put(std::string key, V value, std::size_t bytes) {
    remove(key);
    const std::size_t cost = bytes + key.size();
    if (cost > capacity_) return;
    while (used_ + cost > capacity_) {
      used_ -= entries_.back().cost;
      index_.erase(entries_.back().key);
      entries_.pop_back();
    }
    entries_.push_front(Entry{std::move(key), std::move(value), cost});
    index_.emplace(entries_.front().key, entries_.begin());
    used_ += cost;
  }
  bool remove(std::string_view key) {
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return false;
    used_ -= it->second->cost;
    entries_.erase(it->second);
    index_.erase(it);
    return true;
  }
  std::size_t size() const { return entries_.size(); }
  // The bytes the entries take, as they were put (never above the bound).
  std::size_t bytes() const { return used_; }
  std::size_t capacity() const { return capacity_; }
  void clear() {
    entries_.clear();
    index_.clear();
    used_ = 0;
  }

 private:
  struct Entry {
    std::string key;
    V value;
    std::size_t cost;
  };
  std::size_t capacity_;
  std::size_t used_ = 0;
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
