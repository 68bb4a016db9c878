// A fixed-size least-recently-used cache, safe for concurrent use (one lock per cache).
// A lookup counts as a use; adding to a full cache evicts the least recently used entry.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace kelpo::platform::lru {

template <class K, class V, class Hash = std::hash<K>>
class Cache {
 public:
  // capacity must be at least 1.
  explicit Cache(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The value under key, marking it most recently used; nothing when absent.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // Whether key is present, without counting as a use.
  bool Contains(const K& key) const {
    std::lock_guard lock(mu_);
    return index_.contains(key);
  }

  // Adds or replaces the value under key, marking it most recently used. Returns true when an
  // entry was evicted to make room.
  bool Add(const K& key, V value) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return false;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (order_.size() <= capacity_) return false;
    index_.erase(order_.back().first);
    order_.pop_back();
    return true;
  }

  // Removes key; returns whether it was present.
  bool Remove(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return order_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  using Entry = std::pair<K, V>;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<K, typename std::list<Entry>::iterator, Hash> index_;
};

}  // namespace kelpo::platform::lru
