/*
 * Packs a column as fixed-width codes and filters value ranges directly on those codes. Reader and
 * estimator both derive the width from the statistics' amplitude, so the two computations must
 * stay the same or the codes are read at wrong positions.
 */
#include "morvane-columnar/src/column_values/bitpacked.h"

namespace morvane::columnar {

common::Result<BitpackedReader, IoErrorPtr> BitpackedReader::open(common::OwnedBytes bytes) {
  std::span<const uint8_t> rest = bytes.as_span();
  const ColumnValueStats stats = KEL_TRY(ColumnValueStats::deserialize(rest));
  const uint8_t width = bitpacker::bit_width(stats.amplitude());
  common::OwnedBytes data = bytes.slice(bytes.len() - rest.size(), bytes.len());
  if (data.len() < packed_len(stats.num_rows, width))
    return common::err(invalid_data("bit-packed column data shorter than its rows"));
  return BitpackedReader(std::move(data), stats, bitpacker::BitUnpacker(width));
}

void BitpackedReader::get_row_ids_for_value_range(uint64_t lo, uint64_t hi, RowRange rows,
                                                  std::vector<uint32_t>& out) const {
  // Besides answering early, this keeps hi - min_value below from wrapping when hi is under the
  // minimum.
  if (lo > hi || hi < stats_.min_value || lo > stats_.max_value) {
    out.clear();
    return;
  }
  const uint64_t gcd = stats_.gcd;
  // The lower bound rounds up and the upper one down, so only codes whose values lie inside the
  // range remain. With minimum 10 and gcd 10, the range 15 to 29 gives codes 1 to 1, the value 20.
  const uint64_t lo_off = lo < stats_.min_value ? 0 : lo - stats_.min_value;
  const uint64_t code_lo = lo_off / gcd + (lo_off % gcd != 0 ? 1 : 0);
  const uint64_t code_hi = (hi - stats_.min_value) / gcd;
  // The bit unpacker requires its rows to be stored; the rows asked beyond num_rows have none.
  const uint32_t end = std::min(rows.end, stats_.num_rows);
  unpacker_.rows_in_value_range(code_lo, code_hi, rows.start, end, data_.as_span(), out);
}

std::optional<uint64_t> BitpackedEstimator::estimate(const ColumnValueStats& stats) const {
  return stats.num_bytes() + packed_len(stats.num_rows, bitpacker::bit_width(stats.amplitude()));
}

IoStatus BitpackedEstimator::serialize(const ColumnValueStats& stats, const ColumnValueSource<uint64_t>& values,
                                       ByteSink& out) const {
  std::vector<uint8_t> buf;
  stats.serialize(buf);
  const uint8_t width = bitpacker::bit_width(stats.amplitude());
  // At width 0 all values equal min_value, so the statistics alone describe the column and
  // packed_len is 0.
  if (width > 0) {
    const ExactDivider div(stats.gcd);
    bitpacker::BitPacker packer;
    KEL_TRY_STATUS(for_each_piece(values, [&](std::span<const uint64_t> piece) {
      for (uint64_t v : piece) packer.write(div.divide(v - stats.min_value), width, buf);
      return pass_on_if_large(buf, out);
    }));
    packer.flush(buf);
  }
  return pass_on(buf, out);
}

}  // namespace morvane::columnar
