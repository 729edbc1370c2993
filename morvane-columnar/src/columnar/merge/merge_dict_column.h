// The merge of dictionary-encoded (Bytes and Str) columns: one dictionary over the inputs' terms,
// every input ordinal renumbered into it, written as the column bytes a writer produces:
//
//   merged dictionary | merged column index | renumbered ordinals | u32 index length |
//   u32 dictionary length
//
// Example: inputs holding (apple, pear) and (fig, pear), stacked, give the dictionary apple, fig,
// pear; input 0's ordinals 0, 1 become 0, 2 and input 1's 0, 1 become 1, 2.
//
// Under Shuffled, terms that only deleted rows use are left out (they take no ordinal): an input
// with an alive set keeps only the terms of its alive rows; an input without one keeps all of its
// terms. Memory grows with the inputs' term counts (one u64 per input term, one bit per term of an
// input with deletions), never with their rows: ordinals are renumbered as the value writer reads
// them, on each of its passes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "morvane-columnar/src/column_index/merge/merge_column_index.h"
#include "morvane-columnar/src/dictionary/bytes_column.h"
#include "morvane-common/bitset.h"

namespace morvane::columnar {

// One entry per input (null for an input without the column); the column's index and ordinal
// values, the order and the merged index must describe the same inputs.
IoStatus merge_bytes_or_str_column(const MergedColumnIndex& merged_index, std::span<const BytesColumn* const> columns,
                                   const MergeRowOrder& order, ByteSink& out);

// The term ordinals used by the alive rows of `column`. An ordinal at or beyond the dictionary's
// term count (damage) is an InvalidData error.
common::Result<common::BitSet, IoErrorPtr> living_term_ordinals(const BytesColumn& column,
                                                                const common::ReadOnlyBitSet& alive);

}  // namespace morvane::columnar
