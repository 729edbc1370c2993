// ColumnIndex: how a column's documents map to its rows (and back).
//
//   Empty        no document has a value (in memory only; carries the document count)
//   Full         every document has exactly one value; row d is document d
//   Optional     zero or one value a document (optional_index.h)
//   Multivalued  any number of values a document, in consecutive rows: the u32 row starts of every
//                document plus the total, as a u64 column-values block (codecs bit-packed or linear);
//                document d's rows are [start d, start d+1)
//
// Serialised: one kind byte (Full 0, Optional 1, Multivalued 2), then the kind's payload to the
// end of the index bytes (the enclosing column stores their length).
//
// Damaged row starts (decreasing, or beyond the total) never take a row or document outside the
// column: ranges are clamped to [0, total] and documents to [0, num_docs).
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "morvane-columnar/src/column_index/optional_index.h"
#include "morvane-columnar/src/column_values/column_values.h"
#include "morvane-columnar/src/column_values/sink.h"
#include "morvane-common/owned_bytes.h"

namespace morvane::columnar {

// The index kinds a writer produces, ordered Full < Optional < Multivalued; the codes are the
// kind bytes.
enum class Cardinality : uint8_t { Full = 0, Optional = 1, Multivalued = 2 };

class MultiValueIndex {
 public:
  // `start_index` holds num_docs + 1 entries (at least one).
  static common::Result<MultiValueIndex, IoErrorPtr> open(common::OwnedBytes bytes);
  explicit MultiValueIndex(ColumnValuesPtr<uint32_t> start_index);

  uint32_t num_docs() const { return num_docs_; }
  // The total number of rows (the last entry).
  uint32_t total_rows() const { return total_; }
  const ColumnValuesPtr<uint32_t>& start_index_column() const { return start_index_; }

  RowRange value_row_ids(uint32_t doc) const;
  RowRange doc_range_to_row_range(RowRange docs) const;
  void rows_to_docs_in_place(uint32_t docid_start, std::vector<uint32_t>& rows) const;

 private:
  uint32_t start(uint32_t doc) const { return std::min(start_index_->get_val(doc), total_); }

  ColumnValuesPtr<uint32_t> start_index_;
  uint32_t num_docs_ = 0;
  uint32_t total_ = 0;
};

class ColumnIndex {
 public:
  enum class Kind : uint8_t { Empty, Full, Optional, Multivalued };
  struct EmptyIndex {
    uint32_t num_docs = 0;
  };
  struct FullIndex {};

  static ColumnIndex empty(uint32_t num_docs) { return ColumnIndex(EmptyIndex{num_docs}); }
  static ColumnIndex full() { return ColumnIndex(FullIndex{}); }
  explicit ColumnIndex(OptionalIndex index) : v_(std::move(index)) {}
  explicit ColumnIndex(MultiValueIndex index) : v_(std::move(index)) {}

  // Empty bytes: "Failed to deserialize column index. Empty buffer." (UnexpectedEof); a kind byte
  // of 3 or more: "Invalid data".
  static common::Result<ColumnIndex, IoErrorPtr> deserialize(common::OwnedBytes bytes);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const OptionalIndex* optional() const { return std::get_if<OptionalIndex>(&v_); }
  const MultiValueIndex* multivalued() const { return std::get_if<MultiValueIndex>(&v_); }

  // The document count; a full index answers `num_vals` (that of its values).
  uint32_t num_docs(uint32_t num_vals) const;

  // The rows of one document (doc below the document count).
  RowRange value_row_ids(uint32_t doc) const;
  // The rows of the documents [start, end) (start <= end <= the document count). A multi-valued
  // index also covers the rows of document `end` when end < num_docs.
  RowRange doc_range_to_row_range(RowRange docs) const;
  // Replaces increasing rows, all of documents >= docid_start, by their documents (each once).
  void rows_to_docs_in_place(uint32_t docid_start, std::vector<uint32_t>& rows) const;
  bool has_value(uint32_t doc) const;

 private:
  template <class T>
  explicit ColumnIndex(T v) : v_(std::move(v)) {}
  std::variant<EmptyIndex, FullIndex, OptionalIndex, MultiValueIndex> v_;
};

// What writers hand to serialize_column_index.
struct SerializableColumnIndex {
  Cardinality cardinality = Cardinality::Full;
  // Optional: the documents that have a value, strictly increasing. Multivalued: the num_docs + 1
  // row starts. Unused for Full.
  const ColumnValueSource<uint32_t>* rows = nullptr;
  uint32_t num_docs = 0;  // Optional: the document count
};

// Writes the kind byte and the payload; returns the number of bytes written.
common::Result<uint32_t, IoErrorPtr> serialize_column_index(const SerializableColumnIndex& index, ByteSink& out);

}  // namespace morvane::columnar
