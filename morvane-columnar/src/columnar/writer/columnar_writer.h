// ColumnarWriter: gathers a segment's fast-field values while its documents are indexed, then
// writes them as the segment's columnar file.
//
// Values arrive one at a time as (row, column name, value), rows being document ids in
// non-decreasing order. A column is a name within one of six maps (numerical, date-time, bool, IP
// address, bytes, text); one name may live in several maps. Each map is an arena hash map with its
// own arena, and every column keeps its values only as an operation stream (column_operation.h) in
// the writer's shared arena, next to the entries of the Bytes and Str dictionaries. Recording a value
// costs a hash lookup, a rewrite of the column's small record and an append of 2 to 22 bytes; no
// heap allocation is made per value.
//
// A row below the column's last row joins that last row (the column becomes multi-valued). A
// column's index kind follows from its rows: one value every row (Full), at most one (Optional),
// more (Multivalued). A numerical column not forced to a type is I64 while every value fits a
// signed integer (U64 values strictly below 2^63 - 1), else U64 while every value fits an unsigned
// one, else F64.
//
// Contract breaches are fatal: a column name with the byte 0x00, forcing a numerical type the
// recorded values exclude (or another forced type), sorting values within rows of a column that is
// neither Bytes nor Str, an arena past 4,096 pages. A number of another type than a forced column's
// is refused with an error (its callers take values from documents).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "morvane-columnar/src/column_index/column_index.h"
#include "morvane-columnar/src/column_values/sink.h"
#include "morvane-columnar/src/columnar/writer/column_operation.h"
#include "morvane-columnar/src/dictionary/dictionary_builder.h"
#include "morvane-columnar/src/value.h"
#include "morvane-stacker/stacker.h"

namespace morvane::columnar {

// The recording state of one column, stored in place in its map entry.
struct ColumnWriter {
  stacker::ArenaByteList operations;
  uint32_t last_row = 0;
  uint8_t has_last_row = 0;
  Cardinality cardinality = Cardinality::Full;

  // Appends NewDoc(row) when the row is new, then Value(value).
  template <class V>
  void record(uint32_t row, const V& value, stacker::MemoryArena& arena);
  Cardinality get_cardinality(uint32_t num_docs) const;
  // Fills `buffer` with the column's operations, in new row order when `old_to_new` is given.
  template <class V>
  void operations_in_order(const stacker::MemoryArena& arena, std::optional<std::span<const uint32_t>> old_to_new,
                           std::vector<uint8_t>& buffer) const;
};

struct NumericalColumnWriter {
  ColumnWriter column;
  uint8_t forced = 0;  // 1: `forced_type` is the column's type
  NumericalType forced_type = NumericalType::I64;
  uint8_t fits_i64 = 1;
  uint8_t fits_u64 = 1;

  NumericalType numerical_type() const;
  bool is_type_accepted(NumericalType t) const;
};

struct StrOrBytesColumnWriter {
  ColumnWriter column;
  uint32_t dictionary_id = 0;
  uint8_t sort_values_within_row = 0;
};

class ColumnarWriter {
 public:
  ColumnarWriter();
  ColumnarWriter(const ColumnarWriter&) = delete;
  ColumnarWriter& operator=(const ColumnarWriter&) = delete;
  ColumnarWriter(ColumnarWriter&&) = default;
  ColumnarWriter& operator=(ColumnarWriter&&) = default;

  using Name = std::span<const uint8_t>;
  static Name name_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

  // InvalidInput "Input type forbidden. This column has been forced to type {}, received {}" for a
  // number of another type than the column's forced type; nothing is recorded then.
  common::Status<IoErrorPtr> record_numerical(uint32_t row, Name column, NumericalValue value);
  // Nanoseconds since 1970-01-01 UTC, already truncated to the field's precision.
  void record_datetime(uint32_t row, Name column, int64_t nanos);
  void record_bool(uint32_t row, Name column, bool value);
  void record_ip_addr(uint32_t row, Name column, const Ipv6Addr& value);
  void record_bytes(uint32_t row, Name column, std::span<const uint8_t> value);
  void record_str(uint32_t row, Name column, std::string_view value);

  // Declares a column's type before (or without) any value; a forced column is written even when
  // it never gets a value. `sort_values_within_row` (Bytes and Str only) writes each row's term
  // ordinals in increasing order.
  void force_column_type(Name column, ColumnType type, bool sort_values_within_row);

  // Bytes held: arena pages (1,048,576 bytes each) of the shared arena and the six maps, and 8 bytes
  // for every hash slot of the maps and dictionaries. A new writer holds 7,340,224.
  uint64_t mem_usage() const;

  // The new-to-old row order of a segment sorted by this numerical (or date-time) column: rows by
  // the f32 of their first value (0.0 without one), stable, ascending or descending. Empty when
  // the column does not exist.
  std::vector<uint32_t> sort_order(Name column, uint32_t num_docs, bool reversed) const;

  // Writes every column, sorted by name bytes then type code, then the key table and the footer.
  // `old_to_new` gives the final row of each recorded row (a sorted segment).
  IoStatus serialize(uint32_t num_docs, std::optional<std::span<const uint32_t>> old_to_new, ByteSink& output);

 private:
  struct ColumnRef;
  template <class Rec, class F>
  void update(stacker::OwnedArenaHashMap& map, Name column, F&& fn);
  IoStatus write_column(const ColumnRef& c, uint32_t num_docs, std::optional<std::span<const uint32_t>> old_to_new,
                        ByteSink& out);

  stacker::OwnedArenaHashMap numerical_columns_;
  stacker::OwnedArenaHashMap datetime_columns_;
  stacker::OwnedArenaHashMap bool_columns_;
  stacker::OwnedArenaHashMap ip_addr_columns_;
  stacker::OwnedArenaHashMap bytes_columns_;
  stacker::OwnedArenaHashMap str_columns_;
  stacker::MemoryArena arena_;
  std::vector<DictionaryBuilder> dictionaries_;

  // Reused from column to column while serialising.
  std::vector<uint8_t> ops_;
  std::vector<uint32_t> rows_;
  std::vector<uint64_t> values_;
  std::vector<Ipv6Addr> ips_;
};

}  // namespace morvane::columnar
