/*
 * Hands out blocks of 2^k pages, splitting larger free blocks on demand and merging freed ones
 * with their buddies. The two sets of bitmaps read in opposite senses: a clear bit in free_[k] is
 * an available block, a set bit in allocated_[k] is one handed out. Free space is listed only at
 * the order of the block that holds it, so smaller blocks inside it read as not free. Resizing
 * reuses the merge and split steps, and the byte form carries both sets.
 */
#include "halv/src/tree_store/page_store/buddy_allocator.h"

#include <bit>

#include "morvane-common/byte_order.h"
#include "morvane-common/fmt.h"

namespace halv::tree_store::page_store {

using morvane::common::err;
using morvane::common::format;

namespace {
uint8_t max_order_for(uint32_t capacity) {
  // This is log2 rounded down: 1000 has 22 leading zeros, giving 9. The capacity must be at least
  // 1, as zero has no logarithm.
  uint8_t log2 = static_cast<uint8_t>(31 - std::countl_zero(capacity));
  return log2 < kMaxOrder ? log2 : kMaxOrder;
}
}  // namespace

BuddyAllocator BuddyAllocator::make(uint32_t num_pages, uint32_t capacity) {
  KEL_ASSERT(capacity >= 1);
  KEL_ASSERT(num_pages <= capacity);
  BuddyAllocator a;
  a.max_order_ = max_order_for(capacity);
  for (uint8_t k = 0; k <= a.max_order_; ++k) {
    // The tree starts with all blocks taken, and the loop below frees the real pages. The shift
    // rounds down, so a tail too short for a whole block has no bit at that order; it never
    // reaches zero because k is at most log2 of the capacity.
    a.free_.push_back(BtreeBitmap::make(capacity >> k));
    a.allocated_.push_back(WordBitmap::new_empty(capacity >> k));
  }
  uint64_t pos = 0;
  for (int k = a.max_order_; k >= 0; --k) {
    uint64_t size = uint64_t{1} << k;
    // Going from large to small keeps pos a multiple of each size. If order 3 is available, 13
    // pages become blocks of 8 at page 0, 4 at page 8 and 1 at page 12.
    while (pos + size <= num_pages) {
      a.free_[k].clear(static_cast<uint32_t>(pos >> k));
      pos += size;
    }
  }
  KEL_ASSERT(pos == num_pages);
  a.len_ = num_pages;
  return a;
}

bool BuddyAllocator::is_free(uint32_t index, uint8_t order) const {
  return order <= max_order_ && index < free_[order].capacity() && !free_[order].get(index);
}

bool BuddyAllocator::is_allocated(uint32_t index, uint8_t order) const {
  return order <= max_order_ && index < allocated_[order].len() && allocated_[order].get(index);
}

std::optional<uint32_t> BuddyAllocator::alloc_inner(uint8_t order) {
  if (order > max_order_) return std::nullopt;
  if (auto b = free_[order].find_first_unset()) {
    free_[order].set(*b);
    return b;
  }
  // With no block of this order, a larger one is split, recursing until an order has one or
  // max_order_ is passed.
  auto parent = alloc_inner(order + 1);
  if (!parent) return std::nullopt;
  // Parent p covers blocks 2p and 2p + 1. The left half is returned and the right half becomes
  // free. If only block 0 of order 2 is free, a request for order 0 returns page 0 and leaves page
  // 1 and the pair 2-3 free.
  uint32_t b = *parent * 2;
  free_[order].clear(b + 1);
  return b;
}

std::optional<uint32_t> BuddyAllocator::alloc(uint8_t order) {
  auto b = alloc_inner(order);
  // Only the requested order is recorded; blocks split on the way are not allocations.
  if (b) allocated_[order].set(*b);
  return b;
}

void BuddyAllocator::free_inner(uint32_t index, uint8_t order) {
  while (order < max_order_) {
    uint32_t buddy = index ^ 1;
    // Merging stops when the buddy lies past the last whole block of this order or is not free as
    // a whole.
    if (buddy >= free_[order].capacity() || free_[order].get(buddy)) {
      free_[order].clear(index);
      return;
    }
    // The buddy leaves its own order because the merged parent now covers it. Freeing page 5 while
    // page 4 is free moves on to block 2 of order 1, whose buddy is block 3.
    free_[order].set(buddy);
    index /= 2;
    ++order;
  }
  free_[max_order_].clear(index);
}

void BuddyAllocator::free(uint32_t index, uint8_t order) {
  KEL_ASSERT(order <= max_order_);
  allocated_[order].clear(index);
  free_inner(index, order);
}

bool BuddyAllocator::take_out_of_free(uint32_t index, uint8_t order) {
  if (index < free_[order].capacity() && !free_[order].get(index)) {
    free_[order].set(index);
    return true;
  }
  if (order >= max_order_) return false;
  // Bits change only once an enclosing free block is found, so a false result leaves everything as
  // it was. While unwinding, each level frees the half not wanted: taking page 5 out of a free
  // block 0-7 leaves 0-3, 6-7 and 4 free.
  if (!take_out_of_free(index / 2, order + 1)) return false;
  free_[order].clear(index ^ 1);
  return true;
}

void BuddyAllocator::record_alloc(uint32_t index, uint8_t order) {
  KEL_ASSERT(order <= max_order_);
  allocated_[order].set(index);
  // A block that lies in no free block (recorded twice) leaves the free sets as they are.
  take_out_of_free(index, order);
}

void BuddyAllocator::resize(uint32_t new_size) {
  KEL_ASSERT(new_size <= capacity());
  if (new_size == len_) return;
  bool grow = new_size > len_;
  uint64_t pos = grow ? len_ : new_size;
  uint64_t end = grow ? new_size : len_;
  auto place = [&](uint64_t p, uint8_t k) {
    uint32_t idx = static_cast<uint32_t>(p >> k);
    if (grow) {
      if (k == max_order_) free_[k].clear(idx);
      else free_inner(idx, k);
    } else {
      take_out_of_free(idx, k);
    }
  };
  // Align pos to larger blocks first, then fill largest-first.
  while (pos < end) {
    // The trailing zeros of pos give the largest block that may start there; position 0 fits any
    // order. Going from 5 to 15 pages places page 5 and then 6-7. At 8 an order 3 block would end
    // at 16, so the second loop places 8-11, 12-13 and 14.
    uint8_t k = pos == 0 ? max_order_ : static_cast<uint8_t>(std::countr_zero(pos));
    if (k >= max_order_ || pos + (uint64_t{1} << k) > end) break;
    place(pos, k);
    pos += uint64_t{1} << k;
  }
  for (int k = max_order_; k >= 0; --k) {
    uint64_t size = uint64_t{1} << k;
    while (pos + size <= end) {
      place(pos, static_cast<uint8_t>(k));
      pos += size;
    }
  }
  KEL_ASSERT(pos == end);
  len_ = new_size;
}

std::optional<uint8_t> BuddyAllocator::highest_free_order() const {
  for (int k = max_order_; k >= 0; --k) {
    // The root word alone answers this, so each order costs a single test.
    if (free_[k].any_unset()) return static_cast<uint8_t>(k);
  }
  return std::nullopt;
}

uint64_t BuddyAllocator::count_free_pages() const {
  uint64_t n = 0;
  for (uint8_t k = 0; k <= max_order_; ++k) {
    const WordBitmap& leaf = free_[k].levels().back();
    for (uint32_t i = 0; i < leaf.len(); ++i)
      if (!leaf.get(i)) n += uint64_t{1} << k;
  }
  return n;
}

size_t BuddyAllocator::serialized_len() const {
  // The fixed part is one order byte, three zero bytes and a u32 len; the rest is two u32 end
  // offsets per order, one for each set of bitmaps.
  size_t n = 8 + 8 * (static_cast<size_t>(max_order_) + 1);
  for (const auto& b : free_) n += b.serialized_len();
  for (const auto& b : allocated_) n += b.serialized_len();
  return n;
}

size_t BuddyAllocator::serialized_len_for(uint32_t capacity) {
  uint8_t m = max_order_for(capacity);
  size_t n = 8 + 8 * (static_cast<size_t>(m) + 1);
  for (uint8_t k = 0; k <= m; ++k) {
    uint32_t c = capacity >> k;
    n += BtreeBitmap::serialized_len_for(c) + 4 + 8 * ((static_cast<size_t>(c) + 63) / 64);
  }
  return n;
}

void BuddyAllocator::to_bytes(std::vector<uint8_t>& out) const {
  size_t base = out.size();
  out.push_back(max_order_);
  out.insert(out.end(), 3, 0);
  morvane::common::append_le<uint32_t>(out, len_);
  size_t end = 8 + 8 * (static_cast<size_t>(max_order_) + 1);
  for (const auto& b : free_) {
    end += b.serialized_len();
    KEL_ASSERT(end <= UINT32_MAX);
    morvane::common::append_le<uint32_t>(out, static_cast<uint32_t>(end));
  }
  for (const auto& b : allocated_) {
    end += b.serialized_len();
    KEL_ASSERT(end <= UINT32_MAX);
    morvane::common::append_le<uint32_t>(out, static_cast<uint32_t>(end));
  }
  for (const auto& b : free_) b.to_bytes(out);
  for (const auto& b : allocated_) b.to_bytes(out);
  KEL_ASSERT(out.size() - base == end);
}

uint64_t free_tail_pages(const BuddyAllocator& a) {
  uint64_t n = a.len();
  if (n == 0) return 0;
  uint64_t p = n - 1, count = 0;
  for (;;) {
    std::optional<uint8_t> found;
    for (uint8_t k = 0; k <= a.max_order(); ++k) {
      // At most one order matches, since a free page is listed in a single block.
      if (a.is_free(static_cast<uint32_t>(p >> k), k)) {
        found = k;
        break;
      }
    }
    if (!found) break;
    uint64_t size = uint64_t{1} << *found;
    count += size;
    // Page p is the last page of the block found, so p - size is the page just before it. The test
    // stops at the start of the region before the unsigned subtraction wraps. With 13 free pages p
    // goes 12, 11, 7 and the count is 1 + 4 + 8.
    if (p < size) break;
    p -= size;
  }
  return count;
}

Result<BuddyAllocator, StorageError> BuddyAllocator::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return err(StorageError::corrupted("region allocator record too short"));
  BuddyAllocator a;
  a.max_order_ = bytes[0];
  a.len_ = morvane::common::load_le<uint32_t>(bytes.data() + 4);
  if (a.max_order_ > kMaxOrder)
    return err(StorageError::corrupted(format("region allocator of order {}", a.max_order_)));
  size_t orders = static_cast<size_t>(a.max_order_) + 1;
  size_t start = 8 + 8 * orders;
  if (bytes.size() < start) return err(StorageError::corrupted("region allocator record too short"));
  // The first half of the records are the free trees and the second half the allocated maps, both
  // in rising order, as to_bytes wrote them.
  for (size_t i = 0; i < 2 * orders; ++i) {
    size_t end = morvane::common::load_le<uint32_t>(bytes.data() + 8 + 4 * i);
    if (end < start || end > bytes.size())
      return err(StorageError::corrupted("region allocator bitmap out of range"));
    auto part = bytes.subspan(start, end - start);
    if (i < orders) {
      auto b = BtreeBitmap::from_bytes(part);
      if (!b.ok()) return err(std::move(b).error());
      a.free_.push_back(std::move(b).value());
    } else {
      auto b = WordBitmap::from_bytes(part);
      if (!b.ok()) return err(std::move(b).error());
      a.allocated_.push_back(std::move(b).value());
    }
    start = end;
  }
  // Shape: order k covers capacity >> k blocks, and max_order matches the capacity.
  uint32_t cap = a.free_[0].capacity();
  // The capacity has no field of its own; it is taken from the order 0 tree, and the other bitmaps
  // are then measured against it.
  if (max_order_for(cap) != a.max_order_ || a.len_ > cap)
    return err(StorageError::corrupted("region allocator shape does not match its capacity"));
  for (size_t k = 0; k < orders; ++k) {
    if (a.free_[k].capacity() != (cap >> k) || a.allocated_[k].len() != (cap >> k))
      return err(StorageError::corrupted("region allocator bitmaps of the wrong size"));
  }
  return a;
}

}  // namespace halv::tree_store::page_store
