/*
 * Chooses a codec for a column of u64 values, writes the block, and opens such blocks again as
 * typed columns. One pass feeds the statistics and all candidate estimators together; the winner
 * then writes the data in a second pass, using the state it built in the first. Opening reads the
 * codec byte and wraps the matching reader in a typed view, so callers see no difference between
 * codecs.
 */
#include "morvane-columnar/src/column_values/u64_codecs.h"

namespace morvane::columnar {

namespace detail {
void length_mismatch() { common::fatal("assertion failed: indexes.len() == output.len()"); }
}  // namespace detail

VecColumn::VecColumn(std::vector<uint64_t> values) : values_(std::move(values)) {
  // An empty vector has no extremes: minmax_element would return end iterators, which must not be
  // dereferenced.
  if (!values_.empty()) {
    const auto [lo, hi] = std::minmax_element(values_.begin(), values_.end());
    min_ = *lo;
    max_ = *hi;
  }
}

namespace {

std::unique_ptr<CodecEstimator> make_estimator(U64CodecKind codec) {
  switch (codec) {
    case U64CodecKind::Bitpacked: return std::make_unique<BitpackedEstimator>();
    case U64CodecKind::Linear: return std::make_unique<LinearEstimator>();
    case U64CodecKind::BlockwiseLinear: return std::make_unique<BlockwiseLinearEstimator>();
  }
  // Reached only by a value outside the listed kinds; a new codec needs a case here and in
  // open_u64_column_values.
  common::fatal("unknown u64 codec");
}

// First pass: statistics and every estimator.
ColumnValueStats gather(const ColumnValueSource<uint64_t>& values, std::span<std::unique_ptr<CodecEstimator>> estimators) {
  ColumnValueStatsBuilder stats;
  auto chunks = values.iter_values();
  // An empty chunk marks the end of the pass, so a source must not return one earlier.
  for (std::span<const uint64_t> chunk = chunks->next_chunk(); !chunk.empty(); chunk = chunks->next_chunk()) {
    for (uint64_t v : chunk) stats.collect(v);
    for (auto& e : estimators) e->collect(chunk);
  }
  // Has to follow the last chunk and precede any estimate: the linear estimator shifts its
  // intercept here, which can change the length of the vint it counts.
  for (auto& e : estimators) e->finalize();
  return stats.build();
}

}  // namespace

IoStatus serialize_u64_based_column_values(const ColumnValueSource<uint64_t>& values,
                                           std::span<const U64CodecKind> codecs, ByteSink& out) {
  std::vector<std::unique_ptr<CodecEstimator>> estimators;
  for (U64CodecKind c : codecs) estimators.push_back(make_estimator(c));
  const ColumnValueStats stats = gather(values, estimators);
  std::optional<size_t> best;
  uint64_t best_estimate = 0;
  for (size_t i = 0; i < estimators.size(); ++i) {
    const std::optional<uint64_t> e = estimators[i]->estimate(stats);
    // Estimators that do not apply return no value and are passed over. The strict comparison
    // keeps the earlier entry on a tie: with estimates 40, 40 the index stays 0, so the order of
    // the codec list matters.
    if (e && (!best || *e < best_estimate)) {
      best = i;
      best_estimate = *e;
    }
  }
  // Tested before the first write, so this failure leaves the sink untouched. An empty codec list
  // ends here as well.
  if (!best) return common::err(invalid_data("No available applicable codec."));
  const uint8_t code = static_cast<uint8_t>(codecs[*best]);
  KEL_TRY_STATUS(out.write(std::span<const uint8_t>(&code, 1)));
  // Must be the same estimator object that went through gather, because a fresh one would have no
  // fitted line or deviation range.
  return estimators[*best]->serialize(stats, values, out);
}

std::optional<uint64_t> estimate_u64_codec(const ColumnValueSource<uint64_t>& values, U64CodecKind codec) {
  // An array of one, so that gather runs exactly as it does for a real selection.
  std::unique_ptr<CodecEstimator> e[1] = {make_estimator(codec)};
  const ColumnValueStats stats = gather(values, e);
  return e[0]->estimate(stats);
}

template <class T>
common::Result<ColumnValuesPtr<T>, IoErrorPtr> open_u64_column_values(common::OwnedBytes bytes) {
  // The emptiness test comes first because it guards the read of byte 0.
  if (bytes.is_empty() || bytes[0] > 2) return common::err(invalid_data("Failed to read codec type"));
  const auto codec = static_cast<U64CodecKind>(bytes[0]);
  // The codec byte is cut off here; each reader's open starts directly at the statistics. A
  // failure in open is passed on to the caller by KEL_TRY.
  common::OwnedBytes rest = bytes.slice(1, bytes.len());
  switch (codec) {
    case U64CodecKind::Bitpacked:
      return ColumnValuesPtr<T>(
          std::make_shared<CodecColumnValues<T, BitpackedReader>>(KEL_TRY(BitpackedReader::open(std::move(rest)))));
    case U64CodecKind::Linear:
      return ColumnValuesPtr<T>(
          std::make_shared<CodecColumnValues<T, LinearReader>>(KEL_TRY(LinearReader::open(std::move(rest)))));
    case U64CodecKind::BlockwiseLinear:
      return ColumnValuesPtr<T>(std::make_shared<CodecColumnValues<T, BlockwiseLinearReader>>(
          KEL_TRY(BlockwiseLinearReader::open(std::move(rest)))));
  }
  return common::err(invalid_data("Failed to read codec type"));
}

// The template body is visible only in this source, so every supported value type needs an
// instantiation here, paired with an extern declaration in the header.
template common::Result<ColumnValuesPtr<uint64_t>, IoErrorPtr> open_u64_column_values(common::OwnedBytes);
template common::Result<ColumnValuesPtr<int64_t>, IoErrorPtr> open_u64_column_values(common::OwnedBytes);
template common::Result<ColumnValuesPtr<double>, IoErrorPtr> open_u64_column_values(common::OwnedBytes);
template common::Result<ColumnValuesPtr<bool>, IoErrorPtr> open_u64_column_values(common::OwnedBytes);
template common::Result<ColumnValuesPtr<common::DateTime>, IoErrorPtr> open_u64_column_values(common::OwnedBytes);
template common::Result<ColumnValuesPtr<uint32_t>, IoErrorPtr> open_u64_column_values(common::OwnedBytes);

}  // namespace morvane::columnar
