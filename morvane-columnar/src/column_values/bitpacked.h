// Bitpacked (codec 0): each value stored as (value - min_value) / gcd in a fixed width.
//
//   statistics (stats.h) | packed codes, width w = bit_width(amplitude), ceil(num_rows * w / 8) bytes
//
// The width is not stored; the reader derives it from the statistics. Example: 10, 20, 30 give
// 00 | 8A 8A 82 83 | 24 (codes 0, 1, 2 in two bits each).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "morvane-bitpacker/bitpacker.h"
#include "morvane-columnar/src/column_values/estimator.h"
#include "morvane-common/owned_bytes.h"

namespace morvane::columnar {

class BitpackedReader {
 public:
  // `bytes` follow the codec byte. The packed codes must cover num_rows rows (InvalidData).
  static common::Result<BitpackedReader, IoErrorPtr> open(common::OwnedBytes bytes);

  uint64_t get_val(uint32_t row) const { return stats_.min_value + stats_.gcd * unpacker_.get(row, data_.as_span()); }
  // The rows of `rows` (clamped to num_rows) whose value lies in [lo, hi], replacing `out`; the
  // value range is translated once into a code range and the codes are filtered undecoded.
  void get_row_ids_for_value_range(uint64_t lo, uint64_t hi, RowRange rows, std::vector<uint32_t>& out) const;

  const ColumnValueStats& stats() const { return stats_; }
  uint64_t min_value() const { return stats_.min_value; }
  uint64_t max_value() const { return stats_.max_value; }
  uint32_t num_vals() const { return stats_.num_rows; }
  uint32_t num_bits() const { return unpacker_.num_bits(); }

 private:
  BitpackedReader(common::OwnedBytes data, ColumnValueStats stats, bitpacker::BitUnpacker unpacker)
      : data_(std::move(data)), stats_(stats), unpacker_(unpacker) {}

  common::OwnedBytes data_;
  ColumnValueStats stats_;
  bitpacker::BitUnpacker unpacker_;
};

class BitpackedEstimator final : public CodecEstimator {
 public:
  void collect(std::span<const uint64_t>) override {}
  void finalize() override {}
  std::optional<uint64_t> estimate(const ColumnValueStats& stats) const override;
  IoStatus serialize(const ColumnValueStats& stats, const ColumnValueSource<uint64_t>& values,
                     ByteSink& out) const override;
};

// ceil(num_rows * width / 8).
inline uint64_t packed_len(uint64_t num_rows, uint32_t width) { return (num_rows * width + 7) / 8; }

}  // namespace morvane::columnar
