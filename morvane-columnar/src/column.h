// Column<T>: a column's index (documents to rows) with its shared values.
//
// T is one of bool, int64_t, uint64_t, double, common::DateTime, Ipv6Addr (and uint64_t for the
// order-preserving u64 views of every column kind). Copying a Column copies the index and shares
// the values; every Column is immutable and may be read from any thread.
//
// Typed column bytes (every type but Bytes and Str), inside the column's byte range:
//   column index (L bytes) | values (u64 codecs, or the compact space for IpAddr) | u32 L
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "morvane-columnar/src/column_index/column_index.h"
#include "morvane-columnar/src/column_values/column_values.h"
#include "morvane-columnar/src/value.h"

namespace morvane::columnar {

template <class T>
class Column {
 public:
  Column(ColumnIndex index, ColumnValuesPtr<T> values) : index_(std::move(index)), values_(std::move(values)) {}

  const ColumnIndex& index() const { return index_; }
  const ColumnValuesPtr<T>& values() const { return values_; }

  // The documents the column covers (the segment's document count as written).
  uint32_t num_docs() const { return index_.num_docs(values_->num_vals()); }

  // The value of the document's lowest row; none when the document has no value.
  std::optional<T> first_value(uint32_t doc) const {
    const RowRange rows = index_.value_row_ids(doc);
    if (rows.empty()) return std::nullopt;
    return values_->get_val(rows.start);
  }
  // Appends the document's values in row order (none, one, or several).
  void doc_values(uint32_t doc, std::vector<T>& out) const {
    const RowRange rows = index_.value_row_ids(doc);
    for (uint32_t r = rows.start; r < rows.end; ++r) out.push_back(values_->get_val(r));
  }
  // Fills `out` (passed empty) with the documents of `docs` having a value (any of their values)
  // in `values`, increasing, each once. A multi-valued column may also report document docs.end
  // (when it is below num_docs): range queries fetching in slices drop a document repeated at the
  // start of the next slice.
  void docs_in_value_range(ValueRange<T> values, RowRange docs, std::vector<uint32_t>& out) const {
    const RowRange rows = index_.doc_range_to_row_range(docs);
    const MultiValueIndex* multi = index_.multivalued();
    if (multi == nullptr || rows.size() <= kRowSlice) {
      values_->get_row_ids_for_value_range(values, rows, out);
      index_.rows_to_docs_in_place(docs.start, out);
      return;
    }
    // The rows of a multi-valued range are not bounded by its documents (a column whose values all
    // have zero width claims any number of rows in a few bytes): search them a slice at a time, so
    // what is held follows the documents found.
    std::vector<uint32_t> found;
    uint32_t doc = docs.start;
    for (uint32_t r = rows.start; r < rows.end;) {
      const uint32_t end = rows.end - r > kRowSlice ? r + kRowSlice : rows.end;
      // The first document holding row r (documents only move forward from slice to slice).
      while (doc + 1 < multi->num_docs() && multi->value_row_ids(doc).end <= r) ++doc;
      found.clear();
      values_->get_row_ids_for_value_range(values, {r, end}, found);
      multi->rows_to_docs_in_place(doc, found);
      for (const uint32_t d : found)
        if (out.empty() || out.back() != d) out.push_back(d);
      r = end;
    }
  }

  T min_value() const { return values_->min_value(); }
  T max_value() const { return values_->max_value(); }

  // The column seen as one value per document: the document's first value, or `fallback` for a
  // document without one. Read by document id; shares this column's values.
  ColumnValuesPtr<T> first_value_or_default(T fallback) const;

 private:
  // Rows a multi-valued range search reads at once.
  static constexpr uint32_t kRowSlice = 1u << 16;

  ColumnIndex index_;
  ColumnValuesPtr<T> values_;
};

// Opens typed column bytes: the index length in the last four bytes, the column index, the values.
// T = Ipv6Addr reads the compact-space codec; every other T the u64 codecs through decode_u64.
// Refused as InvalidData: fewer than four bytes, an index length beyond them, and an index that
// disagrees with the number of values.
template <class T>
common::Result<Column<T>, IoErrorPtr> open_typed_column(common::OwnedBytes bytes);

// An IpAddr column's bytes with the addresses' compact codes as u64 (their order is the addresses').
common::Result<Column<uint64_t>, IoErrorPtr> open_compact_code_column(common::OwnedBytes bytes);

#define KEL_COLUMNAR_FOR_EACH_COLUMN_TYPE(X) \
  X(bool)                                    \
  X(int64_t)                                 \
  X(uint64_t)                                \
  X(double)                                  \
  X(common::DateTime)                        \
  X(Ipv6Addr)

#define KEL_COLUMNAR_DECLARE(T)                                                                  \
  extern template class Column<T>;                                                               \
  extern template common::Result<Column<T>, IoErrorPtr> open_typed_column<T>(common::OwnedBytes);
KEL_COLUMNAR_FOR_EACH_COLUMN_TYPE(KEL_COLUMNAR_DECLARE)
#undef KEL_COLUMNAR_DECLARE

}  // namespace morvane::columnar
