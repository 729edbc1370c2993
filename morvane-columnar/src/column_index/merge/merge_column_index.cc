/*
 * Merges the column indexes of several inputs into one, first choosing the merged cardinality and
 * then describing its rows as a generated source. When inputs are stacked one after another, their
 * documents or row starts are shifted by what came before; when rows are shuffled, each merged row
 * is looked up through its old address. The generators hold their position between fill calls, so
 * the output can be produced in pieces of whatever size the caller offers. The sources refer to
 * the indexes and the order without copying them, so both must outlive the result.
 */
#include "morvane-columnar/src/column_index/merge/merge_column_index.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "morvane-columnar/src/column_values/merge/generated_source.h"

namespace morvane::columnar {

namespace {

Cardinality own_cardinality(const ColumnIndex& index) {
  switch (index.kind()) {
    // An empty index with documents brings rows without a value, which needs Optional. With no
    // documents it adds no rows and must not widen the merged cardinality.
    case ColumnIndex::Kind::Empty: return index.num_docs(0) > 0 ? Cardinality::Optional : Cardinality::Full;
    case ColumnIndex::Kind::Full: return Cardinality::Full;
    case ColumnIndex::Kind::Optional: return Cardinality::Optional;
    case ColumnIndex::Kind::Multivalued: return Cardinality::Multivalued;
  }
  return Cardinality::Full;
}

Cardinality cardinality_of_count(uint32_t values) {
  if (values == 1) return Cardinality::Full;
  return values == 0 ? Cardinality::Optional : Cardinality::Multivalued;
}

// Stacked optional rows: every input's documents that have a value, shifted by the rows before it.
class StackedOptionalRows {
 public:
  StackedOptionalRows(std::span<const ColumnIndex> indexes, const MergeRowOrder* order)
      : indexes_(indexes), order_(order) {}

  // Resumes where the last call stopped and returns fewer entries than asked only when the inputs
  // are used up. A full input of 2 rows followed by an optional one of 3 rows with values in
  // documents 0 and 2 gives 0, 1, 2, 4.
  size_t fill(std::span<uint32_t> out) {
    size_t n = 0;
    while (n < out.size() && input_ < indexes_.size()) {
      const ColumnIndex& index = indexes_[input_];
      const RowRange range = order_->input_row_range(input_);
      bool done = true;
      switch (index.kind()) {
        case ColumnIndex::Kind::Empty: break;
        case ColumnIndex::Kind::Full:
          while (n < out.size() && pos_ < range.size()) out[n++] = range.start + pos_++;
          done = pos_ >= range.size();
          break;
        case ColumnIndex::Kind::Optional: {
          const OptionalIndex& opt = *index.optional();
          // Created once for each input and kept across calls, since the ranks asked of it only
          // rise.
          if (!cursor_) cursor_.emplace(opt.select_cursor());
          const uint32_t non_null = opt.num_non_null_rows();
          while (n < out.size() && pos_ < non_null) out[n++] = range.start + cursor_->select(pos_++);
          done = pos_ >= non_null;
          break;
        }
        case ColumnIndex::Kind::Multivalued:
          // Cannot be reached through merge_column_index, which picks the row-start generator as
          // soon as one stacked input is multi-valued.
          common::fatal("No multivalued index is allowed when stacking column index");
      }
      // All per-input state is cleared together; a cursor left over would select from the previous
      // input's documents.
      if (done) {
        ++input_;
        pos_ = 0;
        cursor_.reset();
      }
    }
    return n;
  }

 private:
  std::span<const ColumnIndex> indexes_;
  const MergeRowOrder* order_;
  size_t input_ = 0;
  uint32_t pos_ = 0;  // Full: the next row; Optional: the next rank
  std::optional<OptionalIndex::SelectCursor> cursor_;
};

// Stacked row starts: each input's n + 1 starts, the first input's as they are, every later one's
// without its leading 0 and raised by the last start emitted before it.
class StackedStartOffsets {
 public:
  StackedStartOffsets(std::span<const ColumnIndex> indexes, const MergeRowOrder* order)
      : indexes_(indexes), order_(order) {}

  // For starts 0, 2, 3 followed by a full input of 2 rows, the offset becomes 3 and the output is
  // 0, 2, 3, 4, 5. In total there is one entry more than there are merged rows.
  size_t fill(std::span<uint32_t> out) {
    size_t n = 0;
    while (n < out.size() && input_ < indexes_.size()) {
      const ColumnIndex& index = indexes_[input_];
      const uint32_t rows = order_->input_row_range(input_).size();
      // Set up once per input, because a fill that ran out of room comes back in the middle of the
      // same input.
      if (!entered_) enter(index);
      while (n < out.size() && j_ <= rows) {
        last_ = offset_ + start_of(index, j_++);
        out[n++] = last_;
      }
      // The last start emitted becomes the base of the next input. A later input without rows
      // begins with j_ at 1, emits nothing and leaves the base as it was.
      if (j_ > rows) {
        offset_ = last_;
        ++input_;
        entered_ = false;
      }
    }
    return n;
  }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  void enter(const ColumnIndex& index) {
    entered_ = true;
    // The leading 0 of a later input would repeat the total already emitted as the end of the
    // previous one, and so add a document that does not exist.
    j_ = input_ == 0 ? 0 : 1;
    cursor_.reset();
    count_ = 0;
    next_doc_ = kNone;
    if (const OptionalIndex* opt = index.optional()) {
      cursor_.emplace(opt->select_cursor());
      // Guarded because an optional index without values has no rank 0 to select.
      if (opt->num_non_null_rows() > 0) next_doc_ = cursor_->select(0);
    }
  }

  // The row start of document j of the input (j up to its row count).
  uint32_t start_of(const ColumnIndex& index, uint32_t j) {
    switch (index.kind()) {
      // Adds no rows, so each of its documents repeats the current offset and reads as empty.
      case ColumnIndex::Kind::Empty: return 0;
      case ColumnIndex::Kind::Full: return j;
      case ColumnIndex::Kind::Optional: {
        // The rank of j: the documents with a value below it, counted as j rises.
        const OptionalIndex& opt = *index.optional();
        // Works only if j never decreases within an input. With values in documents 1 and 3 of 4
        // rows, j from 0 to 4 gives 0, 0, 1, 1, 2. The sentinel ends the count once the last
        // document is passed.
        while (next_doc_ != kNone && next_doc_ < j) {
          ++count_;
          next_doc_ = count_ < opt.num_non_null_rows() ? cursor_->select(count_) : kNone;
        }
        return count_;
      }
      case ColumnIndex::Kind::Multivalued: return index.multivalued()->start_index_column()->get_val(j);
    }
    return 0;
  }

  std::span<const ColumnIndex> indexes_;
  const MergeRowOrder* order_;
  size_t input_ = 0;
  bool entered_ = false;
  uint32_t j_ = 0;
  uint32_t offset_ = 0;
  uint32_t last_ = 0;
  std::optional<OptionalIndex::SelectCursor> cursor_;
  uint32_t count_ = 0;
  uint32_t next_doc_ = kNone;
};

// Shuffled optional rows: the merged rows whose input row has a value.
class ShuffledOptionalRows {
 public:
  ShuffledOptionalRows(std::span<const ColumnIndex> indexes, std::span<const RowAddress> new_to_old)
      : indexes_(indexes), new_to_old_(new_to_old) {}

  // Emits the merged row number, not the old row id, so the output is strictly increasing however
  // the rows were shuffled.
  size_t fill(std::span<uint32_t> out) {
    size_t n = 0;
    while (n < out.size() && j_ < new_to_old_.size()) {
      const RowAddress a = new_to_old_[j_];
      if (indexes_[a.segment_ord].has_value(a.row_id)) out[n++] = static_cast<uint32_t>(j_);
      // Advances for rows without a value too, and after the write that fills the buffer, so no
      // row is tested twice.
      ++j_;
    }
    return n;
  }

 private:
  std::span<const ColumnIndex> indexes_;
  std::span<const RowAddress> new_to_old_;
  size_t j_ = 0;
};

// Shuffled row starts: 0, then the running count of the values of each merged row's input row.
class ShuffledStartOffsets {
 public:
  ShuffledStartOffsets(std::span<const ColumnIndex> indexes, std::span<const RowAddress> new_to_old)
      : indexes_(indexes), new_to_old_(new_to_old) {}

  size_t fill(std::span<uint32_t> out) {
    size_t n = 0;
    // The flag keeps the leading 0 from being written again on later calls, and an empty buffer
    // does not use it up.
    if (!started_ && !out.empty()) {
      started_ = true;
      out[n++] = 0;
    }
    while (n < out.size() && j_ < new_to_old_.size()) {
      const RowAddress a = new_to_old_[j_++];
      // Sums row counts instead of shifting old starts, because neighbouring merged rows may come
      // from different inputs. Counts of 2, 0 and 1 give 0, 2, 2, 3.
      total_ += indexes_[a.segment_ord].value_row_ids(a.row_id).size();
      out[n++] = total_;
    }
    return n;
  }

 private:
  std::span<const ColumnIndex> indexes_;
  std::span<const RowAddress> new_to_old_;
  bool started_ = false;
  size_t j_ = 0;
  uint32_t total_ = 0;
};

}  // namespace

// Deleted rows can narrow an index: a multi-valued one whose surviving documents each have one
// value counts as Full, and so does one with no survivors.
Cardinality cardinality_of_alive_rows(const ColumnIndex& index, const common::ReadOnlyBitSet& alive) {
  const Cardinality cap = own_cardinality(index);
  if (cap == Cardinality::Full) return Cardinality::Full;
  Cardinality best = Cardinality::Full;
  auto it = alive.iter();
  // Stops once the index's own cardinality is reached, as further rows cannot raise the result
  // above it.
  for (std::optional<uint32_t> d = it.next(); d && best != cap; d = it.next())
    best = std::max(best, cardinality_of_count(index.value_row_ids(*d).size()));
  return std::min(best, cap);
}

MergedColumnIndex merge_column_index(std::span<const ColumnIndex> indexes, const MergeRowOrder& order) {
  const uint32_t num_rows = order.num_rows();
  if (order.stacked() != nullptr) {
    Cardinality c = Cardinality::Full;
    // Stacking keeps every row, so the widest input decides and no values need counting.
    for (const ColumnIndex& index : indexes) c = std::max(c, own_cardinality(index));
    switch (c) {
      case Cardinality::Full: return MergedColumnIndex(Cardinality::Full, nullptr, num_rows);
      case Cardinality::Optional:
        // The lambda builds a fresh generator starting at the first input, so an earlier pass
        // leaves no position behind. It captures a span and a pointer, not copies.
        return MergedColumnIndex(
            Cardinality::Optional,
            make_generated_source<uint32_t>([indexes, o = &order] { return StackedOptionalRows(indexes, o); }),
            num_rows);
      case Cardinality::Multivalued:
        return MergedColumnIndex(
            Cardinality::Multivalued,
            make_generated_source<uint32_t>([indexes, o = &order] { return StackedStartOffsets(indexes, o); }),
            num_rows);
    }
  }
  const MergeRowOrder::Shuffled& s = *order.shuffled();
  const std::span<const RowAddress> new_to_old = s.new_to_old;
  const size_t k = std::min(indexes.size(), s.alive_bitsets.size());
  Cardinality c = Cardinality::Full;
  // Ends early at Multivalued, the widest kind, which spares the remaining inputs a scan of their
  // surviving rows.
  for (size_t i = 0; i < k && c != Cardinality::Multivalued; ++i) {
    // An input without a bitset has lost no rows, so its own cardinality stands.
    const Cardinality ci =
        s.alive_bitsets[i] ? cardinality_of_alive_rows(indexes[i], *s.alive_bitsets[i]) : own_cardinality(indexes[i]);
    c = std::max(c, ci);
  }
  switch (c) {
    case Cardinality::Full: return MergedColumnIndex(Cardinality::Full, nullptr, num_rows);
    case Cardinality::Optional:
      return MergedColumnIndex(
          Cardinality::Optional,
          make_generated_source<uint32_t>([indexes, new_to_old] { return ShuffledOptionalRows(indexes, new_to_old); }),
          num_rows);
    case Cardinality::Multivalued:
      return MergedColumnIndex(
          Cardinality::Multivalued,
          make_generated_source<uint32_t>([indexes, new_to_old] { return ShuffledStartOffsets(indexes, new_to_old); }),
          num_rows);
  }
  return MergedColumnIndex(Cardinality::Full, nullptr, num_rows);
}

}  // namespace morvane::columnar
