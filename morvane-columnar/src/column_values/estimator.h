// CodecEstimator: one per allowed codec and per serialisation of u64 values. The selection feeds
// every value to each estimator (collect), closes them (finalize), asks each for the byte count of
// its codec's data after the codec byte (estimate; none when the codec does not apply) and lets the
// cheapest write (serialize) on a second pass over the values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "morvane-columnar/src/column_values/column_values.h"
#include "morvane-columnar/src/column_values/sink.h"
#include "morvane-columnar/src/column_values/stats.h"

namespace morvane::columnar {

// The codec byte of a u64 column-values block.
enum class U64CodecKind : uint8_t { Bitpacked = 0, Linear = 1, BlockwiseLinear = 2 };

class CodecEstimator {
 public:
  virtual ~CodecEstimator() = default;
  // The next values, in row order.
  virtual void collect(std::span<const uint64_t> values) = 0;
  virtual void finalize() = 0;
  virtual std::optional<uint64_t> estimate(const ColumnValueStats& stats) const = 0;
  // Writes the codec's bytes (statistics first), without the codec byte.
  virtual IoStatus serialize(const ColumnValueStats& stats, const ColumnValueSource<uint64_t>& values,
                             ByteSink& out) const = 0;
};

}  // namespace morvane::columnar
