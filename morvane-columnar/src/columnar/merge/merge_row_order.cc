/*
 * Answers where merged rows come from: a stacked order needs only the running row ends, a shuffled
 * one its explicit row list.
 */
#include "morvane-columnar/src/columnar/merge/merge_row_order.h"

#include "morvane-columnar/src/columnar/reader.h"

namespace morvane::columnar {

RowRange MergeRowOrder::input_row_range(size_t i) const {
  const Stacked* s = stacked();
  if (s == nullptr || i >= s->row_ends.size()) return {};
  // With row_ends [3, 3, 8], input 2 starts at row_ends[1] = 3 and covers 3..8.
  const uint32_t start = i == 0 ? 0 : s->row_ends[i - 1];
  return {start, s->row_ends[i]};
}

uint32_t MergeRowOrder::num_rows() const {
  if (const Stacked* s = stacked()) return s->row_ends.empty() ? 0 : s->row_ends.back();
  // Without a stacked order the variant holds the shuffled one, so the pointer needs no null test.
  return static_cast<uint32_t>(shuffled()->new_to_old.size());
}

std::vector<uint32_t> cumulative_max_docs(std::span<const uint32_t> row_counts) {
  std::vector<uint32_t> ends;
  ends.reserve(row_counts.size());
  uint32_t sum = 0;
  for (uint32_t n : row_counts) {
    sum += n;
    ends.push_back(sum);
  }
  return ends;
}

MergeRowOrder::Stacked stacked_row_order(std::span<const ColumnarReader* const> readers) {
  std::vector<uint32_t> counts;
  counts.reserve(readers.size());
  for (const ColumnarReader* r : readers) counts.push_back(r->num_rows());
  return MergeRowOrder::Stacked{cumulative_max_docs(counts)};
}

}  // namespace morvane::columnar
