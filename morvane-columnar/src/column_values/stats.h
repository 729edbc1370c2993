// ColumnValueStats: the statistics written ahead of every u64 codec's data.
//
// Serialised as four common vints (7 bits a byte, lowest group first, bit 7 set on the last byte):
//   min_value | gcd | (max_value - min_value) / gcd | num_rows
// Example: the values 10, 20, 30 give min 10, gcd 10, amplitude 2, 3 rows: 8A 8A 82 83.
// Reading takes max_value = min_value + gcd x amplitude (wrapping) and the low 32 bits of the row
// count; a gcd of 0 is refused.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "morvane-columnar/src/errors.h"
#include "morvane-common/result.h"

namespace morvane::columnar {

struct ColumnValueStats {
  uint64_t min_value = 0;
  uint64_t max_value = 0;
  uint64_t gcd = 1;  // never 0; max_value - min_value is a multiple of it
  uint32_t num_rows = 0;

  // (max_value - min_value) / gcd: the largest code a bit-packed column stores.
  uint64_t amplitude() const { return (max_value - min_value) / gcd; }

  void serialize(std::vector<uint8_t>& out) const;
  size_t num_bytes() const;
  // Consumes the four vints from the front of `data`.
  static common::Result<ColumnValueStats, IoErrorPtr> deserialize(std::span<const uint8_t>& data);

  bool operator==(const ColumnValueStats&) const = default;
};

// Exact division by, and divisibility tests for, one fixed divisor d > 0, with a multiply instead
// of a division: d = odd x 2^shift, and multiplying by the inverse of the odd part modulo 2^64
// divides exactly whenever the division has no remainder.
class ExactDivider {
 public:
  explicit ExactDivider(uint64_t d);
  // x / d; exact only when d divides x (the callers guarantee it).
  uint64_t divide(uint64_t x) const { return (x >> shift_) * inverse_; }
  bool divides(uint64_t x) const {
    if ((x & low_mask_) != 0) return false;
    return (x >> shift_) * inverse_ <= limit_;
  }

 private:
  uint32_t shift_;
  uint64_t low_mask_;
  uint64_t inverse_;
  uint64_t limit_;  // (2^64 - 1) / odd part
};

// Gathers the statistics of values fed in row order. The gcd is that of all differences from the
// first value (so of all differences between values); 1 when there are fewer than two distinct
// values.
class ColumnValueStatsBuilder {
 public:
  void collect(uint64_t v) {
    if (num_rows_ == 0) {
      min_ = max_ = first_ = v;
    } else {
      if (v < min_) min_ = v;
      if (v > max_) max_ = v;
      update_gcd(v);
    }
    ++num_rows_;
  }
  ColumnValueStats build() const;

 private:
  void update_gcd(uint64_t v);

  uint64_t min_ = 0;
  uint64_t max_ = 0;
  uint64_t first_ = 0;
  uint64_t divisor_ = 0;  // 0 until a value differs from the first
  ExactDivider test_{1};
  uint64_t num_rows_ = 0;
};

}  // namespace morvane::columnar
