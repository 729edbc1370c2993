// The region tracker and the allocators of a whole file.
//
// RegionTracker: for each order 0..20 a hierarchical bitmap over region numbers; a clear bit says
// the region may hold a free block of that order or larger (a hint that allocation confirms).
// Allocators: the tracker plus one buddy allocator per region of the layout.
//
// Version-2 files also keep this state on disk (FORMAT.md): each region's allocator record in its
// header pages (u8 version 1, 3 bytes, u32 length L, L bytes) and the tracker record at the start
// of the region-tracker page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "halv/src/tree_store/page_store/base.h"
#include "halv/src/tree_store/page_store/bitmap.h"
#include "halv/src/tree_store/page_store/buddy_allocator.h"
#include "halv/src/tree_store/page_store/layout.h"

namespace halv::tree_store::page_store {

class CachedFile;
struct DatabaseHeader;

inline constexpr uint32_t kRegionTrackerOrders = kMaxOrder + 1;
inline constexpr uint32_t kInitialTrackerRegions = 1000;

class RegionTracker {
 public:
  // Every region marked as having no room.
  static RegionTracker make(uint32_t capacity);

  uint32_t capacity() const { return trackers_[0].capacity(); }
  // Clears region's bit in order trackers 0..=order: it may have room up to that order.
  void mark_free(uint8_t order, uint32_t region);
  // Sets region's bit in order trackers order..=20: it has no block of that order or larger.
  void mark_full(uint8_t order, uint32_t region);
  std::optional<uint32_t> find_free(uint8_t order) const { return trackers_[order].find_first_unset(); }
  // Doubles the capacity (128 x the order-0 leaf word count), keeping every clear bit.
  void grow();
  const std::vector<BtreeBitmap>& order_trackers() const { return trackers_; }

  void to_bytes(std::vector<uint8_t>& out) const;
  size_t serialized_len() const;
  static Result<RegionTracker, StorageError> from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const RegionTracker&) const = default;

 private:
  std::vector<BtreeBitmap> trackers_;
};

class Allocators {
 public:
  static Allocators make(const DatabaseLayout& layout);
  Allocators(RegionTracker tracker, std::vector<BuddyAllocator> regions)
      : tracker_(std::move(tracker)), regions_(std::move(regions)) {}

  std::optional<PageNumber> allocate(uint8_t order);
  // The tracker side of freeing a page (the caller frees it in its region's allocator too).
  void release(const PageNumber& page) { tracker_.mark_free(page.page_order, page.region); }
  void resize_to(const DatabaseLayout& new_layout);

  // Whether `page` names a block of a region that exists and fits that region's allocator.
  bool contains(const PageNumber& page) const;

  RegionTracker& region_tracker() { return tracker_; }
  const RegionTracker& region_tracker() const { return tracker_; }
  std::vector<BuddyAllocator>& region_allocators() { return regions_; }
  const std::vector<BuddyAllocator>& region_allocators() const { return regions_; }

  // Writes the tracker record into the tracker page and each region's record into its header
  // pages (version-2 files). The pages must be large enough (an invariant of the layout).
  Status<StorageError> flush_to(const PageNumber& region_tracker, const DatabaseLayout& layout,
                                CachedFile& storage) const;
  // Reads them back; a damaged record or one that does not fit the layout is Corrupted.
  static Result<Allocators, StorageError> from_bytes(const DatabaseHeader& header, CachedFile& storage);

  bool operator==(const Allocators&) const = default;

 private:
  RegionTracker tracker_;
  std::vector<BuddyAllocator> regions_;
};

// Whether `page` names a block inside the data pages of one of the layout's regions.
bool layout_holds(const DatabaseLayout& layout, const PageNumber& page);

// File offset and length of a page under a layout.
uint64_t page_offset(const DatabaseLayout& layout, const PageNumber& page);
uint64_t page_length(uint32_t page_size, const PageNumber& page);

}  // namespace halv::tree_store::page_store
