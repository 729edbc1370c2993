// Collectors: what a search returns. The search compiles the query once, collects each segment by
// itself and merges the segment results in segment order.
//
//   TopDocs             the best-scoring documents, one page (limit entries after skipping offset)
//   TopDocsByFastField  the documents with the greatest or smallest value of an i64 or u64 fast
//                       field, one page; values come from the field's column, not from scores
//   CountCollector      the number of live matching documents
//
// Ranking (every selection and sort): the greater score first; equal scores, and NaN scores
// (ranked below every number), by ascending DocAddress. A page's size (limit + offset, saturating)
// is capped before any buffer is sized from it: per segment by the segment's document count, in
// the merge by the number of segment entries, which never changes the result.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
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

enum class SortOrder : uint8_t { Ascending = 0, Descending = 1 };

// Documents by the value of one fast field; Value = int64_t or uint64_t, the field's type.
//
// Per segment every live match gets a u64 key: its column value in order-preserving u64 form
// (the column's first value for a document holding several), u64::MAX when ascending or 0 when
// descending for a document without one; ascending keys are complemented, so the greater key
// ranks first in both directions and a document without a value gets key 0, the lowest. Ties
// rank by ascending address in both directions. The merge turns the page's keys back into values:
// a document without a value reports 0 / u64::MAX (u64, descending / ascending) or i64::MIN /
// i64::MAX (i64).
//
// Each segment checks its own schema and columns: FieldNotFound for a name it lacks; SchemaError
// "Field \"x\" is not a fast field.", "Field \"x\" is of type I64!=U64" (the collector's type, then
// the field's) and "Fast field not available: '\"x\"'" for a segment without the column.
template <class Value>
class TopDocsByFastField {
  static_assert(std::is_same_v<Value, int64_t> || std::is_same_v<Value, uint64_t>);

 public:
  using SegmentFruit = std::vector<std::pair<uint64_t, DocAddress>>;
  using Fruit = std::vector<std::pair<Value, DocAddress>>;

  TopDocsByFastField(std::string field, SortOrder order, size_t limit, size_t offset)
      : field_(std::move(field)), order_(order), limit_(limit), offset_(offset) {}

  const std::string& field() const { return field_; }
  SortOrder order() const { return order_; }
  size_t limit() const { return limit_; }
  size_t offset() const { return offset_; }

  bool needs_scores() const { return false; }
  Result<SegmentFruit, EngineError> collect_segment(const query::Weight& weight, uint32_t segment_ord,
                                                    const core::SegmentReader& reader) const;
  Fruit merge_segment_results(std::vector<SegmentFruit> results) const;

 private:
  std::string field_;
  SortOrder order_;
  size_t limit_;
  size_t offset_;
};

extern template class TopDocsByFastField<int64_t>;
extern template class TopDocsByFastField<uint64_t>;

class TopDocs {
 public:
  using SegmentFruit = std::vector<std::pair<float, DocAddress>>;
  using Fruit = std::vector<std::pair<float, DocAddress>>;

  // A limit of 0 is a caller's error: fatal "Limit must be strictly greater than 0.".
  explicit TopDocs(size_t limit);
  // The same collector skipping the first `offset` hits of the merged list.
  TopDocs with_offset(size_t offset) const;
  // The same page ordered by a fast field of type Value (int64_t or uint64_t).
  template <class Value>
  TopDocsByFastField<Value> order_by_fast_field(std::string field, SortOrder order) const {
    return TopDocsByFastField<Value>(std::move(field), order, limit_, offset_);
  }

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
