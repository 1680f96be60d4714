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

// A least-recently-used map whose entries each have a cost: the least recently used entries go
// until a new one fits in the bound, and an entry costing more than the whole bound is not kept.
// Not synchronised by itself: the process-wide caches hand it out behind a LockedCache.
template <class V>
class CostBoundedLru {
 public:
  explicit CostBoundedLru(std::size_t capacity) : capacity_(capacity) {}

  // The value for `key`, marked as the most recently used; nullptr when absent.
  const V* find(std::string_view key) {
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->value;
  }
  // Removes the entry for `key`; true when there was one.
  bool remove(std::string_view key) {
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return false;
    used_ -= it->second->cost;
    entries_.erase(it->second);
    index_.erase(it);
    return true;
  }
  bool contains(std::string_view key) const { return index_.count(std::string(key)) != 0; }
  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }
  void clear() {
    entries_.clear();
    index_.clear();
    used_ = 0;
  }

 protected:
  // Adds or replaces the entry for `key` as the most recently used.
  void put_costing(std::string key, V value, std::size_t cost) {
    remove(key);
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
  std::size_t used() const { return used_; }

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

// Bounded by the number of entries. A cache of capacity 0 keeps nothing.
template <class V>
class LruCache : public CostBoundedLru<V> {
 public:
  using CostBoundedLru<V>::CostBoundedLru;
  // Adds or replaces; a full cache first drops its least recently used entry.
  void put(std::string key, V value) { this->put_costing(std::move(key), std::move(value), 1); }
};

// Bounded by the bytes its entries take: each entry is put with its size, and its key's length
// is added.
template <class V>
class ByteBoundedLru : public CostBoundedLru<V> {
 public:
  using CostBoundedLru<V>::CostBoundedLru;
  // Adds or replaces the entry for `key`, which takes `bytes` besides its key.
  void put(std::string key, V value, std::size_t bytes) {
    const std::size_t cost = bytes + key.size();
    this->put_costing(std::move(key), std::move(value), cost);
  }
  // The bytes the entries take, as they were put (never above the bound).
  std::size_t bytes() const { return this->used(); }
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
