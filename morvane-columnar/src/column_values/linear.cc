/*
 * Stores a column as small distances from one fitted line. The estimator sees all values once
 * through collect, settles the line in finalize, and only then can estimate the size and serialize
 * from a second pass. Both passes must yield the same values in the same order, because the line
 * and width come from the first. The reader parses the same layout back and adds each residual to
 * the line.
 */
#include "morvane-columnar/src/column_values/linear.h"

#include "morvane-columnar/src/column_values/bitpacked.h"
#include "morvane-common/vint.h"

namespace morvane::columnar {

common::Result<LinearReader, IoErrorPtr> LinearReader::open(common::OwnedBytes bytes) {
  std::span<const uint8_t> rest = bytes.as_span();
  const ColumnValueStats stats = KEL_TRY(ColumnValueStats::deserialize(rest));
  const Line line = KEL_TRY(Line::deserialize(rest));
  if (rest.empty()) return common::err(unexpected_eof("failed to fill whole buffer"));
  const uint8_t width = rest[0];
  rest = rest.subspan(1);
  if (!valid_width(width)) return common::err(invalid_data("linear column with an invalid bit width"));
  common::OwnedBytes data = bytes.slice(bytes.len() - rest.size(), bytes.len());
  // Checked once here, because get_val unpacks rows without comparing against the data length.
  // Extra bytes are accepted.
  if (data.len() < packed_len(stats.num_rows, width))
    return common::err(invalid_data("linear column data shorter than its rows"));
  return LinearReader(std::move(data), stats, line, bitpacker::BitUnpacker(width));
}

void LinearEstimator::collect(std::span<const uint64_t> values) {
  for (uint64_t v : values) {
    if (line_) {
      measure(v);
      continue;
    }
    sample_.push_back(v);
    if (sample_.size() == kLineSampleLen) {
      line_ = Line::train(sample_);
      // The sampled values are replayed so that row_ starts at 0 and the deviation range covers
      // them too.
      for (uint64_t s : sample_) measure(s);
      sample_ = {};
    }
  }
}

void LinearEstimator::finalize() {
  // Moves the line down or up so that the smallest residual becomes 0: if the lowest deviation is
  // kMidpoint - 5, the intercept drops by 5. Run it once, after the last collect, since a second
  // call would shift the line again.
  if (line_) line_->intercept = line_->intercept + min_deviation_ - kMidpoint;
}

std::optional<uint64_t> LinearEstimator::estimate(const ColumnValueStats& stats) const {
  // With fewer than kLineSampleLen values no line was fitted, so the codec does not apply and
  // serialize must not be called.
  if (!line_) return std::nullopt;
  const uint8_t width = bitpacker::bit_width(max_deviation_ - min_deviation_);
  return stats.num_bytes() + line_->num_bytes() + 1 + packed_len(stats.num_rows, width);
}

IoStatus LinearEstimator::serialize(const ColumnValueStats& stats, const ColumnValueSource<uint64_t>& values,
                                    ByteSink& out) const {
  KEL_ASSERT(line_.has_value());
  std::vector<uint8_t> buf;
  stats.serialize(buf);
  line_->serialize(buf);
  const uint8_t width = bitpacker::bit_width(max_deviation_ - min_deviation_);
  buf.push_back(width);
  // Width 0 means every value lies on the line, so no residuals are written and the source is not
  // read again.
  if (width > 0) {
    bitpacker::BitPacker packer;
    uint32_t row = 0;
    KEL_TRY_STATUS(for_each_piece(values, [&](std::span<const uint64_t> piece) {
      // The row counter lives outside the lambda because it must run on across pieces.
      for (uint64_t v : piece) packer.write(v - line_->eval(row++), width, buf);
      return pass_on_if_large(buf, out);
    }));
    packer.flush(buf);
  }
  return pass_on(buf, out);
}

}  // namespace morvane::columnar
