// MemoryArena: page-based bump allocator for everything an indexing thread keeps per term.
//
// Addresses are u32: bits 20..31 the page id (0..4095), bits 0..19 the offset inside the page.
// Nothing is freed one by one; the pages go with the arena. An allocation never crosses a page:
// when the last page cannot hold it, a fresh page starts with it and the tail of the old page is
// abandoned. Values are stored unaligned and copied in and out with memcpy.
//
// The first page is taken by the first allocation, not by the constructor: an arena that never
// receives anything holds (and counts) no memory. A segment writer keeps nine arenas (the term
// table's, the postings', and seven of the fast-field writer), most of which stay empty for a
// schema without fast fields; allocating a page for each up front made a new segment writer count
// 9 MiB before its first document.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace morvane::stacker {

using Addr = uint32_t;
inline constexpr Addr kNullAddr = 0xFFFFFFFFu;
inline constexpr uint32_t kPageShift = 20;
inline constexpr size_t kPageSize = size_t{1} << kPageShift;  // 1,048,576 bytes
inline constexpr uint32_t kMaxPages = 4096;

static_assert(std::endian::native == std::endian::little,
              "arena values are copied as little-endian records");

class MemoryArena {
 public:
  // No page yet: the first allocation takes page 0.
  MemoryArena();
  MemoryArena(const MemoryArena&) = delete;
  MemoryArena& operator=(const MemoryArena&) = delete;
  MemoryArena(MemoryArena&&) = default;
  MemoryArena& operator=(MemoryArena&&) = default;

  // Reserves `len` contiguous bytes (len <= kPageSize).
  Addr allocate(size_t len);
  // Starts a new page whose first `len` bytes are taken; returns page id << 20.
  Addr add_page(size_t len);

  uint8_t* ptr(Addr addr) { return pages_[addr >> kPageShift].data.get() + (addr & (kPageSize - 1)); }
  const uint8_t* ptr(Addr addr) const {
    return pages_[addr >> kPageShift].data.get() + (addr & (kPageSize - 1));
  }
  std::span<const uint8_t> slice(Addr addr, size_t len) const { return {ptr(addr), len}; }
  void write_bytes(Addr addr, std::span<const uint8_t> bytes) {
    if (!bytes.empty()) std::memcpy(ptr(addr), bytes.data(), bytes.size());
  }
  uint32_t read_u32(Addr addr) const {
    uint32_t v;
    std::memcpy(&v, ptr(addr), 4);
    return v;
  }
  void write_u32(Addr addr, uint32_t v) { std::memcpy(ptr(addr), &v, 4); }

  // Copies a plain record out of / into the arena (unaligned).
  template <class T>
  T read(Addr addr) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    std::memcpy(&v, ptr(addr), sizeof(T));
    return v;
  }
  template <class T>
  void write(Addr addr, const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(ptr(addr), &v, sizeof(T));
  }

  size_t num_pages() const { return pages_.size(); }
  size_t page_used(size_t page_id) const { return pages_[page_id].used; }
  // Pages × 1,048,576.
  size_t mem_usage() const { return pages_.size() * kPageSize; }

 private:
  struct Page {
    std::unique_ptr<uint8_t[]> data;
    size_t used = 0;
  };
  std::vector<Page> pages_;
};

}  // namespace morvane::stacker
