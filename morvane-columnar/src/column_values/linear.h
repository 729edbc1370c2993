// Linear (codec 1): each value stored as its distance from one line laid through all rows.
//
//   statistics | vint slope | vint intercept | width byte w | residuals value - eval(row), w bits each
//
// Offered only for the row starts of multi-valued column indexes, which grow steadily. Example:
// the starts 0, 3, ..., 1533 (512 values) are 01 | 80 83 7F 83 00 84 | 00 00 00 00 B0 | 80 | 00.
// The line is fitted on the first 512 values; later rows are covered by the range of deviations.
#pragma once

#include <cstdint>
#include <vector>

#include "morvane-bitpacker/bitpacker.h"
#include "morvane-columnar/src/column_values/estimator.h"
#include "morvane-columnar/src/column_values/line.h"
#include "morvane-common/owned_bytes.h"

namespace morvane::columnar {

inline constexpr size_t kLineSampleLen = 512;

class LinearReader {
 public:
  static common::Result<LinearReader, IoErrorPtr> open(common::OwnedBytes bytes);

  uint64_t get_val(uint32_t row) const { return line_.eval(row) + unpacker_.get(row, data_.as_span()); }
  const ColumnValueStats& stats() const { return stats_; }
  uint64_t min_value() const { return stats_.min_value; }
  uint64_t max_value() const { return stats_.max_value; }
  uint32_t num_vals() const { return stats_.num_rows; }
  const Line& line() const { return line_; }
  uint32_t num_bits() const { return unpacker_.num_bits(); }

 private:
  LinearReader(common::OwnedBytes data, ColumnValueStats stats, Line line, bitpacker::BitUnpacker unpacker)
      : data_(std::move(data)), stats_(stats), line_(line), unpacker_(unpacker) {}

  common::OwnedBytes data_;
  ColumnValueStats stats_;
  Line line_;
  bitpacker::BitUnpacker unpacker_;
};

class LinearEstimator final : public CodecEstimator {
 public:
  void collect(std::span<const uint64_t> values) override;
  void finalize() override;
  std::optional<uint64_t> estimate(const ColumnValueStats& stats) const override;
  IoStatus serialize(const ColumnValueStats& stats, const ColumnValueSource<uint64_t>& values,
                     ByteSink& out) const override;

 private:
  static constexpr uint64_t kMidpoint = (uint64_t{1} << 63) - 1;
  void measure(uint64_t v) {
    const uint64_t d = v - line_->eval(row_) + kMidpoint;
    if (d < min_deviation_) min_deviation_ = d;
    if (d > max_deviation_) max_deviation_ = d;
    ++row_;
  }

  std::vector<uint64_t> sample_;
  std::optional<Line> line_;
  uint64_t min_deviation_ = ~uint64_t{0};
  uint64_t max_deviation_ = 0;
  uint32_t row_ = 0;
};

// A width byte of the file: 0..56 or 64.
inline bool valid_width(uint8_t w) { return w <= 56 || w == 64; }

}  // namespace morvane::columnar
