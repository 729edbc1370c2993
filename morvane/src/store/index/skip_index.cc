/*
 * Splits a serialized skip index into its layers and descends them to the data block of a
 * document. Opening checks only the layer table; checkpoint blocks are decoded when a cursor
 * reaches them, so damage inside a layer shows up during a walk or a seek. A seek starts at the
 * topmost layer, and the byte start found there is the position in the next layer where the search
 * goes on.
 */
#include "morvane/src/store/index/skip_index.h"

#include "morvane-common/vint.h"

namespace morvane::store {

using common::IoErrorKind;
using common::IoErrorPtr;
using common::make_io_error;
using common::OwnedBytes;

common::Result<std::optional<Checkpoint>, IoErrorPtr> LayerCursor::next() {
  // A loop, since a block with zero checkpoints decodes without error and has to be stepped over.
  // It ends because a decoded block takes at least the byte of its count.
  while (next_in_block_ == block_.size()) {
    if (pos_ == bytes_.len()) return std::optional<Checkpoint>{};
    std::span<const uint8_t> cursor = bytes_.as_span().subspan(pos_);
    const size_t before = cursor.size();
    KEL_TRY_STATUS(block_.deserialize(cursor));
    pos_ += before - cursor.size();
    next_in_block_ = 0;
  }
  return std::optional<Checkpoint>{block_.checkpoints[next_in_block_++]};
}

common::Result<SkipIndex, IoErrorPtr> SkipIndex::open(OwnedBytes bytes) {
  std::span<const uint8_t> in = bytes.as_span();
  const uint64_t num_layers = KEL_TRY(common::vint::read_u64_checked(in));
  // Each layer end takes at least one byte: a count beyond the bytes is damage.
  if (num_layers > in.size()) {
    return common::err(make_io_error(IoErrorKind::InvalidData, "skip index: too many layers"));
  }
  std::vector<uint64_t> ends;
  ends.reserve(num_layers);
  for (uint64_t i = 0; i < num_layers; ++i) ends.push_back(KEL_TRY(common::vint::read_u64_checked(in)));
  const size_t body_start = bytes.len() - in.size();
  const OwnedBytes body = bytes.slice(body_start, bytes.len());
  SkipIndex index;
  uint64_t start = 0;
  // Ends are cumulative: 5 and 30 give layers 0..5 and 5..30 of the body.
  for (uint64_t end : ends) {
    if (end < start || end > body.len()) {
      return common::err(make_io_error(IoErrorKind::InvalidData,
                                       "skip index: layer ends out of order or out of range"));
    }
    index.layers_.push_back(body.slice(start, end));
    start = end;
  }
  return index;
}

std::optional<Checkpoint> SkipIndex::seek(uint32_t doc) const {
  if (layers_.empty()) return Checkpoint{0, 0, 0, 1};
  uint64_t offset = 0;
  std::optional<Checkpoint> found;
  for (const OwnedBytes& layer : layers_) {
    if (offset > layer.len()) return std::nullopt;
    LayerCursor cursor(layer.slice(offset, layer.len()));
    found.reset();
    for (;;) {
      auto next = cursor.next();
      if (!next.ok() || !next.value()) return std::nullopt;
      // Ranges ascend, so the first end above doc is the match: with docs 0..3 and 3..4, document
      // 3 passes the first, whose end is exclusive.
      if (next.value()->doc_end > doc) {
        found = *next.value();
        break;
      }
    }
    offset = found->byte_start;
  }
  return found;
}

LayerCursor SkipIndex::layer0() const {
  return LayerCursor(layers_.empty() ? OwnedBytes() : layers_.back());
}

}  // namespace morvane::store
