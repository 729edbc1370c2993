// LruCache: a second-chance ("clock") replacement map from file offset to value.
//
// Entries leave in insertion order, except that an entry read since it was last considered goes
// round the queue once more. `get` only sets an atomic flag, so it may run under a shared lock;
// every other operation needs exclusive access. The queue may hold stale keys (of removed
// entries); `remove` trims it so it stays near twice the entry count.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include "halv/src/tree_store/page_store/base.h"

namespace halv::tree_store::page_store {

struct OffsetHash {
  size_t operator()(uint64_t k) const noexcept {
    uint64_t x = k ^ salt;
    x ^= x >> 31;
    x *= 0x9E3779B97F4A7C15ULL;
    x ^= x >> 29;
    return static_cast<size_t>(x);
  }
  uint64_t salt = 0;
};

template <class V>
class LruCache {
 public:
  LruCache() : entries_(0, OffsetHash{random_hash_seed()}) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  size_t len() const { return entries_.size(); }
  size_t queue_len() const { return queue_.size(); }

  std::optional<V> insert(uint64_t key, V value) {
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      V old = std::exchange(it->second.value, std::move(value));
      it->second.second_chance.store(false, std::memory_order_relaxed);
      return old;
    }
    entries_.try_emplace(key, std::move(value));
    queue_.push_back(key);
    return std::nullopt;
  }

  bool contains(uint64_t key) const { return entries_.count(key) != 0; }

  // The value, marked as recently used. Safe under a shared lock.
  const V* get(uint64_t key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    // Hot pages are read by many threads: write the flag only when it changes.
    if (!it->second.second_chance.load(std::memory_order_relaxed))
      it->second.second_chance.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }

  V* get_mut(uint64_t key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    it->second.second_chance.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }

  std::optional<V> remove(uint64_t key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second.value));
    erase_entry(it);
    return value;
  }

  // remove() without handing the value back.
  bool erase(uint64_t key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    erase_entry(it);
    return true;
  }

  std::optional<std::pair<uint64_t, V>> pop_lowest_priority() {
    if (queue_.empty()) return std::nullopt;
    if (entries_.empty()) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      uint64_t k = queue_.front();
      queue_.pop_front();
      auto e = entries_.find(k);
      if (e == entries_.end()) continue;
      if (e->second.second_chance.exchange(false, std::memory_order_relaxed)) {
        queue_.push_back(k);
        continue;
      }
      std::pair<uint64_t, V> out{k, std::move(e->second.value)};
      entries_.erase(e);
      return out;
    }
    return std::nullopt;
  }

  template <class F>
  void for_each(F&& f) {
    for (auto& [k, e] : entries_) f(k, e.value);
  }

  void clear() {
    entries_.clear();
    queue_.clear();
  }

  // For tests: the queue front to back and each entry's flag.
  std::deque<uint64_t> queue_for_test() const { return queue_; }
  bool flag_for_test(uint64_t key) const {
    auto it = entries_.find(key);
    return it != entries_.end() && it->second.second_chance.load();
  }

 private:
  struct Entry;
  using Map = std::unordered_map<uint64_t, Entry, OffsetHash>;

  // Removes the entry, then trims stale keys so the queue stays near twice the entry count.
  void erase_entry(typename Map::iterator it) {
    entries_.erase(it);
    if (queue_.size() > 2 * entries_.size()) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        uint64_t k = queue_.front();
        queue_.pop_front();
        if (entries_.empty()) continue;
        auto e = entries_.find(k);
        if (e != entries_.end()) {
          e->second.second_chance.store(false, std::memory_order_relaxed);
          queue_.push_back(k);
        }
      }
    }
  }

  struct Entry {
    explicit Entry(V v) : value(std::move(v)) {}
    V value;
    mutable std::atomic<bool> second_chance{false};
  };
  Map entries_;
  std::deque<uint64_t> queue_;
};

}  // namespace halv::tree_store::page_store
