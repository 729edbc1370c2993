/*
 * Decodes runs of position deltas from bit-packed blocks followed by a vint tail. open validates
 * the widths and sizes and decodes the tail up front; read then copies from the tail or from the
 * one block that load keeps decoded. Blocks vary in size, so load finds them by summing widths
 * from a remembered block, which makes forward reads cheap and backward ones restart.
 */
#include "morvane/src/postings/position_reader.h"

#include <algorithm>

#include "morvane-common/byte_reader.h"
#include "morvane-common/fmt.h"
#include "morvane-common/vint.h"

namespace morvane::postings {

using common::IoErrorKind;
using common::make_io_error;

common::Result<PositionReader, common::IoErrorPtr> PositionReader::open(common::OwnedBytes bytes) {
  common::ByteReader reader(std::move(bytes));
  const uint64_t num_blocks = KEL_TRY(reader.read_vint_u64());
  // Every block has a one-byte width, so a count above the remaining bytes cannot be true.
  // Checking first bounds the allocation below.
  if (num_blocks > reader.remaining()) {
    return common::err(make_io_error(IoErrorKind::InvalidData, "corrupted positions: block count"));
  }
  PositionReader r;
  const auto widths = KEL_TRY(reader.read_span(num_blocks));
  r.widths_.assign(widths.begin(), widths.end());
  uint64_t packed = 0;
  for (uint8_t w : r.widths_) {
    if (w > 32) return common::err(make_io_error(IoErrorKind::InvalidData, "corrupted positions: width"));
    // 128 values of w bits take 128 * w / 8 = 16 * w bytes.
    packed += 16 * uint64_t{w};
  }
  if (packed > reader.remaining()) {
    return common::err(make_io_error(IoErrorKind::InvalidData, "corrupted positions: blocks"));
  }
  r.data_ = KEL_TRY(reader.read_bytes(packed));
  std::span<const uint8_t> tail = KEL_TRY(reader.read_span(reader.remaining()));
  while (!tail.empty()) {
    if (r.tail_.size() == kBlockLen) {
      return common::err(make_io_error(IoErrorKind::InvalidData, "corrupted positions: tail"));
    }
    r.tail_.push_back(KEL_TRY(common::vint::read_u32(tail)));
  }
  return r;
}

void PositionReader::load(uint64_t block) {
  if (block == block_idx_) return;
  if (block < cursor_block_) {  // earlier positions: restart from the first block
    cursor_block_ = 0;
    cursor_offset_ = 0;
  }
  // With widths 3, 5 and 2, block 2 starts at 48 + 80 = 128.
  for (; cursor_block_ < block; ++cursor_block_) cursor_offset_ += 16 * uint64_t{widths_[cursor_block_]};
  packer_.decompress(data_.as_span().subspan(cursor_offset_), block_, widths_[block]);
  block_idx_ = block;
}

common::Status<common::IoErrorPtr> PositionReader::read(uint64_t index, std::span<uint32_t> out) {
  // The first test keeps the subtraction from wrapping, and no sum of index and size is needed
  // that could overflow.
  if (index > num_deltas() || out.size() > num_deltas() - index) {
    return common::err(make_io_error(
        IoErrorKind::InvalidData,
        common::format("corrupted positions: delta {} of {} asked", index + out.size(), num_deltas())));
  }
  // Two blocks give full = 256. Reading 10 deltas from index 250 takes 6 from block 1 at k = 122,
  // then 4 from the start of the tail.
  const uint64_t full = widths_.size() * uint64_t{kBlockLen};
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t i = index + done;
    if (i >= full) {
      const size_t k = static_cast<size_t>(i - full);
      const size_t n = std::min(out.size() - done, tail_.size() - k);
      std::copy_n(tail_.begin() + k, n, out.begin() + done);
      done += n;
      continue;
    }
    load(i / kBlockLen);
    const size_t k = static_cast<size_t>(i % kBlockLen);
    const size_t n = std::min<size_t>(out.size() - done, kBlockLen - k);
    std::copy_n(block_.begin() + k, n, out.begin() + done);
    done += n;
  }
  return common::Unit{};
}

}  // namespace morvane::postings
