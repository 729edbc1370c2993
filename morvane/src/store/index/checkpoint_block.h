// CheckpointBlock: up to 8 checkpoints that follow one another, as one unit of a skip layer.
//
// Encoding (every integer a common vint):
//   n (0..8) | if n > 0: first doc start, first byte start | n × (doc count, byte length)
// Example: checkpoints {bytes 0..100, docs 0..3} and {bytes 100..150, docs 3..4} encode as
//   82 | 80 80 | 83 E4 | 81 B2
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "morvane-common/fatal.h"
#include "morvane-common/io_error.h"
#include "morvane-common/result.h"
#include "morvane/src/store/index/checkpoint.h"

namespace morvane::store {

inline constexpr size_t kCheckpointsPerBlock = 8;

// At most 8 checkpoints kept inline: lookups decode blocks without allocating.
class CheckpointList {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void clear() { n_ = 0; }
  void push_back(const Checkpoint& c) {
    KEL_ASSERT(n_ < kCheckpointsPerBlock);
    items_[n_++] = c;
  }
  const Checkpoint& operator[](size_t i) const { return items_[i]; }
  const Checkpoint& front() const { return items_[0]; }
  const Checkpoint& back() const { return items_[n_ - 1]; }
  const Checkpoint* begin() const { return items_.data(); }
  const Checkpoint* end() const { return items_.data() + n_; }
  bool operator==(const CheckpointList& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

 private:
  std::array<Checkpoint, kCheckpointsPerBlock> items_{};
  size_t n_ = 0;
};

struct CheckpointBlock {
  CheckpointList checkpoints;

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
