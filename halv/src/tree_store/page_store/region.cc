/*
 * Hands out pages across the regions of a file, computes their file offsets, and stores the
 * allocator state in version-2 files and reads it back. Allocation asks the tracker for a
 * candidate region, tries that region's buddy allocator, and sets tracker bits when the try fails.
 * A tracker that is too hopeful is thus corrected on use, but a region wrongly marked full is
 * passed over, so code that frees or adds pages has to call mark_free. Loading checks lengths and
 * sizes against the layout before it builds an Allocators.
 */
#include "halv/src/tree_store/page_store/region.h"

#include <cstring>

#include "halv/src/tree_store/page_store/cached_file.h"
#include "halv/src/tree_store/page_store/header.h"
#include "morvane-common/byte_order.h"
#include "morvane-common/fmt.h"

namespace halv::tree_store::page_store {

using morvane::common::err;
using morvane::common::format;

RegionTracker RegionTracker::make(uint32_t capacity) {
  RegionTracker t;
  for (uint32_t k = 0; k < kRegionTrackerOrders; ++k) t.trackers_.push_back(BtreeBitmap::make(capacity));
  return t;
}

// Lower orders are cleared too because a larger block can be split: a free block of order 3 also
// serves orders 0 to 2.
void RegionTracker::mark_free(uint8_t order, uint32_t region) {
  KEL_ASSERT(order <= kMaxOrder);
  for (uint32_t k = 0; k <= order; ++k) trackers_[k].clear(region);
}

// A region without a block of order 3 has none of order 4 to 20 either, while its bits for orders
// 0 to 2 stay as they are.
void RegionTracker::mark_full(uint8_t order, uint32_t region) {
  KEL_ASSERT(order <= kMaxOrder);
  for (uint32_t k = order; k < kRegionTrackerOrders; ++k) trackers_[k].set(region);
}

// New bitmaps start with their bits set, so copying the clear ones is enough, and the added
// regions count as full until mark_free. With 16 leaf words the new capacity is 128 * 16 = 2048.
void RegionTracker::grow() {
  uint64_t cap = 128 * trackers_[0].levels().back().words().size();
  KEL_ASSERT(cap <= UINT32_MAX);
  for (auto& t : trackers_) {
    BtreeBitmap bigger = BtreeBitmap::make(static_cast<uint32_t>(cap));
    for (uint32_t i = 0; i < t.capacity(); ++i)
      if (!t.get(i)) bigger.clear(i);
    t = std::move(bigger);
  }
}

size_t RegionTracker::serialized_len() const { return 8 + trackers_.size() * trackers_[0].serialized_len(); }

void RegionTracker::to_bytes(std::vector<uint8_t>& out) const {
  morvane::common::append_le<uint32_t>(out, static_cast<uint32_t>(trackers_.size()));
  size_t l = trackers_[0].serialized_len();
  KEL_ASSERT(l <= UINT32_MAX);
  morvane::common::append_le<uint32_t>(out, static_cast<uint32_t>(l));
  for (const auto& t : trackers_) {
    KEL_ASSERT(t.serialized_len() == l);
    t.to_bytes(out);
  }
}

Result<RegionTracker, StorageError> RegionTracker::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return err(StorageError::corrupted("region tracker record too short"));
  uint32_t n = morvane::common::load_le<uint32_t>(bytes.data());
  uint64_t l = morvane::common::load_le<uint32_t>(bytes.data() + 4);
  // The order count is tested first, so the product is at most 21 times a 32-bit length and fits
  // 64 bits. Bytes after the last bitmap are accepted.
  if (n != kRegionTrackerOrders || l * n > bytes.size() - 8)
    return err(StorageError::corrupted(format("region tracker of {} orders", n)));
  RegionTracker t;
  for (uint32_t k = 0; k < n; ++k) {
    auto b = BtreeBitmap::from_bytes(bytes.subspan(8 + k * l, l));
    if (!b.ok()) return err(std::move(b).error());
    // capacity() and grow() look at order 0 alone, so the orders must agree in size.
    if (k > 0 && b->capacity() != t.trackers_[0].capacity())
      return err(StorageError::corrupted("region tracker orders of different sizes"));
    t.trackers_.push_back(std::move(b).value());
  }
  return t;
}

Allocators Allocators::make(const DatabaseLayout& layout) {
  uint32_t n = layout.num_regions();
  // A file of 3 regions gets a tracker for 1000. The bits of the other 997 stay set, so find_free
  // passes over them.
  RegionTracker tracker = RegionTracker::make(std::max(n, kInitialTrackerRegions));
  std::vector<BuddyAllocator> regions;
  uint32_t full_pages = layout.full_region().num_pages;
  for (uint32_t r = 0; r < n; ++r) {
    // The second argument is the size of a full region even for a shorter last one, which
    // from_bytes checks for and which lets resize_to lengthen that region later.
    BuddyAllocator a = BuddyAllocator::make(layout.region_layout(r).num_pages, full_pages);
    tracker.mark_free(a.max_order(), r);
    regions.push_back(std::move(a));
  }
  return Allocators(std::move(tracker), std::move(regions));
}

// The loop ends because a pass that does not return sets the bit that led to it, so find_free
// cannot offer the same region again. A successful allocation leaves the tracker alone, even if it
// took the last block of that order; a later call finds that out.
std::optional<PageNumber> Allocators::allocate(uint8_t order) {
  KEL_ASSERT(order <= kMaxOrder);
  while (auto r = tracker_.find_free(order)) {
    // Bits of regions that do not exist are set; a loaded tracker that says otherwise is fixed here.
    if (*r >= regions_.size()) {
      tracker_.mark_full(order, *r);
      continue;
    }
    if (auto b = regions_[*r].alloc(order)) return PageNumber{*r, *b, order};
    tracker_.mark_full(order, *r);
  }
  return std::nullopt;
}

// The order is tested before it is used as a shift. Index 3 at order 2 covers pages 12 to 15, so
// end is 16 and the region needs at least 16 pages. The 64-bit widening keeps a large index from
// wrapping into range.
bool Allocators::contains(const PageNumber& page) const {
  if (page.region >= regions_.size()) return false;
  const BuddyAllocator& a = regions_[page.region];
  if (page.page_order > a.max_order()) return false;
  uint64_t end = (uint64_t{page.page_index} + 1) << page.page_order;
  return end <= a.len();
}

// Growing lengthens a short last region in place and appends new ones: going from 2 regions to 4
// may resize region 1 and adds 2 and 3. Shrinking drops whole regions first, then cuts the one now
// last. The layout must have at least one region, since back() is called at the end.
void Allocators::resize_to(const DatabaseLayout& new_layout) {
  uint32_t n = new_layout.num_regions();
  uint32_t c = static_cast<uint32_t>(regions_.size());
  uint32_t full_pages = new_layout.full_region().num_pages;
  auto highest = [](const BuddyAllocator& a) { return a.highest_free_order(); };
  if (n > c || (n == c && new_layout.last_region_pages() > regions_.back().len())) {
    for (uint32_t r = 0; r < n; ++r) {
      uint32_t pages = new_layout.region_layout(r).num_pages;
      if (r < c) {
        KEL_ASSERT(pages >= regions_[r].len());
        if (pages == regions_[r].len()) continue;
        regions_[r].resize(pages);
        auto h = highest(regions_[r]);
        KEL_ASSERT(h.has_value());
        tracker_.mark_free(*h, r);
      } else {
        BuddyAllocator a = BuddyAllocator::make(pages, full_pages);
        auto h = highest(a);
        KEL_ASSERT(h.has_value());
        while (r >= tracker_.capacity()) tracker_.grow();
        tracker_.mark_free(*h, r);
        regions_.push_back(std::move(a));
      }
    }
  }
  if (n < c) {
    // Order 0 sets the region's bit in the trackers of all orders, so find_free stops offering
    // numbers that the shortened list no longer has.
    for (uint32_t r = n; r < c; ++r) tracker_.mark_full(0, r);
    regions_.resize(n);
  }
  // Covers a last region that got smaller and a full region that has become a shorter last one.
  // Tracker bits that are now too hopeful are set when allocate fails there.
  if (regions_.back().len() > new_layout.last_region_pages())
    regions_.back().resize(new_layout.last_region_pages());
}

// Works from the layout alone, so from_bytes can test the tracker page before allocators exist.
// The region number and order must be in range before region_layout and the shift use them.
bool layout_holds(const DatabaseLayout& layout, const PageNumber& page) {
  return page.region < layout.num_regions() && page.page_order <= kMaxOrder &&
         ((uint64_t{page.page_index} + 1) << page.page_order) <= layout.region_layout(page.region).num_pages;
}

// The index counts blocks of the page's own order: with 4096-byte pages, index 3 at order 2 lies 3
// * 16384 = 49152 bytes into the data section. Bounds are not checked here.
uint64_t page_offset(const DatabaseLayout& layout, const PageNumber& page) {
  const RegionLayout& full = layout.full_region();
  return layout.region_base_address(page.region) + full.data_section_offset() +
         uint64_t{page.page_index} * (uint64_t{full.page_size} << page.page_order);
}

uint64_t page_length(uint32_t page_size, const PageNumber& page) {
  return uint64_t{page_size} << page.page_order;
}

Status<StorageError> Allocators::flush_to(const PageNumber& region_tracker, const DatabaseLayout& layout,
                                          CachedFile& storage) const {
  uint32_t page_size = layout.full_region().page_size;
  {
    auto page = storage.write(page_offset(layout, region_tracker), page_length(page_size, region_tracker),
                              false);
    if (!page.ok()) return err(std::move(page).error());
    std::vector<uint8_t> rec;
    tracker_.to_bytes(rec);
    KEL_ASSERT(page->mem().size() >= rec.size());
    std::memcpy(page->mem().data(), rec.data(), rec.size());
  }
  // Addresses come from the layout and records from regions_, so both must describe the same set
  // of regions.
  KEL_ASSERT(regions_.size() == layout.num_regions());
  uint64_t header_len = uint64_t{layout.full_region().header_pages} * page_size;
  for (uint32_t r = 0; r < regions_.size(); ++r) {
    auto page = storage.write(layout.region_base_address(r), header_len, false);
    if (!page.ok()) return err(std::move(page).error());
    std::vector<uint8_t> rec;
    regions_[r].to_bytes(rec);
    KEL_ASSERT(rec.size() <= UINT32_MAX && 8 + rec.size() <= header_len);
    auto mem = page->mem();
    mem[0] = kRegionFormatVersion;
    morvane::common::store_le<uint32_t>(mem.data() + 4, static_cast<uint32_t>(rec.size()));
    std::memcpy(mem.data() + 8, rec.data(), rec.size());
  }
  return Unit{};
}

Result<Allocators, StorageError> Allocators::from_bytes(const DatabaseHeader& header, CachedFile& storage) {
  KEL_ASSERT(header.primary().version != FILE_FORMAT_VERSION3);
  DatabaseLayout layout = header.layout();
  uint32_t page_size = header.page_size;
  uint32_t regions = layout.num_regions();
  // The tracker page must lie inside a region's data pages. It starts in region 0, but a tracker
  // that outgrew its page moves to a new page wherever the allocator finds room.
  const PageNumber& tp = header.region_tracker;
  if (!layout_holds(layout, tp))
    return err(StorageError::corrupted(format("region tracker page {} outside the file", tp.to_string())));

  // Records are read by the lengths they must have, never by a length field alone: a region
  // allocator's record length follows from the region size, and the tracker's record must fit its
  // page (which lies inside the file).
  const size_t region_len = BuddyAllocator::serialized_len_for(header.region_max_data_pages);
  uint64_t header_len = uint64_t{header.region_header_pages} * page_size;
  if (8 + region_len > header_len) return err(StorageError::corrupted("region header pages too small"));
  std::vector<BuddyAllocator> regions_out;
  for (uint32_t r = 0; r < regions; ++r) {
    uint64_t base = layout.region_base_address(r);
    auto head = storage.read_direct(base, 8);
    if (!head.ok()) return err(std::move(head).error());
    if ((*head)[0] != kRegionFormatVersion)
      return err(StorageError::corrupted(format("region {} header of unknown version", r)));
    if (morvane::common::load_le<uint32_t>(head->data() + 4) != region_len)
      return err(StorageError::corrupted(format("region {} allocator record of the wrong length", r)));
    auto bytes = storage.read_direct(base + 8, region_len);
    if (!bytes.ok()) return err(std::move(bytes).error());
    auto a = BuddyAllocator::from_bytes(*bytes);
    if (!a.ok()) return err(std::move(a).error());
    RegionLayout rl = layout.region_layout(r);
    // The bitmap capacity is that of a full region for the last region too, while the length in
    // use must match the region's own page count.
    if (a->free_bitmaps()[0].capacity() != layout.full_region().num_pages || a->len() != rl.num_pages)
      return err(StorageError::corrupted(format("region {} allocator does not match the layout", r)));
    regions_out.push_back(std::move(a).value());
  }

  uint64_t tracker_page_len = page_length(page_size, tp);
  auto head = storage.read_direct(page_offset(layout, tp), 8);
  if (!head.ok()) return err(std::move(head).error());
  // Two 32-bit factors plus 8 stay below 2^64, so the length cannot wrap and slip under the page
  // limit. A count of 21 and a length of 200 give 4208, too long for a 4096-byte page.
  uint64_t tracker_len = 8 + uint64_t{morvane::common::load_le<uint32_t>(head->data())} * morvane::common::load_le<uint32_t>(head->data() + 4);
  if (tracker_len > tracker_page_len)
    return err(StorageError::corrupted("region tracker record too long"));
  auto tracker_bytes = storage.read_direct(page_offset(layout, tp), tracker_len);
  if (!tracker_bytes.ok()) return err(std::move(tracker_bytes).error());
  auto tracker = RegionTracker::from_bytes(*tracker_bytes);
  if (!tracker.ok()) return err(std::move(tracker).error());
  // A larger tracker is normal, as make starts at 1000; a smaller one would lack bits for the last
  // regions.
  if (tracker->capacity() < regions_out.size())
    return err(StorageError::corrupted("region tracker smaller than the region count"));
  return Allocators(std::move(tracker).value(), std::move(regions_out));
}

}  // namespace halv::tree_store::page_store
