/*
 * Cuts segments into levels of similar live size and proposes one merge for each level that is
 * long enough or holds a heavily deleted segment. Oversized segments are filtered out first, the
 * rest are sorted by max_doc, largest first, and a single pass splits that order into levels. No
 * state is kept between calls.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "morvane/src/indexer/merge_policy.h"

namespace morvane::indexer {

using index::SegmentMeta;

std::string LogMergePolicy::debug() const {
  std::string out = common::format("LogMergePolicy {{ min_num_segments: {}, max_docs_before_merge: {}, min_layer_size: {}, level_log_size: ",
                                   min_num_segments, max_docs_before_merge, min_layer_size);
  common::json::append_f64(out, level_log_size);
  out += ", del_docs_ratio_before_merge: ";
  common::json::append_f32(out, del_docs_ratio_before_merge);
  out += " }";
  return out;
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(std::span<const SegmentMeta> segments) const {
  const auto max_docs = static_cast<std::uint32_t>(max_docs_before_merge);
  std::vector<const SegmentMeta*> kept;
  for (const SegmentMeta& meta : segments)
    if (meta.num_docs() <= max_docs) kept.push_back(&meta);
  if (kept.empty()) return {};
  std::stable_sort(kept.begin(), kept.end(),
                   [](const SegmentMeta* a, const SegmentMeta* b) { return a->max_doc() > b->max_doc(); });

  // Consecutive segments with the same level key form a level; the key only ever goes down.
  std::vector<std::vector<const SegmentMeta*>> levels;
  double current = std::numeric_limits<double>::max();
  for (const SegmentMeta* meta : kept) {
    const std::uint32_t size = std::max(meta->num_docs(), min_layer_size);
    const double log_size = std::log2(static_cast<double>(size));
    // The threshold hangs on the level's first segment and does not slide with later ones. With
    // the defaults, a first segment of 100,000 live documents (log2 about 16.61) takes in sizes
    // down to about 59,460 (15.86), while one of 50,000 (15.61) opens a new level.
    if (levels.empty() || log_size < current - level_log_size) {
      current = log_size;
      levels.emplace_back();
    }
    levels.back().push_back(meta);
  }

  std::vector<MergeCandidate> candidates;
  for (const auto& level : levels) {
    bool qualifies = level.size() >= min_num_segments;
    if (!qualifies) {
      for (const SegmentMeta* meta : level) {
        const float ratio = meta->max_doc() == 0 ? 0.0f
                                                 : static_cast<float>(meta->num_deleted_docs()) /
                                                       static_cast<float>(meta->max_doc());
        // The comparison is strict: at the default 1.0 even a fully deleted segment does not
        // qualify its level. At 0.3, 40 deleted of 100 would, even in a level of one.
        if (ratio > del_docs_ratio_before_merge) qualifies = true;
      }
    }
    if (!qualifies) continue;
    MergeCandidate c;
    for (const SegmentMeta* meta : level) c.ids.push_back(meta->id());
    candidates.push_back(std::move(c));
  }
  return candidates;
}

}  // namespace morvane::indexer
