// The index of a sorted-string table: from a key or a term ordinal to a block, and from a block
// number to its address. Version 2 (a list read whole), version 3 (a transducer of block keys and
// a bit-packed block-address store), or the single-block form of version 3.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "morvane-common/io_error.h"
#include "morvane-common/owned_bytes.h"
#include "morvane-common/result.h"
#include "morvane-fst/fst.h"
#include "morvane-sstable/src/block_writer.h"
#include "morvane-sstable/src/value.h"

namespace morvane::sstable {

class BlockAddrStore {
 public:
  BlockAddrStore() = default;
  BlockAddrStore(common::OwnedBytes metas, common::OwnedBytes bits) : metas_(std::move(metas)), bits_(std::move(bits)) {}
  // None for a block past the store; an error for a damaged group meta.
  common::Result<std::optional<BlockAddr>, common::IoErrorPtr> get(uint64_t block) const;
  common::Result<uint64_t, common::IoErrorPtr> block_for_ord(uint64_t ord) const;

 private:
  struct GroupMeta {
    uint64_t offset, ref_start, ref_ordinal;
    uint32_t byte_slope, ordinal_slope;
    uint8_t ordinal_bits, byte_bits;
    uint16_t count;
  };
  size_t num_groups() const { return metas_.len() / kGroupMetaLen; }
  common::Result<GroupMeta, common::IoErrorPtr> meta(size_t g) const;
  std::span<const uint8_t> group_bits(const GroupMeta& m) const;
  uint64_t first_ordinal(const GroupMeta& m, std::span<const uint8_t> data, uint64_t j) const;

  common::OwnedBytes metas_;
  common::OwnedBytes bits_;
};

class SSTableIndex {
 public:
  struct V2 { std::vector<BlockMeta> blocks; };
  struct V3 { fst::raw::Fst fst; BlockAddrStore store; };
  struct V3Empty { BlockAddr addr; };

  // Reads the index bytes of a table whose footer names `version`.
  static common::Result<SSTableIndex, common::IoErrorPtr> open(uint32_t version, common::OwnedBytes index_bytes,
                                                       uint64_t index_offset);

  // The first block whose recorded last key is >= key (block 0 for the single-block form).
  common::Result<std::optional<uint64_t>, common::IoErrorPtr> block_for_key(std::span<const uint8_t> key) const;
  // The last block whose first ordinal is <= ord.
  common::Result<uint64_t, common::IoErrorPtr> block_for_ord(uint64_t ord) const;
  common::Result<std::optional<BlockAddr>, common::IoErrorPtr> block_addr(uint64_t block) const;
  common::Result<std::optional<BlockAddr>, common::IoErrorPtr> block_addr_for_key(std::span<const uint8_t> key) const;

  const std::variant<V2, V3, V3Empty>& form() const { return form_; }

 private:
  explicit SSTableIndex(std::variant<V2, V3, V3Empty> form) : form_(std::move(form)) {}
  std::variant<V2, V3, V3Empty> form_;
};

}  // namespace morvane::sstable
