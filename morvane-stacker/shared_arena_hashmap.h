// SharedArenaHashMap: open-addressing map from key bytes to a fixed-size value kept in an arena.
//
// Entry layout in the arena (unaligned): u16 key length (little-endian) | key bytes | value.
// Slot: {u32 entry address (0xFFFFFFFF = empty), u32 hash}. Linear probing starts at hash + 1.
// The table doubles (minimum 8 slots) whenever occupied × 2 >= slots before an insertion attempt,
// so the load factor stays at or below one half. Keys longer than 65,535 bytes are clamped to
// their first 65,535 bytes for hashing, storage and comparison.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "morvane-stacker/memory_arena.h"

namespace morvane::stacker {

inline constexpr size_t kMaxKeyLen = 65535;

// MurmurHash2 (32-bit) with seed 0xC13F64AF over the clamped key. Inline: it runs once per
// indexed token.
inline uint32_t murmurhash2(std::span<const uint8_t> key) {
  constexpr uint32_t kSeed = 0xC13F64AFu;
  constexpr uint32_t m = 0x5BD1E995u;
  constexpr int r = 24;
  if (key.size() > kMaxKeyLen) key = key.first(kMaxKeyLen);
  const size_t len = key.size();
  uint32_t h = kSeed ^ static_cast<uint32_t>(len);
  const uint8_t* p = key.data();
  size_t rest = len;
  while (rest >= 4) {
    uint32_t k;
    std::memcpy(&k, p, 4);  // little-endian (asserted in memory_arena.h)
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    p += 4;
    rest -= 4;
  }
  switch (rest) {
    case 3: h ^= uint32_t{p[2]} << 16; [[fallthrough]];
    case 2: h ^= uint32_t{p[1]} << 8; [[fallthrough]];
    case 1:
      h ^= uint32_t{p[0]};
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

class SharedArenaHashMap {
 public:
  SharedArenaHashMap() : SharedArenaHashMap(4) {}
  // `slots` must be a power of two.
  explicit SharedArenaHashMap(size_t slots);

  // Finds `key` or creates its entry; `update(const V* current)` (nullptr for a new key) returns the
  // value to store. Returns the value's address.
  template <class V, class F>
  Addr mutate_or_create(MemoryArena& arena, std::span<const uint8_t> key, F&& update) {
    return mutate_or_create_hashed<V>(arena, key, hash_key(key), std::forward<F>(update));
  }

  // The same with the key's hash_key() computed by the caller, who may have used it to prefetch.
  template <class V, class F>
  Addr mutate_or_create_hashed(MemoryArena& arena, std::span<const uint8_t> key, uint32_t hash, F&& update) {
    static_assert(std::is_trivially_copyable_v<V>);
    if (occupied_ * 2 >= slots_.size()) resize();
    if (key.size() > kMaxKeyLen) key = key.first(kMaxKeyLen);
    size_t i = hash;
    for (;;) {
      i = (i + 1) & mask_;
      Slot& slot = slots_[i];
      if (slot.addr == kNullAddr) {
        const V fresh = update(static_cast<const V*>(nullptr));
        const Addr entry = arena.allocate(2 + key.size() + sizeof(V));
        const uint16_t len = static_cast<uint16_t>(key.size());
        std::memcpy(arena.ptr(entry), &len, 2);
        arena.write_bytes(entry + 2, key);
        const Addr value_addr = entry + 2 + static_cast<Addr>(key.size());
        arena.write<V>(value_addr, fresh);
        slot = Slot{entry, hash};
        ++occupied_;
        return value_addr;
      }
      if (slot.hash == hash && key_equals(arena, slot.addr, key)) {
        const Addr value_addr = slot.addr + 2 + static_cast<Addr>(key.size());
        const V current = arena.read<V>(value_addr);
        arena.write<V>(value_addr, update(&current));
        return value_addr;
      }
    }
  }

  // The hash the table files `key` under (the key clamped to kMaxKeyLen bytes).
  static uint32_t hash_key(std::span<const uint8_t> key) { return murmurhash2(key); }

  // Cache hints for a caller that knows its next keys: the first slot a key with `hash` probes,
  // and, once that slot is loaded, the entry it names when the slot carries the same hash.
  // Neither changes anything; a resize in between only makes the hint useless.
  void prefetch_slot(uint32_t hash) const { __builtin_prefetch(&slots_[(hash + 1) & mask_]); }
  void prefetch_entry(const MemoryArena& arena, uint32_t hash) const {
    const Slot& slot = slots_[(hash + 1) & mask_];
    if (slot.addr != kNullAddr && slot.hash == hash) __builtin_prefetch(arena.ptr(slot.addr));
  }

  // Calls fn(key bytes, value address) for every occupied slot, in slot order.
  template <class F>
  void for_each(const MemoryArena& arena, F&& fn) const {
    for (const Slot& slot : slots_) {
      if (slot.addr == kNullAddr) continue;
      uint16_t len;
      std::memcpy(&len, arena.ptr(slot.addr), 2);
      fn(arena.slice(slot.addr + 2, len), slot.addr + 2 + Addr{len});
    }
  }

  template <class V>
  static V read(const MemoryArena& arena, Addr value_addr) {
    return arena.read<V>(value_addr);
  }

  size_t len() const { return occupied_; }
  bool empty() const { return occupied_ == 0; }
  size_t capacity() const { return slots_.size(); }
  size_t mem_usage() const { return slots_.size() * sizeof(Slot); }
  void resize();

 private:
  struct Slot {
    Addr addr = kNullAddr;
    uint32_t hash = 0;
  };
  static_assert(sizeof(Slot) == 8);
  // The length first, then the bytes; term keys are short, so the bytes are compared here in
  // words instead of through a library call.
  static bool key_equals(const MemoryArena& arena, Addr entry, std::span<const uint8_t> key) {
    const uint8_t* stored = arena.ptr(entry);
    uint16_t len;
    std::memcpy(&len, stored, 2);
    return len == key.size() && bytes_equal(stored + 2, key.data(), key.size());
  }
  static bool bytes_equal(const uint8_t* a, const uint8_t* b, size_t n) {
    if (n >= 8) {
      // Whole words, then the last eight bytes (overlapping the words already compared); no read
      // goes past either key.
      for (size_t i = 0; i + 8 <= n; i += 8) {
        if (load64(a + i) != load64(b + i)) return false;
      }
      return load64(a + n - 8) == load64(b + n - 8);
    }
    if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  static uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t occupied_ = 0;
};

// A SharedArenaHashMap with the arena that holds its entries.
class OwnedArenaHashMap {
 public:
  OwnedArenaHashMap() = default;
  // The slot count is the largest power of two not above n (n > 0).
  static OwnedArenaHashMap with_capacity(size_t n);

  template <class V, class F>
  Addr mutate_or_create(std::span<const uint8_t> key, F&& update) {
    return map_.mutate_or_create<V>(arena_, key, std::forward<F>(update));
  }
  template <class F>
  void for_each(F&& fn) const {
    map_.for_each(arena_, std::forward<F>(fn));
  }
  template <class V>
  V read(Addr value_addr) const {
    return arena_.read<V>(value_addr);
  }
  size_t len() const { return map_.len(); }
  size_t capacity() const { return map_.capacity(); }
  size_t mem_usage() const { return map_.mem_usage() + arena_.mem_usage(); }
  MemoryArena& arena() { return arena_; }
  const MemoryArena& arena() const { return arena_; }
  SharedArenaHashMap& map() { return map_; }
  const SharedArenaHashMap& map() const { return map_; }

 private:
  explicit OwnedArenaHashMap(size_t slots) : map_(slots) {}
  SharedArenaHashMap map_;
  MemoryArena arena_;
};

}  // namespace morvane::stacker
