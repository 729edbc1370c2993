#include "morvane/src/collector/top_docs.h"

#include <limits>

#include "morvane-common/fatal.h"

namespace morvane::collector {

size_t page_size(size_t limit, size_t offset) {
  return offset > std::numeric_limits<size_t>::max() - limit ? std::numeric_limits<size_t>::max() : limit + offset;
}

TopDocs::TopDocs(size_t limit) : limit_(limit) {
  if (limit == 0) common::fatal("Limit must be strictly greater than 0.");
}

TopDocs TopDocs::with_offset(size_t offset) const {
  TopDocs t = *this;
  t.offset_ = offset;
  return t;
}

Result<TopDocs::SegmentFruit, EngineError> TopDocs::collect_segment(const query::Weight& weight, uint32_t segment_ord,
                                                                    const core::SegmentReader& reader) const {
  // A segment cannot give more hits than it has documents.
  postings::BasicTopNComputer<float, uint32_t> top(
      std::min<size_t>(page_size(limit_, offset_), reader.max_doc()));
  if (const core::AliveBitSet* alive = reader.alive_bitset()) {
    top.set_threshold(query::kLowestScore);
    float threshold = query::kLowestScore;
    KEL_TRY_STATUS(weight.for_each_pruning(query::kLowestScore, reader, [&](query::DocId doc, float score) {
      if (!alive->contains(doc)) return threshold;
      top.push(score, doc);
      threshold = top.threshold().value_or(query::kLowestScore);
      return threshold;
    }));
  } else {
    KEL_TRY_STATUS(weight.for_each_pruning(query::kLowestScore, reader, [&](query::DocId doc, float score) {
      top.push(score, doc);
      return top.threshold().value_or(query::kLowestScore);
    }));
  }
  SegmentFruit fruit;
  for (const auto& e : std::move(top).into_sorted_vec()) fruit.emplace_back(e.key, DocAddress{segment_ord, e.doc});
  return fruit;
}

TopDocs::Fruit TopDocs::merge_segment_results(std::vector<SegmentFruit> results) const {
  return merge_top_lists<float>(std::move(results), limit_, offset_);
}

Result<CountCollector::SegmentFruit, EngineError> CountCollector::collect_segment(
    const query::Weight& weight, uint32_t, const core::SegmentReader& reader) const {
  size_t count = 0;
  if (const core::AliveBitSet* alive = reader.alive_bitset()) {
    KEL_TRY_STATUS(weight.for_each_no_score(reader, [&](std::span<const query::DocId> docs) {
      for (query::DocId d : docs) count += alive->contains(d) ? 1 : 0;
    }));
  } else {
    KEL_TRY_STATUS(weight.for_each_no_score(reader, [&](std::span<const query::DocId> docs) { count += docs.size(); }));
  }
  return count;
}

CountCollector::Fruit CountCollector::merge_segment_results(std::vector<SegmentFruit> results) const {
  size_t total = 0;
  for (size_t c : results) total += c;
  return total;
}

}  // namespace morvane::collector
