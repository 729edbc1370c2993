// The u64 column-values block: one codec byte (U64CodecKind), then that codec's bytes, which start
// with the column statistics. The block has no length of its own: it runs to the end of the bytes
// the caller hands over.
//
// Writing picks, among the codecs the caller allows, the one with the smallest estimated size (the
// first listed among equal estimates). Reading dispatches on the codec byte and presents the values
// in the column's type through decode_u64 (value.h), with one concrete view class per codec and
// value type.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "morvane-columnar/src/column_values/bitpacked.h"
#include "morvane-columnar/src/column_values/blockwise_linear.h"
#include "morvane-columnar/src/column_values/column_values.h"
#include "morvane-columnar/src/column_values/linear.h"
#include "morvane-columnar/src/value.h"

namespace morvane::columnar {

// The codec lists of the writers.
inline constexpr U64CodecKind kValueCodecs[] = {U64CodecKind::Bitpacked, U64CodecKind::BlockwiseLinear};
inline constexpr U64CodecKind kRowStartCodecs[] = {U64CodecKind::Bitpacked, U64CodecKind::Linear};

// Goes over `values` twice: statistics and estimates, then the chosen codec's bytes. Fails with
// "No available applicable codec." (InvalidData) and writes nothing when no codec applies.
IoStatus serialize_u64_based_column_values(const ColumnValueSource<uint64_t>& values,
                                           std::span<const U64CodecKind> codecs, ByteSink& out);

// The codec's estimate for `values`, as the selection computes it (none when it does not apply).
std::optional<uint64_t> estimate_u64_codec(const ColumnValueSource<uint64_t>& values, U64CodecKind codec);

// A codec reader seen as values of type T (f = decode_u64, g = encode_u64). Batch reads and the
// range search run the codec inline.
template <class T, class Codec>
class CodecColumnValues final : public ColumnValues<T> {
 public:
  explicit CodecColumnValues(Codec codec) : codec_(std::move(codec)) {}

  T get_val(uint32_t row) const override { return decode_u64<T>(codec_.get_val(row)); }
  void get_vals(std::span<const uint32_t> rows, std::span<T> out) const override {
    if (rows.size() != out.size()) detail::length_mismatch();
    size_t i = 0;
    for (; i + 4 <= rows.size(); i += 4) {
      out[i] = get_val(rows[i]);
      out[i + 1] = get_val(rows[i + 1]);
      out[i + 2] = get_val(rows[i + 2]);
      out[i + 3] = get_val(rows[i + 3]);
    }
    for (; i < rows.size(); ++i) out[i] = get_val(rows[i]);
  }
  void get_vals_opt(std::span<const uint32_t> rows, std::span<std::optional<T>> out) const override {
    if (rows.size() != out.size()) detail::length_mismatch();
    for (size_t i = 0; i < rows.size(); ++i) out[i] = get_val(rows[i]);
  }
  void get_range(uint64_t start, std::span<T> out) const override {
    for (size_t i = 0; i < out.size(); ++i) out[i] = get_val(static_cast<uint32_t>(start + i));
  }
  void get_row_ids_for_value_range(ValueRange<T> values, RowRange rows, std::vector<uint32_t>& out) const override {
    const uint64_t lo = encode_u64<T>(values.lo);
    const uint64_t hi = encode_u64<T>(values.hi);
    if constexpr (requires(const Codec& c, uint64_t v, RowRange r, std::vector<uint32_t>& o) {
                    c.get_row_ids_for_value_range(v, v, r, o);
                  }) {
      codec_.get_row_ids_for_value_range(lo, hi, rows, out);
    } else {
      const uint32_t end = std::min(rows.end, codec_.num_vals());
      for (uint32_t r = rows.start; r < end; ++r) {
        const uint64_t v = codec_.get_val(r);
        if (lo <= v && v <= hi) out.push_back(r);
      }
    }
  }
  T min_value() const override { return decode_u64<T>(codec_.min_value()); }
  T max_value() const override { return decode_u64<T>(codec_.max_value()); }
  uint32_t num_vals() const override { return codec_.num_vals(); }

  const Codec& codec() const { return codec_; }

 private:
  Codec codec_;
};

// Opens a u64 column-values block as values of T (u64, i64, f64, bool, DateTime or u32).
// Empty bytes or a codec byte of 3 or more: "Failed to read codec type" (InvalidData).
template <class T>
common::Result<ColumnValuesPtr<T>, IoErrorPtr> open_u64_column_values(common::OwnedBytes bytes);

extern template common::Result<ColumnValuesPtr<uint64_t>, IoErrorPtr> open_u64_column_values(common::OwnedBytes);
extern template common::Result<ColumnValuesPtr<int64_t>, IoErrorPtr> open_u64_column_values(common::OwnedBytes);
extern template common::Result<ColumnValuesPtr<double>, IoErrorPtr> open_u64_column_values(common::OwnedBytes);
extern template common::Result<ColumnValuesPtr<bool>, IoErrorPtr> open_u64_column_values(common::OwnedBytes);
extern template common::Result<ColumnValuesPtr<common::DateTime>, IoErrorPtr> open_u64_column_values(
    common::OwnedBytes);
extern template common::Result<ColumnValuesPtr<uint32_t>, IoErrorPtr> open_u64_column_values(common::OwnedBytes);

}  // namespace morvane::columnar
