// The column index of a merged column, built from the inputs' indexes and the merge row order
// without a per-row table: its optional rows or multi-valued row starts are restartable sources
// that walk the inputs' indexes again for every pass the index writer makes.
//
// Merged cardinality (Full < Optional < Multivalued):
//   an input counts as its own kind; Empty counts as Optional with documents, Full without.
//   Stacked: the highest over the inputs (Full without inputs).
//   Shuffled: an input with an alive set counts by its alive rows only (a row with one value Full,
//   none Optional, several Multivalued; Full when no row is alive; a Full index stays Full), so
//   deletions can lower a column's cardinality. Without inputs: Full.
//
// Example (stacked): Full (3 rows), absent (2 rows), Full (1 row) give an Optional index over 6
// rows with the documents 0, 1, 2, 5; Full (2 rows) and Multivalued (2 rows, 2 and 0 values) give
// the row starts 0, 1, 2, 4, 4.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "morvane-columnar/src/column_index/column_index.h"
#include "morvane-columnar/src/columnar/merge/merge_row_order.h"

namespace morvane::columnar {

class MergedColumnIndex {
 public:
  MergedColumnIndex(Cardinality cardinality, std::unique_ptr<ColumnValueSource<uint32_t>> rows, uint32_t num_docs)
      : cardinality_(cardinality), rows_(std::move(rows)), num_docs_(num_docs) {}

  Cardinality cardinality() const { return cardinality_; }
  // Optional: the merged documents that have a value, increasing. Multivalued: the merged row
  // count + 1 row starts. Null for Full.
  const ColumnValueSource<uint32_t>* rows() const { return rows_.get(); }
  SerializableColumnIndex serializable() const { return {cardinality_, rows_.get(), num_docs_}; }

 private:
  Cardinality cardinality_;
  std::unique_ptr<ColumnValueSource<uint32_t>> rows_;
  uint32_t num_docs_;
};

// One index per input (an input without the column gives ColumnIndex::empty(its row count)).
// The indexes and the order must outlive the result. Preconditions (the columnar merge checks
// them on its inputs): every index covers its input's rows; Stacked has one row end per input;
// Shuffled has one alive entry per input and only addresses of existing rows; multi-valued row
// starts rise from 0 (stacked).
MergedColumnIndex merge_column_index(std::span<const ColumnIndex> indexes, const MergeRowOrder& order);

// The cardinality an input counts with under Shuffled when it has this alive set.
Cardinality cardinality_of_alive_rows(const ColumnIndex& index, const common::ReadOnlyBitSet& alive);

}  // namespace morvane::columnar
