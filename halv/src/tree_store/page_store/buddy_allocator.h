// The buddy allocator of one region: power-of-two runs of base pages.
//
// Block b of order k covers base pages [b*2^k, (b+1)*2^k). free_bitmaps[k] (hierarchical, set =
// not free at this order) holds the largest free blocks; allocated_bitmaps[k] (flat) records the
// blocks handed out and not yet freed. Two buddies below max_order are never both free at one
// order: they would have merged.
//
// Byte form (little-endian; m = max_order), see FORMAT.md:
//   u8 max_order, 3 zero bytes, u32 len, (m+1) u32 end offsets of the free bitmaps,
//   (m+1) u32 end offsets of the allocated bitmaps, then the bitmaps back to back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "halv/src/tree_store/page_store/bitmap.h"

namespace halv::tree_store::page_store {

inline constexpr uint8_t kMaxOrder = 20;

class BuddyAllocator {
 public:
  // Every block of [0, num_pages) free, nothing handed out. capacity >= 1, num_pages <= capacity.
  static BuddyAllocator make(uint32_t num_pages, uint32_t capacity);

  std::optional<uint32_t> alloc(uint8_t order);
  void free(uint32_t index, uint8_t order);
  void record_alloc(uint32_t index, uint8_t order);
  void resize(uint32_t new_size);

  uint32_t len() const { return len_; }
  // The capacity rounded up to a multiple of 64.
  uint32_t capacity() const { return 64 * static_cast<uint32_t>(free_[0].levels().back().words().size()); }
  uint8_t max_order() const { return max_order_; }
  // Whether block `index` of `order` is free as a whole at that order.
  bool is_free(uint32_t index, uint8_t order) const;
  bool is_allocated(uint32_t index, uint8_t order) const;
  // The highest order with a free block, or none.
  std::optional<uint8_t> highest_free_order() const;
  // Number of free base pages (for tests and accounting).
  uint64_t count_free_pages() const;

  const std::vector<BtreeBitmap>& free_bitmaps() const { return free_; }
  const std::vector<WordBitmap>& allocated_bitmaps() const { return allocated_; }

  void to_bytes(std::vector<uint8_t>& out) const;
  size_t serialized_len() const;
  // The record length of an allocator of `capacity` pages, without building one.
  static size_t serialized_len_for(uint32_t capacity);
  // Checks the record's shape (orders, bitmap sizes, len within capacity); damage is Corrupted.
  static Result<BuddyAllocator, StorageError> from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const BuddyAllocator&) const = default;

 private:
  std::optional<uint32_t> alloc_inner(uint8_t order);
  void free_inner(uint32_t index, uint8_t order);
  // Takes block (index, order) out of the free sets, splitting an enclosing free block.
  // Returns false when no free block contains it.
  bool take_out_of_free(uint32_t index, uint8_t order);

  uint8_t max_order_ = 0;
  uint32_t len_ = 0;
  std::vector<BtreeBitmap> free_;
  std::vector<WordBitmap> allocated_;
};

// Free pages at the end of the region, counted over the largest free blocks that end there.
uint64_t free_tail_pages(const BuddyAllocator& a);

}  // namespace halv::tree_store::page_store
