#include "morvane-sstable/src/block_reader.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "morvane-common/byte_order.h"

namespace morvane::sstable {

using common::IoErrorPtr;

IoErrorPtr corruption_error() {
  return common::make_io_error(common::IoErrorKind::InvalidData, "SSTable corruption");
}

common::Result<bool, IoErrorPtr> BlockReader::read_block() {
  offset_ = 0;
  block_.clear();
  const size_t left = data_.len() - pos_;
  if (left == 0) return false;
  if (left < 4) return common::err(common::make_io_error(common::IoErrorKind::UnexpectedEof, "failed to read block_len"));
  const uint32_t block_len = common::load_le<uint32_t>(data_.data() + pos_);
  pos_ += 4;
  if (block_len < 2) return false;  // the end mark (1 also ends the sequence)
  if (block_len > data_.len() - pos_) {
    return common::err(common::make_io_error(common::IoErrorKind::UnexpectedEof, "failed to read block content"));
  }
  const uint8_t compression = data_.data()[pos_];
  const uint8_t* content = data_.data() + pos_ + 1;
  const size_t content_len = block_len - 1;
  pos_ += block_len;
  if (compression == 1) {
    // The output may hold at most the frame's recorded content size (1 MiB when the frame does not
    // record it); more is "Destination buffer is too small". The buffer starts small and grows with
    // the bytes actually produced, so a damaged size field cannot force a huge allocation, and a
    // frame that inflates beyond its limit stops as soon as it passes it.
    const unsigned long long recorded = ZSTD_getFrameContentSize(content, content_len);
    size_t limit = size_t{1} << 20;
    if (recorded != ZSTD_CONTENTSIZE_UNKNOWN && recorded != ZSTD_CONTENTSIZE_ERROR)
      limit = static_cast<size_t>(std::min<unsigned long long>(recorded, SIZE_MAX - 1));
    // One byte of room past the limit shows whether the frame goes beyond it.
    const size_t cap = limit + 1;
    block_.resize(std::min<size_t>(cap, 8u << 20));
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    if (ctx == nullptr) return common::err(common::make_io_error(common::IoErrorKind::OutOfMemory, "zstd context"));
    const auto fail = [&](const char* name) {
      ZSTD_freeDCtx(ctx);
      block_.clear();
      return common::err(common::make_io_error(common::IoErrorKind::Other, name));
    };
    ZSTD_inBuffer in{content, content_len, 0};
    size_t produced = 0;
    for (;;) {
      ZSTD_outBuffer out{block_.data() + produced, block_.size() - produced, 0};
      const size_t r = ZSTD_decompressStream(ctx, &out, &in);
      produced += out.pos;
      if (ZSTD_isError(r)) return fail(ZSTD_getErrorName(r));
      if (produced > limit) return fail(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
      if (r == 0) break;  // frame complete
      if (in.pos == in.size && out.pos < out.size) return fail(ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
      if (produced == block_.size()) block_.resize(std::min(cap, block_.size() * 2));
    }
    ZSTD_freeDCtx(ctx);
    block_.resize(produced);
  } else {
    block_.assign(content, content + content_len);
  }
  return true;
}

}  // namespace morvane::sstable
