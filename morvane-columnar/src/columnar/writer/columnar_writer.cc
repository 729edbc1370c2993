/*
 * Records column values as in-memory operation streams, then replays each stream to write its
 * column. Every record call goes through update, which fetches or creates a small record in one of
 * six maps, lets a callback change it and stores it back. Operation bytes and dictionary terms go
 * to the shared arena_, so a record can only be replayed together with that arena. At the end
 * serialize gathers and sorts the columns of all maps, and write_column turns each stream into
 * rows and values through operations_in_order and expand, reusing the same four buffers for each
 * column.
 */
#include "morvane-columnar/src/columnar/writer/columnar_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "morvane-columnar/src/columnar/column_serializers.h"
#include "morvane-columnar/src/columnar/serializer.h"
#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"

namespace morvane::columnar {

// Records are read from and written back to map memory by value. A copy takes the state of the
// operation list, not the bytes it refers to, which stay in the writer's arena_.
static_assert(std::is_trivially_copyable_v<ColumnWriter>);
static_assert(std::is_trivially_copyable_v<NumericalColumnWriter>);
static_assert(std::is_trivially_copyable_v<StrOrBytesColumnWriter>);

namespace {

// Runs before a name reaches a map, so a bad name never creates a column. An empty name passes,
// and the emptiness test also keeps a null data pointer away from memchr.
void check_name(std::span<const uint8_t> name) {
  if (!name.empty() && std::memchr(name.data(), 0, name.size()) != nullptr)
    common::fatal("key may not contain the 0 byte");
}

// The key a map keeps for a name.
std::span<const uint8_t> clamp_key(std::span<const uint8_t> name) {
  // Two names that agree in their first kMaxKeyLen bytes share one key and so one column. A lookup
  // that compares keys itself has to shorten the name in the same way, or a long name would never
  // match.
  return name.size() > stacker::kMaxKeyLen ? name.first(stacker::kMaxKeyLen) : name;
}

// The sizes are compared first because this form of std::equal reads as many bytes of b as a has.
bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The stored record of `name` in `map`, or none; nothing is created.
template <class Rec>
std::optional<Rec> find(const stacker::OwnedArenaHashMap& map, std::span<const uint8_t> name) {
  // Walks the whole map, so the cost grows with the number of columns; it suits a rare lookup, not
  // one per value. The walk goes on after a match, and the test of found skips the remaining
  // comparisons.
  const std::span<const uint8_t> key = clamp_key(name);
  std::optional<Rec> found;
  map.for_each([&](std::span<const uint8_t> k, stacker::Addr value) {
    if (!found && same_bytes(k, key)) found = map.read<Rec>(value);
  });
  return found;
}

// The order-preserving u64 of a recorded number in the column's type (the writer only lets
// combinations through that fit).
uint64_t coerce_to_column_type(const NumericalValue& v, NumericalType t) {
  // An F64 value cannot meet an integer column: recording one clears both fits flags, and a column
  // forced to another type refuses it. The breaks therefore lead to the fatal error at the end.
  switch (t) {
    case NumericalType::I64:
      if (v.type == NumericalType::F64) break;
      return i64_to_u64(v.as_i64());  // a U64 below 2^63 - 1 as signed: the same bits
    case NumericalType::U64:
      if (v.type == NumericalType::F64) break;
      return v.as_u64();  // an I64 here is never negative
    case NumericalType::F64:
      // Integers get here when the column mixes them with values no single integer type holds, or
      // when it was forced to F64 after they were recorded. Beyond 2^53 the conversion rounds:
      // 9007199254740993 becomes 9007199254740992.
      switch (v.type) {
        case NumericalType::I64: return f64_to_u64(static_cast<double>(v.as_i64()));
        case NumericalType::U64: return f64_to_u64(static_cast<double>(v.as_u64()));
        case NumericalType::F64: return f64_to_u64(v.as_f64());
      }
  }
  common::fatal("internal error: entered unreachable code");
}

// Rows and values of one column from its operations: the row ids of an optional column, the row
// starts of a multi-valued one, nothing for a full one; `on_value` takes every value in order.
template <class V, class F>
void expand(std::span<const uint8_t> ops, Cardinality cardinality, uint32_t num_docs, std::vector<uint32_t>& rows,
            F&& on_value) {
  rows.clear();
  uint32_t count = 0;
  // Row r owns the values from rows[r] up to rows[r + 1]. With 4 documents, two values in row 0
  // and one in row 2, the starts grow from [0] to [0,2,2] at NewDoc(2) and end as [0,2,2,3,3];
  // rows 1 and 3 are empty.
  if (cardinality == Cardinality::Multivalued) rows.push_back(0);
  while (std::optional<ColumnOperation<V>> op = decode_operation<V>(ops)) {
    if (op->is_new_doc()) {
      if (cardinality == Cardinality::Optional) rows.push_back(op->row);
      // The resize fills the starts of skipped rows and of this row with the values counted so
      // far. It needs increasing rows, as a lower row would cut off starts already written.
      if (cardinality == Cardinality::Multivalued) rows.resize(size_t{op->row} + 1, count);
      continue;
    }
    ++count;
    on_value(op->value);
  }
  // Closes the last row and gives trailing rows without values an empty range. num_docs has to be
  // above every row in the stream, or this would shorten the list.
  if (cardinality == Cardinality::Multivalued) rows.resize(size_t{num_docs} + 1, count);
}

// f32 keys in IEEE 754 total order: unsigned comparison of the result.
uint32_t total_order_key(float f) {
  // Negative floats have all bits flipped, so that larger magnitudes sort lower; the others only
  // get the top bit set. For example -1.0 gives 407FFFFF, -0.0 gives 7FFFFFFF, 0.0 gives 80000000
  // and 1.0 gives BF800000.
  const uint32_t b = std::bit_cast<uint32_t>(f);
  return (b & 0x8000'0000u) != 0 ? ~b : b | 0x8000'0000u;
}

}  // namespace

// The stream starts with a NewDoc and its rows strictly increase, which the replay code relies on.
// The cardinality only moves up, from Full through Optional to Multivalued.
template <class V>
void ColumnWriter::record(uint32_t row, const V& value, stacker::MemoryArena& arena) {
  // The next row without a gap, computed in 64 bits so that a last row of 4294967295 does not wrap
  // to 0. Before the first value it is 0, so the first row can never be taken for a repeat.
  const uint64_t expected = has_last_row ? uint64_t{last_row} + 1 : 0;
  if (row < expected) {
    // The same row again, or a lower one: the value joins the last row.
    cardinality = Cardinality::Multivalued;
  } else {
    // A jump leaves rows without a value: after rows 0 and 1 the expected row is 2, so row 3 makes
    // a Full column Optional. The max keeps a Multivalued column as it is.
    if (row > expected) cardinality = std::max(cardinality, Cardinality::Optional);
    operations.extend_from_slice(arena, encode_new_doc(row).span());
    last_row = row;
    has_last_row = 1;
  }
  operations.extend_from_slice(arena, encode_value(value).span());
}

// Accounts for rows after the last recorded one, which record cannot know about. A Full column
// with last row 2 is Optional in a segment of 5 documents, and so is a forced column without
// values when there is at least one document.
Cardinality ColumnWriter::get_cardinality(uint32_t num_docs) const {
  const uint64_t expected = has_last_row ? uint64_t{last_row} + 1 : 0;
  return num_docs > expected ? std::max(cardinality, Cardinality::Optional) : cardinality;
}

// Without a row table the recorded bytes are returned unchanged. With one, each operation is
// decoded, tagged with its new row, sorted and encoded again. For the table {1, 0}, the stream
// NewDoc(0) a NewDoc(1) b becomes NewDoc(0) b NewDoc(1) a.
template <class V>
void ColumnWriter::operations_in_order(const stacker::MemoryArena& arena,
                                       std::optional<std::span<const uint32_t>> old_to_new,
                                       std::vector<uint8_t>& buffer) const {
  buffer.clear();
  operations.read_to_end(arena, buffer);
  if (!old_to_new) return;
  std::vector<std::pair<uint32_t, ColumnOperation<V>>> keyed;
  std::span<const uint8_t> cursor = buffer;
  uint32_t current = 0;
  while (std::optional<ColumnOperation<V>> op = decode_operation<V>(cursor)) {
    if (op->is_new_doc()) {
      if (op->row >= old_to_new->size()) common::fatal("row beyond the old-to-new row table");
      current = (*old_to_new)[op->row];
      op->row = current;
    }
    // A value carries no row of its own, so it takes the key of the NewDoc before it.
    keyed.emplace_back(current, *op);
  }
  // A row's NewDoc precedes its values in the stream, and the sort is stable.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The cursor reads from this buffer, so it may be emptied only after the last operation is
  // decoded. Encoding afresh is needed because a new row number can take a different number of
  // bytes.
  buffer.clear();
  for (const auto& [key, op] : keyed) {
    const EncodedOperation e = encode_operation(op);
    buffer.insert(buffer.end(), e.bytes, e.bytes + e.len);
  }
}

// When both integer types fit, I64 wins: 1 and 2 give I64, adding 2^63 gives U64, and adding -1 to
// those gives F64.
NumericalType NumericalColumnWriter::numerical_type() const {
  if (forced) return forced_type;
  if (fits_i64) return NumericalType::I64;
  if (fits_u64) return NumericalType::U64;
  return NumericalType::F64;
}

// F64 is open to every unforced column since integers can be converted to it. A new column accepts
// all three types, as both flags start at 1.
bool NumericalColumnWriter::is_type_accepted(NumericalType t) const {
  if (forced) return t == forced_type;
  switch (t) {
    case NumericalType::I64: return fits_i64 != 0;
    case NumericalType::U64: return fits_u64 != 0;
    case NumericalType::F64: return true;
  }
  return false;
}

ColumnarWriter::ColumnarWriter() = default;

// The callback gets a copy of the stored record, or a default one with the flag true when the
// column is new, and the result is stored even if nothing changed. An empty callback is thus
// enough to create a column.
template <class Rec, class F>
void ColumnarWriter::update(stacker::OwnedArenaHashMap& map, Name column, F&& fn) {
  check_name(column);
  map.mutate_or_create<Rec>(column, [&](const Rec* current) {
    Rec rec = current ? *current : Rec{};
    fn(rec, current == nullptr);
    return rec;
  });
}

common::Status<IoErrorPtr> ColumnarWriter::record_numerical(uint32_t row, Name column, NumericalValue value) {
  std::optional<NumericalType> refused_for;
  update<NumericalColumnWriter>(numerical_columns_, column, [&](NumericalColumnWriter& w, bool) {
    // The types must be equal, not just convertible: a column forced to U64 refuses I64(5).
    // Returning here leaves the flags and the stream untouched.
    if (w.forced && w.forced_type != value.type) {
      refused_for = w.forced_type;
      return;
    }
    // The flags only ever go from 1 to 0, so the final type does not depend on the order of the
    // values. They are updated for forced columns too, but no longer decide anything there.
    switch (value.type) {
      case NumericalType::I64: w.fits_u64 = w.fits_u64 && value.as_i64() >= 0; break;
      case NumericalType::U64:
        // The bound is strict: 2^63 - 2 still fits, while 2^63 - 1 given as U64 rules out I64.
        w.fits_i64 = w.fits_i64 && value.as_u64() < uint64_t{std::numeric_limits<int64_t>::max()};
        break;
      // The type decides, not the value, so even F64(1.0) rules out both integer types.
      case NumericalType::F64: w.fits_i64 = w.fits_u64 = 0; break;
    }
    w.column.record(row, value, arena_);
  });
  if (refused_for)
    return common::err(common::make_io_error(
        common::IoErrorKind::InvalidInput,
        common::format("Input type forbidden. This column has been forced to type {}, received {}",
                       numerical_type_name(*refused_for), numerical_type_name(value.type))));
  return common::Unit{};
}

// Stored as I64 numbers, which lets sort_order and write_column decode these streams as
// NumericalValue.
void ColumnarWriter::record_datetime(uint32_t row, Name column, int64_t nanos) {
  update<ColumnWriter>(datetime_columns_, column,
                       [&](ColumnWriter& w, bool) { w.record(row, NumericalValue::from_i64(nanos), arena_); });
}

void ColumnarWriter::record_bool(uint32_t row, Name column, bool value) {
  update<ColumnWriter>(bool_columns_, column, [&](ColumnWriter& w, bool) { w.record(row, value, arena_); });
}

void ColumnarWriter::record_ip_addr(uint32_t row, Name column, const Ipv6Addr& value) {
  update<ColumnWriter>(ip_addr_columns_, column, [&](ColumnWriter& w, bool) { w.record(row, value, arena_); });
}

void ColumnarWriter::record_bytes(uint32_t row, Name column, std::span<const uint8_t> value) {
  update<StrOrBytesColumnWriter>(bytes_columns_, column, [&](StrOrBytesColumnWriter& w, bool is_new) {
    // Byte and text columns share the list of dictionaries, and a name used in both maps gets two.
    // The id must be set on creation, because the default 0 would point at the first column's
    // dictionary.
    if (is_new) {
      w.dictionary_id = static_cast<uint32_t>(dictionaries_.size());
      dictionaries_.emplace_back();
    }
    // The stream holds only the provisional id; write_column replaces it with the final ordinal
    // once the dictionary is complete.
    const uint32_t id = dictionaries_[w.dictionary_id].get_or_allocate_id(value, arena_);
    w.column.record(row, UnorderedId{id}, arena_);
  });
}

void ColumnarWriter::record_str(uint32_t row, Name column, std::string_view value) {
  update<StrOrBytesColumnWriter>(str_columns_, column, [&](StrOrBytesColumnWriter& w, bool is_new) {
    if (is_new) {
      w.dictionary_id = static_cast<uint32_t>(dictionaries_.size());
      dictionaries_.emplace_back();
    }
    const uint32_t id = dictionaries_[w.dictionary_id].get_or_allocate_id(name_of(value), arena_);
    w.column.record(row, UnorderedId{id}, arena_);
  });
}

void ColumnarWriter::force_column_type(Name column, ColumnType type, bool sort_values_within_row) {
  if (sort_values_within_row && type != ColumnType::Bytes && type != ColumnType::Str)
    common::fatal("sort_values_within_row is only allowed for Bytes and Str columns");
  switch (type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: {
      // Relies on both enums giving the three numerical types the same codes; serialize makes the
      // reverse cast.
      const auto t = static_cast<NumericalType>(column_type_code(type));
      update<NumericalColumnWriter>(numerical_columns_, column, [&](NumericalColumnWriter& w, bool) {
        // Forcing the same type again is accepted. For an unforced column the values recorded so
        // far decide: after I64(-1), I64 and F64 are allowed but U64 is fatal.
        if (!w.is_type_accepted(t))
          common::fatal("assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)");
        w.forced = 1;
        w.forced_type = t;
      });
      return;
    }
    case ColumnType::Bytes:
    case ColumnType::Str:
      update<StrOrBytesColumnWriter>(type == ColumnType::Str ? str_columns_ : bytes_columns_, column,
                                     [&](StrOrBytesColumnWriter& w, bool is_new) {
                                       if (is_new) {
                                         w.dictionary_id = static_cast<uint32_t>(dictionaries_.size());
                                         dictionaries_.emplace_back();
                                       }
                                       // Set on each call, so the last call wins, and it also
                                       // applies to values already recorded because sorting
                                       // happens at write time.
                                       w.sort_values_within_row = sort_values_within_row ? 1 : 0;
                                     });
      return;
    case ColumnType::Bool: update<ColumnWriter>(bool_columns_, column, [](ColumnWriter&, bool) {}); return;
    case ColumnType::IpAddr: update<ColumnWriter>(ip_addr_columns_, column, [](ColumnWriter&, bool) {}); return;
    case ColumnType::DateTime: update<ColumnWriter>(datetime_columns_, column, [](ColumnWriter&, bool) {}); return;
  }
}

uint64_t ColumnarWriter::mem_usage() const {
  // Counts whole pages, used or not, but not the buffers kept for serialising. One page in each of
  // the seven arenas and 24 slots in all make 7,340,032 + 192 = 7,340,224 bytes.
  uint64_t pages = arena_.num_pages();
  uint64_t slots = 0;
  for (const stacker::OwnedArenaHashMap* m : {&numerical_columns_, &datetime_columns_, &bool_columns_,
                                              &ip_addr_columns_, &bytes_columns_, &str_columns_}) {
    pages += m->arena().num_pages();
    slots += m->capacity();
  }
  for (const DictionaryBuilder& d : dictionaries_) slots += d.capacity();
  return pages * stacker::kPageSize + 8 * slots;
}

// For values 5, none and 2 the ascending result is {1, 2, 0}: new row 0 is old row 1. serialize
// wants the opposite direction, here {2, 0, 1}, so the result must be inverted before it is passed
// on.
std::vector<uint32_t> ColumnarWriter::sort_order(Name column, uint32_t num_docs, bool reversed) const {
  std::optional<ColumnWriter> w;
  // When a name exists in both maps, the numerical column is used.
  if (const auto n = find<NumericalColumnWriter>(numerical_columns_, column)) w = n->column;
  else w = find<ColumnWriter>(datetime_columns_, column);
  if (!w) return {};
  std::vector<uint8_t> ops;
  w->operations.read_to_end(arena_, ops);
  struct Scored {
    uint32_t key;
    uint32_t row;
  };
  std::vector<Scored> scored;
  scored.reserve(num_docs);
  const uint32_t zero = total_order_key(0.0f);
  std::optional<uint32_t> current;
  uint32_t next = 0;
  std::span<const uint8_t> cursor = ops;
  while (const auto op = decode_operation<NumericalValue>(cursor)) {
    if (op->is_new_doc()) {
      current = op->row;
      continue;
    }
    if (!current) continue;  // a further value of the row: only the first counts
    // Rows skipped by the stream count as 0.0. Filling them here keeps scored in row order with
    // one entry per row, so that its size is the next row to fill after the loop.
    for (uint32_t d = next; d < *current; ++d) scored.push_back({zero, d});
    double v = 0;
    switch (op->value.type) {
      case NumericalType::I64: v = static_cast<double>(op->value.as_i64()); break;
      case NumericalType::U64: v = static_cast<double>(op->value.as_u64()); break;
      case NumericalType::F64: v = op->value.as_f64(); break;
    }
    // Narrowing to f32 creates ties: 16777216 and 16777217 get the same key, and so can date-times
    // that are more than a minute apart. Tied rows keep their recorded order.
    scored.push_back({total_order_key(static_cast<float>(v)), *current});
    next = *current + 1;
    current.reset();
  }
  for (uint64_t d = scored.size(); d < num_docs; ++d) scored.push_back({zero, static_cast<uint32_t>(d)});
  // Descending order needs its own comparison; reversing the ascending result would also reverse
  // the order of tied rows.
  if (reversed) {
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.key > b.key; });
  } else {
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.key < b.key; });
  }
  std::vector<uint32_t> out;
  out.reserve(scored.size());
  for (const Scored& s : scored) out.push_back(s.row);
  return out;
}

// Name and record address point into the map, so no column may be recorded while these references
// are in use.
struct ColumnarWriter::ColumnRef {
  std::span<const uint8_t> name;  // in its map's arena
  ColumnType type;
  const stacker::OwnedArenaHashMap* map;
  stacker::Addr record;
};

IoStatus ColumnarWriter::serialize(uint32_t num_docs, std::optional<std::span<const uint32_t>> old_to_new,
                                   ByteSink& output) {
  std::vector<ColumnRef> columns;
  auto gather = [&](const stacker::OwnedArenaHashMap& map, std::optional<ColumnType> type) {
    map.for_each([&](std::span<const uint8_t> name, stacker::Addr record) {
      const ColumnType t =
          type ? *type
               : static_cast<ColumnType>(map.read<NumericalColumnWriter>(record).numerical_type());
      columns.push_back({name, t, &map, record});
    });
  };
  gather(numerical_columns_, std::nullopt);
  gather(bytes_columns_, ColumnType::Bytes);
  gather(str_columns_, ColumnType::Str);
  gather(bool_columns_, ColumnType::Bool);
  gather(ip_addr_columns_, ColumnType::IpAddr);
  gather(datetime_columns_, ColumnType::DateTime);
  // Names compare as unsigned bytes, a prefix first. One name may come from several maps but then
  // has different types, so no two entries are equal and the unstable sort still gives one fixed
  // order.
  std::sort(columns.begin(), columns.end(), [](const ColumnRef& a, const ColumnRef& b) {
    const auto c = std::lexicographical_compare_three_way(a.name.begin(), a.name.end(), b.name.begin(), b.name.end());
    return c != 0 ? c < 0 : column_type_code(a.type) < column_type_code(b.type);
  });

  ColumnarSerializer serializer(output);
  for (const ColumnRef& c : columns) {
    ColumnSerializer& out = serializer.start_column(c.name, c.type);
    KEL_TRY_STATUS(write_column(c, num_docs, old_to_new, out));
    KEL_TRY_STATUS(out.finalize());
  }
  return serializer.finalize(num_docs);
}

IoStatus ColumnarWriter::write_column(const ColumnRef& c, uint32_t num_docs,
                                      std::optional<std::span<const uint32_t>> old_to_new, ByteSink& out) {
  // Only these two buffers need clearing here: operations_in_order clears ops_ and expand clears
  // rows_.
  values_.clear();
  ips_.clear();
  std::optional<SpanValueSource<uint32_t>> row_source;
  auto index_for = [&](Cardinality cardinality) {  // once rows_ is complete
    // The source views rows_, which may move while expand is still adding to it. It is declared
    // outside the lambda because the returned index points to it and must stay valid until the
    // column is written.
    row_source.emplace(rows_);
    return SerializableColumnIndex{cardinality, &*row_source, num_docs};
  };
  switch (c.type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: {
      const NumericalColumnWriter w = c.map->read<NumericalColumnWriter>(c.record);
      const NumericalType t = w.numerical_type();
      w.column.operations_in_order<NumericalValue>(arena_, old_to_new, ops_);
      // The cardinality comes from the recorded rows even when they are reordered. That holds as
      // long as old_to_new is a permutation of the segment's rows, which leaves the number of
      // empty rows unchanged.
      const Cardinality cardinality = w.column.get_cardinality(num_docs);
      expand<NumericalValue>(ops_, cardinality, num_docs, rows_,
                             [&](const NumericalValue& v) { values_.push_back(coerce_to_column_type(v, t)); });
      return serialize_u64_column(index_for(cardinality), SpanValueSource<uint64_t>(values_), out);
    }
    case ColumnType::DateTime: {
      const ColumnWriter w = c.map->read<ColumnWriter>(c.record);
      w.operations_in_order<NumericalValue>(arena_, old_to_new, ops_);
      const Cardinality cardinality = w.get_cardinality(num_docs);
      expand<NumericalValue>(ops_, cardinality, num_docs, rows_,
                             [&](const NumericalValue& v) { values_.push_back(i64_to_u64(v.as_i64())); });
      return serialize_u64_column(index_for(cardinality), SpanValueSource<uint64_t>(values_), out);
    }
    case ColumnType::Bool: {
      const ColumnWriter w = c.map->read<ColumnWriter>(c.record);
      w.operations_in_order<bool>(arena_, old_to_new, ops_);
      const Cardinality cardinality = w.get_cardinality(num_docs);
      expand<bool>(ops_, cardinality, num_docs, rows_, [&](bool v) { values_.push_back(v ? 1 : 0); });
      return serialize_u64_column(index_for(cardinality), SpanValueSource<uint64_t>(values_), out);
    }
    case ColumnType::IpAddr: {
      const ColumnWriter w = c.map->read<ColumnWriter>(c.record);
      w.operations_in_order<Ipv6Addr>(arena_, old_to_new, ops_);
      const Cardinality cardinality = w.get_cardinality(num_docs);
      expand<Ipv6Addr>(ops_, cardinality, num_docs, rows_, [&](const Ipv6Addr& v) { ips_.push_back(v); });
      return serialize_ip_addr_column(index_for(cardinality), SpanValueSource<Ipv6Addr>(ips_), out);
    }
    case ColumnType::Bytes:
    case ColumnType::Str: {
      const StrOrBytesColumnWriter w = c.map->read<StrOrBytesColumnWriter>(c.record);
      DictionaryColumnWriter dictionary(out);
      // The dictionary comes first because expand needs its mapping to turn provisional ids into
      // ordinals.
      const TermOrdinalMapping mapping = KEL_TRY(dictionaries_[w.dictionary_id].serialize(arena_, dictionary));
      w.column.operations_in_order<UnorderedId>(arena_, old_to_new, ops_);
      const Cardinality cardinality = w.column.get_cardinality(num_docs);
      expand<UnorderedId>(ops_, cardinality, num_docs, rows_,
                          [&](UnorderedId id) { values_.push_back(mapping.to_ord(id.id)); });
      // Only a multi-valued column has row starts in rows_; for an optional one it holds row ids.
      // With starts [0,2,2,3] the ranges 0 to 2, 2 to 2 and 2 to 3 are sorted separately, and
      // repeated terms stay.
      if (cardinality == Cardinality::Multivalued && w.sort_values_within_row) {
        for (size_t d = 0; d + 1 < rows_.size(); ++d)
          std::sort(values_.begin() + rows_[d], values_.begin() + rows_[d + 1]);
      }
      return dictionary.finish(index_for(cardinality), SpanValueSource<uint64_t>(values_));
    }
  }
  common::fatal("unknown column type");
}

// Instantiated here for every value kind a column holds: callers outside this file (the tests)
// need them, and an optimised build may inline every use here and emit no copy of its own.
using Arena = stacker::MemoryArena;
// Numerical and date-time columns share this instance. A new value kind needs a line here, one in
// the list below and an instance of decode_operation, whose header gives no body.
template void ColumnWriter::record<NumericalValue>(uint32_t, const NumericalValue&, Arena&);
template void ColumnWriter::record<bool>(uint32_t, const bool&, Arena&);
template void ColumnWriter::record<Ipv6Addr>(uint32_t, const Ipv6Addr&, Arena&);
template void ColumnWriter::record<UnorderedId>(uint32_t, const UnorderedId&, Arena&);
using OldToNew = std::optional<std::span<const uint32_t>>;
using OpsBuffer = std::vector<uint8_t>;
template void ColumnWriter::operations_in_order<NumericalValue>(const Arena&, OldToNew, OpsBuffer&) const;
template void ColumnWriter::operations_in_order<bool>(const Arena&, OldToNew, OpsBuffer&) const;
template void ColumnWriter::operations_in_order<Ipv6Addr>(const Arena&, OldToNew, OpsBuffer&) const;
template void ColumnWriter::operations_in_order<UnorderedId>(const Arena&, OldToNew, OpsBuffer&) const;

}  // namespace morvane::columnar
