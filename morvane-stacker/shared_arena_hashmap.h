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
#include <vector>

#include "morvane-stacker/memory_arena.h"

namespace morvane::stacker {

inline constexpr size_t kMaxKeyLen = 65535;

// MurmurHash2 (32-bit) with seed 0xC13F64AF over the clamped key.
uint32_t murmurhash2(std::span<const uint8_t> key);

class SharedArenaHashMap {
 public:
  SharedArenaHashMap() : SharedArenaHashMap(4) {}
  // `slots` must be a power of two.
  explicit SharedArenaHashMap(size_t slots);

  // Finds `key` or creates its entry; `update(const V* current)` (nullptr for a new key) returns the
  // value to store. Returns the value's address.
  template <class V, class F>
  Addr mutate_or_create(MemoryArena& arena, std::span<const uint8_t> key, F&& update) {
    static_assert(std::is_trivially_copyable_v<V>);
    if (occupied_ * 2 >= slots_.size()) resize();
    if (key.size() > kMaxKeyLen) key = key.first(kMaxKeyLen);
    const uint32_t hash = murmurhash2(key);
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
  static bool key_equals(const MemoryArena& arena, Addr entry, std::span<const uint8_t> key);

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
