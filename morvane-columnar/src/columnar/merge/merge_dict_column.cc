/*
 * Merges dictionary-encoded columns in two stages, the terms first and the ordinals after them.
 * The first stage walks the union of the terms through TermMerger, writes the kept ones and notes
 * each new ordinal in a table per input. The second hands the writer a view that looks every old
 * ordinal up in that table as it is read, so the table must be complete before the writer's
 * finish() starts. Under a shuffled order, a scan of the alive rows decides beforehand which terms
 * survive.
 */
#include "morvane-columnar/src/columnar/merge/merge_dict_column.h"

#include <limits>

#include "morvane-columnar/src/column_values/merge/merged_column_values.h"
#include "morvane-columnar/src/columnar/column_serializers.h"
#include "morvane-columnar/src/columnar/merge/term_merger.h"

namespace morvane::columnar {

namespace {

using TermOrdinalMap = std::vector<std::vector<uint64_t>>;

// Old ordinal of input s -> merged ordinal. An ordinal beyond the input's dictionary can only come
// from damaged values (the reader checks the stored maximum, not every packed value): it reads as
// 0 and is reported after the pass.
struct RemapOrdinal {
  const TermOrdinalMap* remap;
  bool* damaged;
  uint64_t operator()(uint32_t s, uint64_t v) const {
    const std::vector<uint64_t>& list = (*remap)[s];
    if (v < list.size()) return list[v];
    *damaged = true;
    return 0;
  }
};

}  // namespace

common::Result<common::BitSet, IoErrorPtr> living_term_ordinals(const BytesColumn& column,
                                                                const common::ReadOnlyBitSet& alive) {
  const uint64_t num_terms = column.num_terms();
  // The bit set is sized with a u32: without this check the cast below would wrap and turn 2^32 +
  // 5 terms into 5.
  if (num_terms > std::numeric_limits<uint32_t>::max())
    return common::err(invalid_data("column dictionary of more than 2^32 - 1 terms"));
  common::BitSet living = common::BitSet::new_empty(static_cast<uint32_t>(num_terms));
  const Column<uint64_t>& ordinals = column.ordinal_column();
  const ColumnValues<uint64_t>& values = *ordinals.values();
  const uint32_t num_vals = values.num_vals();
  auto it = alive.iter();
  for (std::optional<uint32_t> d = it.next(); d; d = it.next()) {
    const RowRange rows = ordinals.index().value_row_ids(*d);
    // The second bound ends the walk at the stored values when the index gives a range reaching
    // past them, so get_val is not asked for a row at or beyond num_vals.
    for (uint32_t r = rows.start; r < rows.end && r < num_vals; ++r) {
      const uint64_t ord = values.get_val(r);
      if (ord >= num_terms) return common::err(invalid_data("term ordinal beyond the column dictionary"));
      living.insert(static_cast<uint32_t>(ord));
    }
  }
  return living;
}

IoStatus merge_bytes_or_str_column(const MergedColumnIndex& merged_index, std::span<const BytesColumn* const> columns,
                                   const MergeRowOrder& order, ByteSink& out) {
  const size_t n = columns.size();
  TermOrdinalMap remap(n);
  std::vector<std::optional<TermStreamer>> streams(n);
  std::vector<uint64_t> num_terms(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (columns[i] == nullptr) continue;
    num_terms[i] = columns[i]->num_terms();
    // A dropped term keeps this 0, which is also the first merged ordinal, so the merge order must
    // not list a row that the alive set leaves out.
    remap[i].assign(num_terms[i], 0);
    streams[i].emplace(KEL_TRY(columns[i]->dictionary()->stream().into_stream()));
  }

  // Under Shuffled, the terms the alive rows use, for every input with the column and an alive set.
  std::vector<std::optional<common::BitSet>> living(n);
  if (const MergeRowOrder::Shuffled* s = order.shuffled()) {
    KEL_ASSERT(s->alive_bitsets.size() == n);
    for (size_t i = 0; i < n; ++i)
      if (columns[i] != nullptr && s->alive_bitsets[i])
        living[i].emplace(KEL_TRY(living_term_ordinals(*columns[i], *s->alive_bitsets[i])));
  }

  DictionaryColumnWriter writer(out);
  TermMerger merger(std::move(streams), num_terms);
  uint64_t next_ord = 0;
  while (KEL_TRY(merger.advance())) {
    bool alive = false;
    for (const TermMatch& m : merger.matching_segments()) {
      // An absent set means that the input keeps all of its terms; one input that keeps the term
      // is enough.
      const std::optional<common::BitSet>& terms = living[m.segment_ord];
      if (!terms || terms->contains(static_cast<uint32_t>(m.term_ord))) {
        alive = true;
        break;
      }
    }
    // Leaving before next_ord moves keeps the merged ordinals dense: with apple dead and pear
    // alive, pear gets 0.
    if (!alive) continue;
    KEL_TRY_STATUS(writer.insert_term(merger.key()));
    for (const TermMatch& m : merger.matching_segments()) remap[m.segment_ord][m.term_ord] = next_ord;
    ++next_ord;
  }

  std::vector<ColumnIndex> indexes;
  std::vector<ColumnValuesPtr<uint64_t>> values;
  indexes.reserve(n);
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (columns[i] == nullptr) {
      // An input without the column still takes a slot, so that position i means the same input in
      // indexes, values, remap and order.
      indexes.push_back(ColumnIndex::empty(0));
      values.emplace_back();
    } else {
      indexes.push_back(columns[i]->ordinal_column().index());
      values.push_back(columns[i]->ordinal_column().values());
    }
  }
  bool damaged = false;
  const MergedColumnValues<uint64_t, RemapOrdinal> ordinals(indexes, values, order, RemapOrdinal{&remap, &damaged});
  KEL_TRY_STATUS(writer.finish(merged_index.serializable(), ordinals));
  // Known only after finish(), since the ordinals are translated while the writer reads them; by
  // then bytes may already have gone to `out`, and this error does not take them back.
  if (damaged) return common::err(invalid_data("term ordinal beyond the column dictionary"));
  return common::Unit{};
}

}  // namespace morvane::columnar
