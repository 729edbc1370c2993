// BlockwiseLinear (codec 2): values reduced to (value - min_value) / gcd, cut into blocks of 512
// rows, each block stored as distances from its own line.
//
//   statistics | packed residuals of every block, one continuous bit stream (flushed once, at the
//   end) | per block: vint slope, vint intercept, width byte | u32 length of that block metadata
//
// A full block of width w fills exactly 64 * w bytes, so block k starts at byte
// 64 * (w_0 + ... + w_(k-1)) of the packed region. Example: 0, 1, ..., 999 are
// 02 | 80 81 67 87 68 87 | (no packed bytes) | 00 00 00 00 90 80 00 | 00 00 00 00 90 00 84 00 | 0F 00 00 00.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "morvane-bitpacker/bitpacker.h"
#include "morvane-columnar/src/column_values/estimator.h"
#include "morvane-columnar/src/column_values/line.h"
#include "morvane-common/owned_bytes.h"

namespace morvane::columnar {

inline constexpr uint32_t kBlockLen = 512;
inline constexpr uint32_t kBlockShift = 9;

inline uint32_t num_blocks(uint32_t num_rows) { return static_cast<uint32_t>((uint64_t{num_rows} + 511) >> 9); }

struct LinearBlock {
  Line line;
  bitpacker::BitUnpacker unpacker{0};
  uint64_t data_start_offset = 0;  // byte offset of the block's residuals in the packed region
};

class BlockwiseLinearReader {
 public:
  // Refuses (InvalidData) a metadata length beyond the bytes, invalid widths and blocks whose
  // residuals would reach past the packed region.
  static common::Result<BlockwiseLinearReader, IoErrorPtr> open(common::OwnedBytes bytes);

  uint64_t get_val(uint32_t row) const {
    size_t b = row >> kBlockShift;
    if (b >= num_blocks_) {
      // A row beyond the column (a caller error): stay inside the stored blocks.
      if (num_blocks_ == 0) return stats_.min_value;
      b = num_blocks_ - 1;
    }
    const LinearBlock& block = block_data_[b];
    const uint32_t i = row & (kBlockLen - 1);
    const std::span<const uint8_t> data = data_.as_span().subspan(block.data_start_offset);
    return (block.line.eval(i) + block.unpacker.get(i, data)) * stats_.gcd + stats_.min_value;
  }
  const ColumnValueStats& stats() const { return stats_; }
  uint64_t min_value() const { return stats_.min_value; }
  uint64_t max_value() const { return stats_.max_value; }
  uint32_t num_vals() const { return stats_.num_rows; }
  const std::vector<LinearBlock>& blocks() const { return *blocks_; }

 private:
  BlockwiseLinearReader(common::OwnedBytes data, ColumnValueStats stats,
                        std::shared_ptr<const std::vector<LinearBlock>> blocks)
      : data_(std::move(data)), stats_(stats), blocks_(std::move(blocks)), block_data_(blocks_->data()),
        num_blocks_(blocks_->size()) {}

  common::OwnedBytes data_;  // the packed region
  ColumnValueStats stats_;
  std::shared_ptr<const std::vector<LinearBlock>> blocks_;
  const LinearBlock* block_data_;  // blocks_'s elements, which it keeps alive
  size_t num_blocks_;
};

class BlockwiseLinearEstimator final : public CodecEstimator {
 public:
  BlockwiseLinearEstimator() { block_.reserve(kBlockLen); }
  void collect(std::span<const uint64_t> values) override;
  void finalize() override;
  std::optional<uint64_t> estimate(const ColumnValueStats& stats) const override;
  IoStatus serialize(const ColumnValueStats& stats, const ColumnValueSource<uint64_t>& values,
                     ByteSink& out) const override;

 private:
  void measure_block();

  std::vector<uint64_t> block_;
  uint64_t value_bytes_ = 0;
  uint64_t meta_bytes_ = 0;
};

// What a gcd of 2 or more saves in an estimate: num_rows * floor(log2(gcd)) * 0.125, computed in
// 32-bit floats as the codec selection defines it, truncated (0 for negative or NaN, saturating at
// the largest u64).
uint64_t gcd_saving(uint32_t num_rows, uint64_t gcd);

}  // namespace morvane::columnar
