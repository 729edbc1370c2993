/*
 * Encodes the blocks of a sorted-string table and the index that locates them. Key deltas gather
 * in DeltaWriter until flush_block joins them to the value section and writes one block through
 * BufferedSink, whose running byte count supplies the block's range. SSTableIndexBuilder keeps
 * those ranges with each block's last key, and write_v3 turns the keys into a transducer and the
 * ranges into bit-packed groups. Each group stores its distance from a line chosen by fit_line.
 * The sink must be flushed at the end, or buffered bytes never reach the inner sink.
 */
#include "morvane-sstable/src/block_writer.h"

#include <zstd.h>

#include <algorithm>

#include "morvane-bitpacker/bitpacker.h"
#include "morvane-common/byte_order.h"
#include "morvane-common/fatal.h"
#include "morvane-fst/fst.h"

namespace morvane::sstable {

using common::IoErrorPtr;

namespace {

IoErrorPtr zstd_error(size_t code) {
  return common::make_io_error(common::IoErrorKind::Other, ZSTD_getErrorName(code));
}

}  // namespace

size_t common_prefix_len(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

common::Status<IoErrorPtr> BufferedSink::write(std::span<const uint8_t> bytes) {
  // Counts bytes on entry, including those still in the buffer, so written() is a position in the
  // output and not the amount already passed on.
  written_ += bytes.size();
  if (buf_.size() + bytes.size() > 8192) {
    if (!buf_.empty()) {
      KEL_TRY_STATUS(inner_->write(buf_));
      buf_.clear();
    }
    // Large pieces bypass the buffer, but only after it has been emptied above, which keeps the
    // bytes in order.
    if (bytes.size() >= 8192) return inner_->write(bytes);
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return common::Unit{};
}

common::Status<IoErrorPtr> BufferedSink::flush() {
  if (!buf_.empty()) {
    KEL_TRY_STATUS(inner_->write(buf_));
    buf_.clear();
  }
  return inner_->flush();
}

// Short lengths share one byte, suffix length in the high half: keep 3 with a 2-byte suffix gives
// 0x23. Callers must not pass keep 1 with an empty suffix, as that gives 0x01, which DeltaReader
// takes as the long form. Strictly ascending keys never do, since a key that follows another
// cannot be its prefix.
void DeltaWriter::write_key_delta(size_t keep, std::span<const uint8_t> suffix) {
  if (keep <= 15 && suffix.size() <= 15) {
    keys_.push_back(static_cast<uint8_t>((suffix.size() << 4) | keep));
  } else {
    keys_.push_back(0x01);
    vint::append_u64(keep, keys_);
    vint::append_u64(suffix.size(), keys_);
  }
  keys_.insert(keys_.end(), suffix.begin(), suffix.end());
}

common::Result<ByteRange, IoErrorPtr> DeltaWriter::flush_block(std::vector<uint8_t>& values,
                                                               BufferedSink& out) {
  const uint64_t start = out.written();
  // At least one byte is needed: with none, the length field would be 1, which BlockReader takes
  // as the end of the sequence.
  const size_t u = values.size() + keys_.size();
  std::vector<uint8_t> header;
  bool stored = true;
  if (u > kCompressAbove) {
    // zstd needs one contiguous input. Values come first because DeltaReader loads them before it
    // decodes any key.
    scratch_ = values;
    scratch_.insert(scratch_.end(), keys_.begin(), keys_.end());
    std::vector<uint8_t> frame(ZSTD_compressBound(u));
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    if (ctx == nullptr) return common::err(common::make_io_error(common::IoErrorKind::OutOfMemory, "zstd context"));
    const size_t c = ZSTD_compressCCtx(ctx, frame.data(), frame.size(), scratch_.data(), u, kZstdLevel);
    ZSTD_freeCCtx(ctx);
    if (ZSTD_isError(c)) return common::err(zstd_error(c));
    if (c < u) {
      // The length also covers the compression byte: 3000 bytes packed into 1200 give a length of
      // 1201 and 1205 bytes in the table.
      common::append_le<uint32_t>(header, c + 1);
      header.push_back(1);
      KEL_TRY_STATUS(out.write(header));
      KEL_TRY_STATUS(out.write({frame.data(), c}));
      stored = false;
    }
  }
  if (stored) {
    common::append_le<uint32_t>(header, u + 1);
    header.push_back(0);
    KEL_TRY_STATUS(out.write(header));
    KEL_TRY_STATUS(out.write(values));
    KEL_TRY_STATUS(out.write(keys_));
  }
  keys_.clear();
  values.clear();
  scratch_.clear();
  return ByteRange{start, out.written()};
}

void SSTableIndexBuilder::add_block(std::span<const uint8_t> last_key, ByteRange range,
                                    uint64_t first_ordinal) {
  blocks_.push_back(BlockMeta{{last_key.begin(), last_key.end()}, BlockAddr{range, first_ordinal}});
}

void SSTableIndexBuilder::shorten_last_key(std::span<const uint8_t> next) {
  if (blocks_.empty()) return;
  std::vector<uint8_t>& last = blocks_.back().last_key;
  const size_t p = common_prefix_len(last, next);
  if (p == last.size()) return;
  // Byte p stays as it is, since it keeps the result below `next`; a later byte is raised so the
  // result is not below the old key. With abcde and abx, p is 2 and d becomes e, giving abce. 0xFF
  // is skipped because adding 1 would wrap to 0, and if no byte qualifies the key stays whole.
  for (size_t j = p + 1; j < last.size(); ++j) {
    if (last[j] != 0xFF) {
      last[j] += 1;
      last.resize(j + 1);
      return;
    }
  }
}

common::Status<IoErrorPtr> SSTableIndexBuilder::write_v3(BufferedSink& out) {
  uint64_t fst_len = 0;
  if (blocks_.size() >= 2) {
    const uint64_t before = out.written();
    auto builder = fst::raw::FstBuilder::create(out, 0);
    if (!builder.ok()) return common::err(builder.error().to_io_error());
    for (size_t i = 0; i < blocks_.size(); ++i) {
      auto r = builder->insert(blocks_[i].last_key, i);
      if (!r.ok()) return common::err(r.error().to_io_error());
    }
    auto r = builder->finish();
    if (!r.ok()) return common::err(r.error().to_io_error());
    // Measured after finish() and before the store is written, so it covers the transducer alone.
    fst_len = out.written() - before;
    BlockAddrStoreWriter store;
    for (const BlockMeta& b : blocks_) store.push(b.block_addr);
    // push() closes only full groups: 300 blocks leave 44 addresses that would otherwise be
    // missing from the output.
    store.flush_group();
    KEL_TRY_STATUS(out.write(store.serialize()));
  }
  std::vector<uint8_t> tail;
  common::append_le<uint64_t>(tail, fst_len);
  return out.write(tail);
}

// Takes the points with the lowest and highest v / j and uses their pooled, rounded ratio as the
// slope. Every j must be at least 1. Points (1, 100) and (2, 220) give (320 + 1) / 3 = 107,
// residuals -7 and 6, and so 3 + 1 = 4 bits. No points give slope 0 and 1 bit.
LineFit fit_line(std::span<const std::pair<uint64_t, uint64_t>> points) {
  std::pair<uint64_t, uint64_t> low{1, 0}, high{1, 0};
  if (!points.empty()) {
    uint32_t low_ratio = 0, high_ratio = 0;
    bool first = true;
    for (const auto& [j, v] : points) {
      const uint32_t ratio = static_cast<uint32_t>(v / j);
      if (first || ratio <= low_ratio) {
        low_ratio = ratio;
        low = {j, v};
      }
      if (first || ratio >= high_ratio) {
        high_ratio = ratio;
        high = {j, v};
      }
      first = false;
    }
  }
  const uint64_t jsum = low.first + high.first;
  const uint32_t slope = static_cast<uint32_t>((low.second + high.second + jsum / 2) / jsum);
  uint64_t deviation = 0;
  for (const auto& [j, v] : points) {
    // The unsigned difference wraps when the point lies below the line, and the cast turns it into
    // a negative number.
    const int64_t d = static_cast<int64_t>(v - uint64_t{slope} * j);
    const uint64_t abs = d < 0 ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    deviation = std::max(deviation, abs);
  }
  const uint32_t significant = deviation == 0 ? 0 : 64 - static_cast<uint32_t>(__builtin_clzll(deviation));
  // One bit more than the deviation needs, for the bias; readers extract at most 56 bits.
  if (significant + 1 > 56) common::fatal("block addresses too far from their fitted line");
  return LineFit{slope, static_cast<uint8_t>(significant + 1)};
}

void BlockAddrStoreWriter::push(const BlockAddr& addr) {
  group_.push_back(addr);
  if (group_.size() == kBlockAddrGroup) flush_group();
}

void BlockAddrStoreWriter::flush_group() {
  if (group_.empty()) return;
  const size_t n = group_.size();
  const BlockAddr& ref = group_[0];
  const uint64_t ref_start = ref.byte_range.start;
  const uint64_t ref_ordinal = ref.first_ordinal;
  std::vector<std::pair<uint64_t, uint64_t>> ys, zs;
  for (size_t j = 1; j < n; ++j) {
    ys.push_back({j, group_[j].byte_range.start - ref_start});
    zs.push_back({j, group_[j].first_ordinal - ref_ordinal});
  }
  // Only the group's last end is stored; other blocks contribute just their start, so each must
  // end where the next begins.
  ys.push_back({n, group_[n - 1].byte_range.end - ref_start});
  const LineFit bytes_fit = fit_line(ys);
  const LineFit ords_fit = fit_line(zs);
  // Records where this group's bits will begin, so it must run before anything is packed.
  common::append_le<uint64_t>(metas_, bits_.size());
  common::append_le<uint64_t>(metas_, ref_start);
  common::append_le<uint64_t>(metas_, ref_ordinal);
  common::append_le<uint32_t>(metas_, bytes_fit.slope);
  common::append_le<uint32_t>(metas_, ords_fit.slope);
  // The widths go in the opposite order to the slopes: ordinals first, then bytes.
  metas_.push_back(ords_fit.bits);
  metas_.push_back(bytes_fit.bits);
  common::append_le<uint16_t>(metas_, n - 1);
  const auto biased = [](uint64_t v, uint32_t slope, uint64_t j, uint8_t bits) {
    // Adding half the range makes signed residuals non-negative: with 4 bits, -7 is stored as 1
    // and 6 as 14.
    const uint64_t value = v - uint64_t{slope} * j + (uint64_t{1} << (bits - 1));
    return bits == 64 ? value : value & ((uint64_t{1} << bits) - 1);
  };
  bitpacker::BitPacker packer;
  for (size_t j = 1; j < n; ++j) {
    // Start and ordinal alternate at fixed widths, so with 4 and 3 bits pair j begins at bit 7 *
    // (j - 1) of the group.
    packer.write(biased(ys[j - 1].second, bytes_fit.slope, j, bytes_fit.bits), bytes_fit.bits, bits_);
    packer.write(biased(zs[j - 1].second, ords_fit.slope, j, ords_fit.bits), ords_fit.bits, bits_);
  }
  packer.write(biased(ys[n - 1].second, bytes_fit.slope, n, bytes_fit.bits), bytes_fit.bits, bits_);
  packer.flush(bits_);
  group_.clear();
}

// Addresses still waiting in group_ are left out, so flush_group() must come first. The leading
// size is in bytes: three groups give 108, and the packed bits start at offset 116.
std::vector<uint8_t> BlockAddrStoreWriter::serialize() {
  std::vector<uint8_t> out;
  common::append_le<uint64_t>(out, metas_.size());
  out.insert(out.end(), metas_.begin(), metas_.end());
  out.insert(out.end(), bits_.begin(), bits_.end());
  return out;
}

}  // namespace morvane::sstable
