#include "morvane-sstable/src/block_reader.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>

namespace morvane::sstable {

IoErrorPtr corruption_error() {
  return common::make_io_error(common::IoErrorKind::InvalidData, "SSTable corruption");
}

common::Result<bool, IoErrorPtr> BlockReader::read_block() {
  offset_ = 0;
  block_.clear();
  const size_t left = data_.len() - pos_;
  if (left == 0) return false;
  if (left < 4) return common::err(common::make_io_error(common::IoErrorKind::UnexpectedEof, "failed to read block_len"));
  uint32_t block_len;
  std::memcpy(&block_len, data_.data() + pos_, 4);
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
    // The recorded content size only sizes the first buffer (bounded); the buffer then grows with
    // the bytes actually produced, so a damaged size field cannot force a huge allocation.
    const unsigned long long recorded = ZSTD_getFrameContentSize(content, content_len);
    size_t initial = size_t{1} << 20;
    if (recorded != ZSTD_CONTENTSIZE_UNKNOWN && recorded != ZSTD_CONTENTSIZE_ERROR)
      initial = static_cast<size_t>(std::min<unsigned long long>(recorded, 8ull << 20));
    block_.resize(std::max<size_t>(initial, 1));
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    if (ctx == nullptr) return common::err(common::make_io_error(common::IoErrorKind::OutOfMemory, "zstd context"));
    ZSTD_inBuffer in{content, content_len, 0};
    size_t produced = 0;
    for (;;) {
      ZSTD_outBuffer out{block_.data() + produced, block_.size() - produced, 0};
      const size_t r = ZSTD_decompressStream(ctx, &out, &in);
      produced += out.pos;
      if (ZSTD_isError(r)) {
        ZSTD_freeDCtx(ctx);
        block_.clear();
        return common::err(common::make_io_error(common::IoErrorKind::Other, ZSTD_getErrorName(r)));
      }
      if (r == 0) break;  // frame complete
      if (in.pos == in.size && out.pos < out.size) {
        ZSTD_freeDCtx(ctx);
        block_.clear();
        return common::err(common::make_io_error(common::IoErrorKind::Other,
                                                 ZSTD_getErrorString(ZSTD_error_srcSize_wrong)));
      }
      if (produced == block_.size()) block_.resize(block_.size() * 2);
    }
    ZSTD_freeDCtx(ctx);
    block_.resize(produced);
  } else {
    block_.assign(content, content + content_len);
  }
  return true;
}

}  // namespace morvane::sstable
