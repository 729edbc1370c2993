/*
 * Splits a column into blocks, fits a line to each and bit-packs the distances from it in a width
 * chosen per block. The estimator is fed through collect, closed with finalize and then asked for
 * an estimate; serialize does not use that state but reads the values again and trains new lines.
 * It trains on values reduced by minimum and gcd, whereas collect measures them as given, and
 * estimate allows for the gcd through gcd_saving. The lines and widths follow the packed data,
 * with their length last, so open starts from the end.
 */
#include "morvane-columnar/src/column_values/blockwise_linear.h"

#include <cmath>

#include "morvane-columnar/src/column_values/bitpacked.h"
#include "morvane-columnar/src/column_values/linear.h"
#include "morvane-common/byte_order.h"
#include "morvane-common/byte_reader.h"
#include "morvane-common/vint.h"

namespace morvane::columnar {

namespace {

// Largest residual of `ys` from `line`.
uint64_t max_residual(std::span<const uint64_t> ys, const Line& line) {
  uint64_t m = 0;
  for (size_t i = 0; i < ys.size(); ++i) {
    // The subtraction is unsigned: a value below the line would wrap to a huge residual and force
    // a very wide block.
    const uint64_t r = ys[i] - line.eval(static_cast<uint32_t>(i));
    if (r > m) m = r;
  }
  return m;
}

}  // namespace

// Built with -ffp-contract=off (see CMakeLists.txt): the product and the scaling must round
// separately, as the estimate is defined.
uint64_t gcd_saving(uint32_t num_rows, uint64_t gcd) {
  // Dividing by the gcd saves about log2(gcd) bits per row, rounded down to whole bits. 1,000 rows
  // with gcd 10 save 3 bits each, 3,000 * 0.125 = 375 bytes.
  const float log2_floor = std::floor(std::log2(static_cast<float>(gcd)));
  const float product = static_cast<float>(num_rows) * log2_floor;
  const float saved = product * 0.125f;
  // Written as a negated test so that a NaN also gives 0 instead of reaching the integer cast.
  if (!(saved > 0.0f)) return 0;
  if (saved >= 18446744073709551616.0f) return ~uint64_t{0};
  return static_cast<uint64_t>(saved);
}

common::Result<BlockwiseLinearReader, IoErrorPtr> BlockwiseLinearReader::open(common::OwnedBytes bytes) {
  std::span<const uint8_t> rest = bytes.as_span();
  const ColumnValueStats stats = KEL_TRY(ColumnValueStats::deserialize(rest));
  if (rest.size() < 4) return common::err(unexpected_eof("failed to fill whole buffer"));
  const uint32_t meta_len = common::load_le<uint32_t>(rest.data() + rest.size() - 4);
  if (meta_len > rest.size() - 4) return common::err(invalid_data("blockwise linear metadata longer than the column"));
  const size_t packed_size = rest.size() - 4 - meta_len;
  const size_t packed_start = bytes.len() - rest.size();
  std::span<const uint8_t> meta = rest.subspan(packed_size, meta_len);

  const uint32_t n = num_blocks(stats.num_rows);
  // Each block entry takes at least three bytes: never reserve more than the metadata can hold.
  if (uint64_t{n} * 3 > meta.size()) return common::err(invalid_data("blockwise linear metadata shorter than its blocks"));
  auto blocks = std::make_shared<std::vector<LinearBlock>>();
  blocks->reserve(n);
  uint64_t offset = 0;
  for (uint32_t b = 0; b < n; ++b) {
    const Line line = KEL_TRY(Line::deserialize(meta));
    if (meta.empty()) return common::err(unexpected_eof("failed to fill whole buffer"));
    const uint8_t width = meta[0];
    meta = meta.subspan(1);
    if (!valid_width(width)) return common::err(invalid_data("blockwise linear block with an invalid bit width"));
    // Only the last block may be short, and its packed length is checked with its own row count.
    const uint32_t rows = b + 1 < n ? kBlockLen : stats.num_rows - b * kBlockLen;
    if (offset + packed_len(rows, width) > packed_size)
      return common::err(invalid_data("blockwise linear block beyond its packed data"));
    blocks->push_back(LinearBlock{line, bitpacker::BitUnpacker(width), offset});
    // Offsets are not stored: a block advances by 64 * width bytes, the packed size of 512 codes,
    // so each start follows from the widths before it.
    offset += uint64_t{64} * width;
  }
  return BlockwiseLinearReader(bytes.slice(packed_start, packed_start + packed_size), stats, std::move(blocks));
}

void BlockwiseLinearEstimator::measure_block() {
  const Line line = Line::train(block_);
  const uint8_t width = bitpacker::bit_width(max_residual(block_, line));
  value_bytes_ += packed_len(block_.size(), width);
  // The extra byte is the block's width, which is written after its line.
  meta_bytes_ += line.num_bytes() + 1;
  block_.clear();
}

void BlockwiseLinearEstimator::collect(std::span<const uint64_t> values) {
  for (uint64_t v : values) {
    block_.push_back(v);
    if (block_.size() == kBlockLen) measure_block();
  }
}

// Measures the partly filled last block; without this call the estimate would leave out its bytes.
// A second call finds the block empty and adds nothing.
void BlockwiseLinearEstimator::finalize() {
  if (!block_.empty()) measure_block();
}

std::optional<uint64_t> BlockwiseLinearEstimator::estimate(const ColumnValueStats& stats) const {
  // The 4 is the metadata length field that closes the column.
  const uint64_t base = stats.num_bytes() + meta_bytes_ + value_bytes_ + 4;
  if (stats.gcd < 2) return base;
  const uint64_t saved = gcd_saving(stats.num_rows, stats.gcd);
  // The saving is a rough figure for the whole column and may exceed the measured size, so the
  // result stops at 0 instead of wrapping.
  return saved > base ? 0 : base - saved;
}

IoStatus BlockwiseLinearEstimator::serialize(const ColumnValueStats& stats, const ColumnValueSource<uint64_t>& values,
                                             ByteSink& out) const {
  std::vector<uint8_t> buf;
  std::vector<uint8_t> meta;
  stats.serialize(buf);
  const ExactDivider div(stats.gcd);
  bitpacker::BitPacker packer;
  std::vector<uint64_t> block;
  block.reserve(kBlockLen);
  auto write_block = [&] {
    const Line line = Line::train(block);
    uint64_t largest = 0;
    for (size_t i = 0; i < block.size(); ++i) {
      // Residuals replace the values in place, so the line must be trained before this loop.
      block[i] -= line.eval(static_cast<uint32_t>(i));
      if (block[i] > largest) largest = block[i];
    }
    const uint8_t width = bitpacker::bit_width(largest);
    if (width > 0)
      for (uint64_t r : block) packer.write(r, width, buf);
    line.serialize(meta);
    meta.push_back(width);
    block.clear();
  };
  KEL_TRY_STATUS(for_each_piece(values, [&](std::span<const uint64_t> piece) {
    for (uint64_t v : piece) {
      block.push_back(div.divide(v - stats.min_value));
      if (block.size() == kBlockLen) write_block();
    }
    return pass_on_if_large(buf, out);
  }));
  if (!block.empty()) write_block();
  // The packer is flushed once, after the last block and before the metadata, so that the leftover
  // bits land at the end of the packed data.
  packer.flush(buf);
  const uint32_t meta_len = static_cast<uint32_t>(meta.size());
  buf.insert(buf.end(), meta.begin(), meta.end());
  common::append_le<uint32_t>(buf, meta_len);
  return pass_on(buf, out);
}

}  // namespace morvane::columnar
