/*
 * Works out how many regions a file has and where they start, for a new file from the wanted
 * capacity and for an existing one from its length, and picks sizes for growing and shrinking.
 * Usable bytes count data pages only, while file lengths also include the first page and the
 * region headers. growth_target_bytes returns usable bytes, the unit calculate() takes;
 * recalculate() takes a file length. Only the last region may be partial, which keeps region
 * offsets a plain multiple of the full region length.
 */
#include "halv/src/tree_store/page_store/layout.h"

#include "halv/src/tree_store/page_store/buddy_allocator.h"
#include "morvane-common/fmt.h"

#include <algorithm>

namespace halv::tree_store::page_store {

using morvane::common::err;
using morvane::common::format;

void append_display(std::string& out, const RegionLayout& l) {
  morvane::common::format_append(out, "RegionLayout {{ num_pages: {}, header_pages: {}, page_size: {} }}",
                                 l.num_pages, l.header_pages, l.page_size);
}

DatabaseLayout::DatabaseLayout(RegionLayout full_region, uint32_t full_region_count,
                               std::optional<RegionLayout> trailing_region)
    : full_(full_region), full_count_(full_region_count), trailing_(trailing_region) {
  KEL_ASSERT(full_count_ > 0 || trailing_.has_value());
  if (trailing_) {
    KEL_ASSERT(trailing_->header_pages == full_.header_pages);
    KEL_ASSERT(trailing_->page_size == full_.page_size);
  }
}

Result<DatabaseLayout, StorageError> DatabaseLayout::calculate(uint64_t desired_usable_bytes,
                                                               uint32_t page_capacity,
                                                               uint32_t page_size) {
  // Sized for a full region even when the region is partial, so a trailing region can grow without
  // its data pages moving.
  uint32_t h = region_header_pages(page_size, page_capacity);
  RegionLayout full{page_capacity, h, page_size};
  uint64_t region_bytes = uint64_t{page_capacity} * page_size;
  if (desired_usable_bytes <= region_bytes) {
    uint64_t pages = (desired_usable_bytes + page_size - 1) / page_size;
    // A request for zero bytes still gets one page, since a layout must have a region.
    if (pages == 0) pages = 1;
    return DatabaseLayout(full, 0, RegionLayout{static_cast<uint32_t>(pages), h, page_size});
  }
  // With 256 pages of 512 bytes per region, 300000 bytes give 2 full regions and a rest of 37856,
  // rounded up to 74 trailing pages.
  uint64_t count = desired_usable_bytes / region_bytes;
  uint64_t rem = desired_usable_bytes % region_bytes;
  if (count > UINT32_MAX) return err(StorageError::corrupted("database too large"));
  std::optional<RegionLayout> trailing;
  if (rem > 0)
    trailing = RegionLayout{static_cast<uint32_t>((rem + page_size - 1) / page_size), h, page_size};
  return DatabaseLayout(full, static_cast<uint32_t>(count), trailing);
}

Result<DatabaseLayout, StorageError> DatabaseLayout::recalculate(uint64_t file_len,
                                                                 uint32_t region_header_pages,
                                                                 uint32_t region_max_data_pages,
                                                                 uint32_t page_size) {
  RegionLayout full{region_max_data_pages, region_header_pages, page_size};
  uint64_t r = full.len();
  // Also keeps the subtraction below from wrapping and the division from having a zero divisor.
  if (file_len < page_size || r == 0)
    return err(StorageError::corrupted(format("file of {} bytes holds no region", file_len)));
  uint64_t q = (file_len - page_size) / r;
  uint64_t m = (file_len - page_size) % r;
  if (q > UINT32_MAX) return err(StorageError::corrupted("database too large"));
  std::optional<RegionLayout> trailing;
  // With 1 header page, 4 data pages and 512-byte pages, a region takes 2560 bytes. A file of 4572
  // bytes gives q = 1 and m = 1500, which holds a header and one data page.
  if (m >= (uint64_t{region_header_pages} + 1) * page_size) {
    uint64_t pages = (m - uint64_t{region_header_pages} * page_size) / page_size;
    trailing = RegionLayout{static_cast<uint32_t>(pages), region_header_pages, page_size};
  }
  if (q == 0 && !trailing)
    return err(StorageError::corrupted(format("file of {} bytes holds no region", file_len)));
  return DatabaseLayout(full, static_cast<uint32_t>(q), trailing);
}

RegionLayout DatabaseLayout::region_layout(uint32_t region) const {
  KEL_ASSERT(region < num_regions());
  // This index passes the assertion only when a trailing region exists, so the dereference is
  // valid.
  if (region == full_count_) return *trailing_;
  return full_;
}

uint32_t DatabaseLayout::last_region_pages() const {
  return trailing_ ? trailing_->num_pages : full_.num_pages;
}

uint64_t DatabaseLayout::region_base_address(uint32_t region) const {
  KEL_ASSERT(region < num_regions());
  return uint64_t{full_.page_size} + uint64_t{region} * full_.len();
}

uint64_t DatabaseLayout::len() const {
  uint64_t last = trailing_ ? trailing_->len() : full_.len();
  return uint64_t{full_.page_size} + uint64_t{num_regions() - 1} * full_.len() + last;
}

uint64_t DatabaseLayout::usable_bytes() const {
  uint64_t n = uint64_t{full_count_} * full_.num_pages * full_.page_size;
  if (trailing_) n += uint64_t{trailing_->num_pages} * trailing_->page_size;
  return n;
}

uint64_t growth_target_bytes(uint32_t region_max_data_pages, uint32_t page_size, uint32_t full_region_count,
                             uint32_t trailing_region_pages, uint8_t order) {
  uint64_t v = region_max_data_pages, w = page_size, e = full_region_count, d = trailing_region_pages;
  uint64_t need = 2 * (w << order);
  // Normally the trailing region is filled up to full size. If twice the requested page would not
  // fit below that gap, one more region is added: with v = 256, d = 200, w = 512 and order 5, need
  // is 32768 against a gap of 28672.
  if (e > 0 && d > 0) {
    uint64_t desired = v * w * (e + 1);
    if (need >= (v - d) * w) desired += v * w;
    return desired;
  }
  if (e > 0) return v * w * (e + 1);
  uint64_t i = d * w;
  return std::max(2 * i, i + need);
}

std::optional<DatabaseLayout> shrunk_layout(const DatabaseLayout& layout, uint64_t count) {
  uint64_t n = layout.last_region_pages();
  if (count < n / 2) return std::nullopt;
  // With n = 100, a free tail of 60 removes 30 pages and one of 49 removes none. The count must
  // not exceed n, or the unsigned difference below wraps.
  uint64_t remove = (count == n && layout.num_regions() >= 2) ? count : count / 2;
  if (remove == 0) return std::nullopt;
  const RegionLayout& full = layout.full_region();
  uint64_t left = n - remove;
  std::optional<RegionLayout> trailing;
  if (left > 0) trailing = RegionLayout{static_cast<uint32_t>(left), full.header_pages, full.page_size};
  // Without a trailing region the last full one is cut: 3 regions of 256 pages with 200 free at
  // the end become 2 full ones and a trailing 156.
  uint32_t full_count = layout.full_region_count() - (layout.trailing_region() ? 0 : 1);
  return DatabaseLayout(full, full_count, trailing);
}

uint32_t region_header_pages(uint32_t page_size, uint32_t pages_per_region) {
  size_t len = BuddyAllocator::serialized_len_for(pages_per_region);
  // An allocator record of 600 bytes with 512-byte pages needs 608 bytes, hence 2 pages.
  uint64_t pages = (8 + len + page_size - 1) / page_size;
  KEL_ASSERT(pages <= UINT32_MAX);
  return static_cast<uint32_t>(pages);
}

}  // namespace halv::tree_store::page_store
