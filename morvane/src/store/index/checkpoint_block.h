// CheckpointBlock: up to 8 checkpoints that follow one another, as one unit of a skip layer.
//
// Encoding (every integer a common vint):
//   n (0..8) | if n > 0: first doc start, first byte start | n × (doc count, byte length)
// Example: checkpoints {bytes 0..100, docs 0..3} and {bytes 100..150, docs 3..4} encode as
//   82 | 80 80 | 83 E4 | 81 B2
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "morvane-common/io_error.h"
#include "morvane-common/result.h"
#include "morvane/src/store/index/checkpoint.h"

namespace morvane::store {

inline constexpr size_t kCheckpointsPerBlock = 8;

struct CheckpointBlock {
  std::vector<Checkpoint> checkpoints;

  bool empty() const { return checkpoints.empty(); }
  size_t size() const { return checkpoints.size(); }
  void clear() { checkpoints.clear(); }
  void push(const Checkpoint& c) { checkpoints.push_back(c); }

  void serialize(std::vector<uint8_t>& out) const;
  // Fills the block from `cursor` and advances it. An empty cursor is an UnexpectedEof error; a
  // count above 8, a truncated number or ranges that overflow are InvalidData errors.
  common::Status<common::IoErrorPtr> deserialize(std::span<const uint8_t>& cursor);
};

}  // namespace morvane::store
