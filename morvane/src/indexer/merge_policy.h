// Merge policies decide which segments are merged together. The segment updater asks the policy
// whenever its segments change, passing only segments no merge holds; each candidate becomes one
// merge. The only policy is LogMergePolicy: segments sorted into levels of similar live size on a
// base-2 logarithmic scale, a level merged once it holds enough segments.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "morvane/src/index/segment_meta.h"

namespace morvane::indexer {

struct MergeCandidate {
  std::vector<index::SegmentId> ids;
};

// Immutable; shared and used from any thread.
class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  virtual std::string debug() const = 0;
  virtual std::vector<MergeCandidate> compute_merge_candidates(std::span<const index::SegmentMeta> segments) const = 0;
};

class LogMergePolicy final : public MergePolicy {
 public:
  // A level with at least this many segments is merged.
  std::uint64_t min_num_segments = 8;
  // Segments with more live documents take no part (compared through the low 32 bits).
  std::uint64_t max_docs_before_merge = 10'000'000;
  // Smaller segments count as this size when levels are formed.
  std::uint32_t min_layer_size = 10'000;
  // The width of a level in log2 of the live document count.
  double level_log_size = 0.75;
  // A level holding a segment whose deleted ratio exceeds this is merged whatever its size.
  float del_docs_ratio_before_merge = 1.0f;

  // "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, min_layer_size: 10000,
  // level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }"
  std::string debug() const override;
  std::vector<MergeCandidate> compute_merge_candidates(std::span<const index::SegmentMeta> segments) const override;
};

}  // namespace morvane::indexer
