// Collectors: what a search returns. The search compiles the query once, collects each segment by
// itself and merges the segment results in segment order.
//
//   TopDocs          the best-scoring documents, one page (limit entries after skipping offset)
//   CountCollector   the number of live matching documents
//
// Ranking (every selection and sort): the greater score first; equal scores, and NaN scores
// (ranked below every number), by ascending DocAddress. A page's size (limit + offset, saturating)
// is capped before any buffer is sized from it: per segment by the segment's document count, in
// the merge by the number of segment entries, which never changes the result.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "morvane/src/core/doc_address.h"
#include "morvane/src/core/segment_reader.h"
#include "morvane/src/query/weight.h"

namespace morvane::collector {

template <class T, class E>
using Result = common::Result<T, E>;
using DocAddress = core::DocAddress;

// limit + offset, saturating.
size_t page_size(size_t limit, size_t offset);

class TopDocs {
 public:
  using SegmentFruit = std::vector<std::pair<float, DocAddress>>;
  using Fruit = std::vector<std::pair<float, DocAddress>>;

  // A limit of 0 is a caller's error: fatal "Limit must be strictly greater than 0.".
  explicit TopDocs(size_t limit);
  // The same collector skipping the first `offset` hits of the merged list.
  TopDocs with_offset(size_t offset) const;

  size_t limit() const { return limit_; }
  size_t offset() const { return offset_; }

  bool needs_scores() const { return true; }
  // The segment's best limit + offset live documents by score, best first.
  Result<SegmentFruit, EngineError> collect_segment(const query::Weight& weight, uint32_t segment_ord,
                                                    const core::SegmentReader& reader) const;
  // Entries offset + 1 to offset + limit over all segments.
  Fruit merge_segment_results(std::vector<SegmentFruit> results) const;

 private:
  size_t limit_;
  size_t offset_ = 0;
};

class CountCollector {
 public:
  using SegmentFruit = size_t;
  using Fruit = size_t;

  bool needs_scores() const { return false; }
  Result<SegmentFruit, EngineError> collect_segment(const query::Weight& weight, uint32_t segment_ord,
                                                    const core::SegmentReader& reader) const;
  Fruit merge_segment_results(std::vector<SegmentFruit> results) const;
};

// The best `n` of the entries of every segment list, in segment order, then the first `offset`
// dropped: the page of a merged ranking.
template <class Feature>
std::vector<std::pair<Feature, DocAddress>> merge_top_lists(
    std::vector<std::vector<std::pair<Feature, DocAddress>>> results, size_t limit, size_t offset);

}  // namespace morvane::collector

#include "morvane/src/postings/top_n.h"

namespace morvane::collector {

template <class Feature>
std::vector<std::pair<Feature, DocAddress>> merge_top_lists(
    std::vector<std::vector<std::pair<Feature, DocAddress>>> results, size_t limit, size_t offset) {
  size_t entries = 0;
  for (const auto& r : results) entries += r.size();
  postings::BasicTopNComputer<Feature, DocAddress> top(std::min(page_size(limit, offset), entries));
  for (const auto& r : results) {
    for (const auto& [feature, address] : r) top.push(feature, address);
  }
  auto sorted = std::move(top).into_sorted_vec();
  std::vector<std::pair<Feature, DocAddress>> page;
  if (offset < sorted.size()) {
    page.reserve(sorted.size() - offset);
    for (size_t i = offset; i < sorted.size(); ++i) page.emplace_back(sorted[i].key, sorted[i].doc);
  }
  return page;
}

}  // namespace morvane::collector
