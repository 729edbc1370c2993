// OptionalIndex: which documents of a column have a value (each at most one), with rank (document
// to row) and select (row to document).
//
// Serialised (little-endian):
//   vint num_rows (the document count) | block data | block metas | u16 number of stored blocks
// Document d lies in block d >> 16 at position d & 0xFFFF. Only blocks holding at least one
// document with a value are stored, in increasing block id; a meta is u16 block id, u16 (count - 1).
// A block of n documents is
//   sparse when n < 5,120: the n positions, u16 each, increasing (2n bytes);
//   dense otherwise: 1,024 words of 10 bytes, word w = u64 mask of positions 64w .. 64w + 63, then
//   u16 rank = set bits in words 0 .. w - 1 of the block (10,240 bytes).
// Example: 70,000 documents with values only at 65,536 and 69,999: 70 22 84 (vint 70,000)
// | 00 00 6F 11 | 01 00 01 00 | 01 00 (one stored block, id 1, two positions 0 and 4,463).
//
// Opening checks the whole index (positions increasing and below num_rows, dense ranks equal to
// the running counts, counts equal to the stored ones, block ids increasing and inside the index),
// so rank and select never leave the documents and rows the index describes. Only stored blocks
// are kept in memory (never more than the file's bytes imply): a block is found by direct index
// while every block before it is stored, otherwise by a binary search over the stored ids.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "morvane-columnar/src/column_values/column_values.h"
#include "morvane-columnar/src/column_values/sink.h"
#include "morvane-common/owned_bytes.h"

namespace morvane::columnar {

inline constexpr uint32_t kOptionalBlockShift = 16;
inline constexpr uint32_t kOptionalBlockDocs = 1u << kOptionalBlockShift;
inline constexpr uint32_t kDenseBlockThreshold = 5120;
inline constexpr uint32_t kDenseWords = 1024;
inline constexpr uint32_t kDenseWordBytes = 10;
inline constexpr uint32_t kDenseBlockBytes = kDenseWords * kDenseWordBytes;

class OptionalIndex {
 public:
  static common::Result<OptionalIndex, IoErrorPtr> open(common::OwnedBytes bytes);
  // An index built in memory from increasing documents below num_rows (tests, merges).
  static OptionalIndex from_docs(std::span<const uint32_t> docs, uint32_t num_rows);

  uint32_t num_rows() const { return d_->num_rows; }
  uint32_t num_non_null_rows() const { return d_->num_non_null_rows; }

  // Documents below doc that have a value; num_non_null_rows for doc >= num_rows.
  uint32_t rank(uint32_t doc) const;
  std::optional<uint32_t> rank_if_exists(uint32_t doc) const;
  bool contains(uint32_t doc) const { return rank_if_exists(doc).has_value(); }

  // Select over non-decreasing ranks below num_non_null_rows; resumes its scans where the last
  // call ended, so selecting every rank in order is linear.
  class SelectCursor {
   public:
    uint32_t select(uint32_t rank);

   private:
    friend class OptionalIndex;
    explicit SelectCursor(const OptionalIndex* index) : index_(index) {}
    void enter_block(uint32_t rank);

    const OptionalIndex* index_;
    size_t block_ = 0;  // index among the stored blocks
    uint32_t next_block_rank_start_ = 0;
    bool entered_ = false;
    uint32_t dense_word_ = 0;
  };
  // The index must outlive the cursor.
  SelectCursor select_cursor() const { return SelectCursor(this); }

  // The documents that have a value, in increasing order.
  std::vector<uint32_t> docs() const;

 private:
  enum class BlockKind : uint8_t { Sparse, Dense };
  struct BlockMeta {
    uint32_t block_id = 0;
    BlockKind kind = BlockKind::Sparse;
    uint32_t num_vals = 0;
    uint32_t non_null_rows_before_block = 0;
    uint32_t start_byte_offset = 0;
  };
  struct Data {
    common::OwnedBytes block_data;
    std::vector<BlockMeta> metas;  // the stored blocks, by increasing id
    uint32_t num_rows = 0;
    uint32_t num_non_null_rows = 0;
  };
  explicit OptionalIndex(std::shared_ptr<const Data> d) : d_(std::move(d)) {}

  // The stored block with this id, or null; `rank_before` gets the rank of its first document
  // (for a block that is not stored, the rank of every document in it).
  const BlockMeta* find_block(uint32_t block_id, uint32_t& rank_before) const;

  const uint8_t* block_bytes(const BlockMeta& m) const { return d_->block_data.data() + m.start_byte_offset; }
  static uint16_t sparse_pos(const uint8_t* block, uint32_t i);
  static uint64_t dense_mask(const uint8_t* block, uint32_t w);
  static uint16_t dense_rank(const uint8_t* block, uint32_t w);

  std::shared_ptr<const Data> d_;
};

// Writes the optional index of `docs` (strictly increasing, below num_rows); returns its length.
common::Result<uint64_t, IoErrorPtr> serialize_optional_index(const ColumnValueSource<uint32_t>& docs, uint32_t num_rows,
                                                              ByteSink& out);

}  // namespace morvane::columnar
