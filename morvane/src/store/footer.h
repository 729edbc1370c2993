// DocStoreFooter: the fixed 28 bytes at the end of a document store (before the directory's own
// footer): u32 version (1) | u64 skip-index offset | u8 compressor id | 15 reserved zero bytes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "morvane-common/file_slice.h"
#include "morvane/src/store/compressor.h"

namespace morvane::store {

struct DocStoreFooter {
  static constexpr size_t SIZE_IN_BYTES = 28;
  static constexpr uint32_t kVersion = 1;

  uint32_t version = kVersion;
  uint64_t offset = 0;  // start of the skip index = length of the data section
  Compressor compressor = Compressor::None;

  void serialize(std::vector<uint8_t>& out) const;
  // The footer and the slice of every byte before it.
  static common::Result<std::pair<DocStoreFooter, common::FileSlice>, common::IoErrorPtr> extract(
      const common::FileSlice& file);
};

}  // namespace morvane::store
