// PositionReader: reads a term's stream of position deltas (see postings_serializer.h for the
// layout). The widths, the blocks and the tail are checked when the reader is opened.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "morvane-bitpacker/bitpacker.h"
#include "morvane-common/io_error.h"
#include "morvane-common/owned_bytes.h"
#include "morvane-common/result.h"
#include "morvane/src/postings/skip.h"

namespace morvane::postings {

class PositionReader {
 public:
  static common::Result<PositionReader, common::IoErrorPtr> open(common::OwnedBytes bytes);

  // Fills `out` with the deltas number index, index + 1, ... of the term's stream. Asking past the
  // stream's end (postings and positions that disagree) is an InvalidData error.
  common::Status<common::IoErrorPtr> read(uint64_t index, std::span<uint32_t> out);

  uint64_t num_deltas() const { return uint64_t{widths_.size()} * kBlockLen + tail_.size(); }

 private:
  void load(uint64_t block);

  bitpacker::BlockPacker packer_;
  std::vector<uint8_t> widths_;
  common::OwnedBytes data_;    // the packed blocks
  std::vector<uint32_t> tail_;  // the vint deltas after the blocks
  // The decoded block and where it starts in data_.
  std::array<uint32_t, kBlockLen> block_{};
  uint64_t block_idx_ = UINT64_MAX;
  uint64_t cursor_block_ = 0;   // a block whose byte offset is known
  uint64_t cursor_offset_ = 0;  // its byte offset in data_
};

}  // namespace morvane::postings
