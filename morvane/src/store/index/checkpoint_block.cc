/*
 * Encodes a run of adjoining checkpoints as one starting point plus lengths, and rebuilds the
 * ranges by adding those lengths up. Because starts after the first are not stored, the round trip
 * holds only for checkpoints that follow one another. Decoding takes its input from a cursor that
 * it advances, so several blocks can lie back to back and be read in turn.
 */
#include "morvane/src/store/index/checkpoint_block.h"

#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"
#include "morvane-common/vint.h"

namespace morvane::store {

using common::IoErrorKind;
using common::make_io_error;
namespace vint = common::vint;

void CheckpointBlock::serialize(std::vector<uint8_t>& out) const {
  vint::append_u64(checkpoints.size(), out);
  if (checkpoints.empty()) return;
  vint::append_u64(checkpoints.front().doc_start, out);
  vint::append_u64(checkpoints.front().byte_start, out);
  for (const Checkpoint& c : checkpoints) {
    vint::append_u64(c.doc_end - c.doc_start, out);
    vint::append_u64(c.byte_end - c.byte_start, out);
  }
}

common::Status<common::IoErrorPtr> CheckpointBlock::deserialize(std::span<const uint8_t>& cursor) {
  if (cursor.empty()) return common::err(make_io_error(IoErrorKind::UnexpectedEof, ""));
  // Decoding moves a copy, and the caller's cursor advances only at the end, so a failed call
  // leaves it at the start of the block.
  std::span<const uint8_t> in = cursor;
  checkpoints.clear();
  const uint32_t n = KEL_TRY(vint::read_u32(in));
  if (n > kCheckpointsPerBlock) {
    return common::err(make_io_error(IoErrorKind::InvalidData,
                                     common::format("checkpoint block holds {} checkpoints", n)));
  }
  if (n > 0) {
    // Held in 64 bits so that doc + count cannot wrap before it is compared with UINT32_MAX.
    uint64_t doc = KEL_TRY(vint::read_u32(in));
    uint64_t offset = KEL_TRY(vint::read_u64_checked(in));
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t count = KEL_TRY(vint::read_u32(in));
      const uint32_t len = KEL_TRY(vint::read_u32(in));
      // Document ids are u32 and file offsets u64: a sum beyond either is damage, not data.
      if (doc + count > UINT32_MAX || offset + len < offset) {
        checkpoints.clear();
        return common::err(make_io_error(IoErrorKind::InvalidData, "checkpoint range overflows"));
      }
      checkpoints.push_back(Checkpoint{offset, offset + len, static_cast<uint32_t>(doc),
                                       static_cast<uint32_t>(doc + count)});
      doc += count;
      offset += len;
    }
  }
  cursor = in;
  return common::Unit{};
}

}  // namespace morvane::store
