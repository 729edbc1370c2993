// The u128 column-values block of IP address columns: the compact-space codec.
//
// The parts of the 128-bit value space a column uses are mapped onto consecutive 32-bit codes from
// 1 (code 0 is never assigned), leaving out the gaps between values whenever that saves more bits
// than the gaps cost to describe (36 bits each); one code per row is bit-packed.
//
//   vint row count | codec byte 1 | packed codes, num_bits each |
//   footer: u64 flags (0) | vint128 min | vint128 max | vint128 row count | u8 num_bits |
//           vint range count | per range: vint128 (start - previous end, 0 before the first),
//                                         vint128 (end - start) |
//   u32 footer length (flags through ranges)
//
// Example, the single value ::1: 81 01 | 01 | 00x8 81 81 81 01 81 81 80 | 0F 00 00 00.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "morvane-bitpacker/bitpacker.h"
#include "morvane-columnar/src/column_values/column_values.h"
#include "morvane-columnar/src/column_values/sink.h"
#include "morvane-columnar/src/value.h"
#include "morvane-common/owned_bytes.h"

namespace morvane::columnar {

inline constexpr uint64_t kCostPerGapBits = 36;

// Values start..=end carry the codes compact_start..=compact_start + (end - start).
struct CoveredRange {
  u128 start = 0;
  u128 end = 0;
  uint32_t compact_start = 0;
  bool operator==(const CoveredRange&) const = default;
};

class CompactSpace {
 public:
  CompactSpace() = default;
  explicit CompactSpace(std::vector<CoveredRange> ranges) : ranges_(std::move(ranges)) {}

  // Found: the value's code. Not found: the index of the first range that starts above the value
  // (the number of ranges that end below it).
  struct Lookup {
    bool found = false;
    uint32_t code = 0;
    size_t position = 0;
  };
  Lookup value_to_code(u128 v) const;
  // The value of a code from 1 to amplitude(); code 0 reads as the first range's start.
  u128 code_to_value(uint32_t code) const;
  // The largest code (that of the last covered value); 0 without ranges.
  uint32_t amplitude() const;
  const std::vector<CoveredRange>& ranges() const { return ranges_; }

 private:
  std::vector<CoveredRange> ranges_;
};

// The compact space of `distinct` (ascending, without duplicates) for a column of `total` values.
// Fails (InvalidData) when the covered values need more than 32 bits of codes.
common::Result<CompactSpace, IoErrorPtr> build_compact_space(std::span<const u128> distinct, uint64_t total,
                                                             uint64_t cost_per_gap);

// Goes over `values` twice (training, then writing).
IoStatus serialize_u128_based_column_values(const ColumnValueSource<Ipv6Addr>& values, ByteSink& out);

class CompactSpaceDecoder {
 public:
  // `bytes` is the whole block, header included.
  static common::Result<CompactSpaceDecoder, IoErrorPtr> open(common::OwnedBytes bytes);

  uint32_t get_code(uint32_t row) const { return static_cast<uint32_t>(unpacker_.get(row, data_.as_span())); }
  u128 get_u128(uint32_t row) const { return space_->code_to_value(get_code(row)); }

  // Replaces `out` with the rows of `rows` (clamped to num_vals) whose value lies in [lo, hi];
  // leaves `out` untouched when the range is empty or falls into one gap between covered ranges.
  void get_row_ids_for_value_range(u128 lo, u128 hi, RowRange rows, std::vector<uint32_t>& out) const;

  u128 min_value() const { return min_; }
  u128 max_value() const { return max_; }
  uint32_t num_vals() const { return num_vals_; }
  uint32_t num_bits() const { return unpacker_.num_bits(); }
  const CompactSpace& space() const { return *space_; }

 private:
  CompactSpaceDecoder(common::OwnedBytes data, bitpacker::BitUnpacker unpacker, u128 min, u128 max,
                      std::shared_ptr<const CompactSpace> space, uint32_t num_vals)
      : data_(std::move(data)), unpacker_(unpacker), min_(min), max_(max), space_(std::move(space)),
        num_vals_(num_vals) {}

  common::OwnedBytes data_;  // the packed codes and whatever follows them up to the footer
  bitpacker::BitUnpacker unpacker_;
  u128 min_;
  u128 max_;
  std::shared_ptr<const CompactSpace> space_;
  uint32_t num_vals_;
};

// The IP address view of a compact-space block.
common::Result<ColumnValuesPtr<Ipv6Addr>, IoErrorPtr> open_u128_column_values(common::OwnedBytes bytes);
// The same block seen as its codes (u64), which keep the addresses' order.
common::Result<ColumnValuesPtr<uint64_t>, IoErrorPtr> open_u128_as_compact_u64(common::OwnedBytes bytes);

}  // namespace morvane::columnar
