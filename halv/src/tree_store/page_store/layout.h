// Where regions and pages sit in the database file.
//
// File: one base page holding the database header, then the full regions, then the trailing
// (partial) region if any. A region is `header_pages` base pages (its allocator record) followed by
// `num_pages` data pages. All arithmetic is in u64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "halv/src/tree_store/page_store/error.h"

namespace halv::tree_store::page_store {

struct RegionLayout {
  uint32_t num_pages = 0;  // data pages, > 0
  uint32_t header_pages = 0;
  uint32_t page_size = 0;

  uint64_t len() const {
    return (uint64_t{header_pages} + num_pages) * page_size;
  }
  uint64_t data_section_offset() const { return uint64_t{header_pages} * page_size; }
  bool operator==(const RegionLayout&) const = default;
};

void append_display(std::string& out, const RegionLayout& l);

class DatabaseLayout {
 public:
  DatabaseLayout(RegionLayout full_region, uint32_t full_region_count,
                 std::optional<RegionLayout> trailing_region);

  // The layout of a new file with room for `desired_usable_bytes` of data pages.
  static Result<DatabaseLayout, StorageError> calculate(uint64_t desired_usable_bytes,
                                                        uint32_t page_capacity, uint32_t page_size);
  // The layout a file of `file_len` bytes holds (bytes past the last region that cannot hold a
  // header and one page are ignored). Errors when the counts do not fit their fields.
  static Result<DatabaseLayout, StorageError> recalculate(uint64_t file_len,
                                                          uint32_t region_header_pages,
                                                          uint32_t region_max_data_pages,
                                                          uint32_t page_size);

  const RegionLayout& full_region() const { return full_; }
  uint32_t full_region_count() const { return full_count_; }
  const std::optional<RegionLayout>& trailing_region() const { return trailing_; }
  uint32_t num_regions() const { return full_count_ + (trailing_ ? 1u : 0u); }
  RegionLayout region_layout(uint32_t region) const;
  // Data pages of the last region.
  uint32_t last_region_pages() const;

  uint64_t region_base_address(uint32_t region) const;
  uint64_t len() const;
  uint64_t usable_bytes() const;

  bool operator==(const DatabaseLayout&) const = default;

 private:
  RegionLayout full_;
  uint32_t full_count_;
  std::optional<RegionLayout> trailing_;
};

// Usable bytes to lay out when no region has room for a page of `order`: the first region
// doubles (or grows by twice the request), later growth adds whole regions.
uint64_t growth_target_bytes(uint32_t region_max_data_pages, uint32_t page_size, uint32_t full_region_count,
                             uint32_t trailing_region_pages, uint8_t order);

// The layout after a commit gives back free pages at the end of the last region: none unless at
// least half of that region is free at its end; then half of the free tail, or the whole region
// when it is entirely free and not the only one.
std::optional<DatabaseLayout> shrunk_layout(const DatabaseLayout& layout, uint64_t free_tail_pages);

// Base pages at the start of every region: the fixed 8-byte part plus the serialised allocator of
// an empty region of `pages_per_region` pages, rounded up to whole pages.
uint32_t region_header_pages(uint32_t page_size, uint32_t pages_per_region);

}  // namespace halv::tree_store::page_store
