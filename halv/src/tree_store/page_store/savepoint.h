// The stored form of a persistent savepoint (values of the "persistent_savepoints" system table).
//
//   u8 version (2 or 3), u64 savepoint id, u64 transaction id, u8 data-root presence, 32-byte root
//   record: 50 bytes for version 3. Version 2 goes on: system root (presence + 32 bytes), freed
//   root (presence + 32 bytes), u32 region count n, u32 state length L, n x L bytes of regional
//   allocator states. The record ends exactly at the last field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "halv/src/tree_store/page_store/header.h"

namespace halv::tree_store::page_store {

struct SerializedSavepoint {
  uint8_t version = FILE_FORMAT_VERSION3;
  uint64_t savepoint_id = 0;
  uint64_t transaction_id = 0;
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;  // version 2 only
  std::optional<BtreeHeader> freed_root;   // version 2 only
  std::vector<std::vector<uint8_t>> regional_allocators;  // version 2 only, all of one length

  std::vector<uint8_t> to_bytes() const;
  // A version other than 2 or 3, a presence byte other than 0 or 1, or a length that does not
  // match is Corrupted.
  static Result<SerializedSavepoint, StorageError> from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const SerializedSavepoint&) const = default;
};

}  // namespace halv::tree_store::page_store
