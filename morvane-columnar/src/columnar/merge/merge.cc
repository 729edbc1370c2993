/*
 * Merges several columnar inputs into one output, a column group at a time. The row order is
 * checked against the readers first, and handles are then gathered into a sorted map keyed by name
 * and type category. For each group the columns are opened and checked, those without surviving
 * values are dropped, one output type is chosen and the rest are coerced to it, and index and
 * values are written. Throughout, position i in a handle, column, index or row-count list means
 * input i, so absent columns keep an empty slot instead of being removed.
 */
#include "morvane-columnar/src/columnar/merge/merge.h"

#include <array>
#include <limits>

#include "morvane-columnar/src/column_index/merge/merge_column_index.h"
#include "morvane-columnar/src/column_values/merge/merged_column_values.h"
#include "morvane-columnar/src/columnar/column_serializers.h"
#include "morvane-columnar/src/columnar/merge/merge_dict_column.h"
#include "morvane-columnar/src/columnar/serializer.h"
#include "morvane-common/fmt.h"

namespace morvane::columnar {

namespace {

IoErrorPtr invalid_input(std::string message) {
  return common::make_io_error(common::IoErrorKind::InvalidInput, std::move(message));
}

bool holds_zero_byte(std::string_view name) { return name.find('\0') != std::string_view::npos; }

// The index and the values count of an opened column (of its term ordinals for Bytes and Str).
struct ColumnShape {
  const ColumnIndex* index;
  uint32_t num_vals;
};

// Visits whichever column type is held. The returned index pointer points into the column, so the
// shape must not outlive it or be used after the column is moved.
ColumnShape shape_of(const DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> ColumnShape {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, BytesColumn>) {
          return {&c.ordinal_column().index(), c.ordinal_column().values()->num_vals()};
        } else if constexpr (std::is_same_v<C, StrColumn>) {
          return {&c.bytes.ordinal_column().index(), c.bytes.ordinal_column().values()->num_vals()};
        } else {
          return {&c.index(), c.values()->num_vals()};
        }
      },
      column.variant());
}

// Lets Bytes and Str share one merge path, since a StrColumn wraps a BytesColumn. Null means the
// column has no dictionary.
const BytesColumn* bytes_of(const DynamicColumn& column) {
  if (const auto* b = column.get_if<BytesColumn>()) return b;
  if (const auto* s = column.get_if<StrColumn>()) return &s->bytes;
  return nullptr;
}

// The documents a column's index covers; Full covers one document a value.
uint32_t covered_rows(const ColumnShape& shape) {
  switch (shape.index->kind()) {
    case ColumnIndex::Kind::Full: return shape.num_vals;
    case ColumnIndex::Kind::Optional: return shape.index->optional()->num_rows();
    case ColumnIndex::Kind::Multivalued: return shape.index->multivalued()->num_docs();
    case ColumnIndex::Kind::Empty: return shape.index->num_docs(0);
  }
  return 0;
}

// Stacking copies row starts as they are: they must rise from 0 (the reader only clamps them).
IoStatus check_row_starts(const MultiValueIndex& index) {
  const ColumnValues<uint32_t>& starts = *index.start_index_column();
  const uint32_t n = starts.num_vals();
  std::array<uint32_t, 1024> buf;
  // Carried across blocks, so a fall between the last start of one block and the first of the next
  // is caught too. Starts 0, 2, 2, 5 pass, the repeated 2 being a row without values; 0, 3, 2
  // fail.
  uint32_t previous = 0;
  for (uint32_t at = 0; at < n;) {
    const uint32_t take = std::min<uint32_t>(n - at, buf.size());
    starts.get_range(at, std::span<uint32_t>(buf.data(), take));
    for (uint32_t i = 0; i < take; ++i) {
      if ((at == 0 && i == 0 && buf[0] != 0) || buf[i] < previous)
        return common::err(invalid_data("multi-valued column index whose row starts do not rise from 0"));
      previous = buf[i];
    }
    at += take;
  }
  return common::Unit{};
}

// Whether some alive row holds a value of the column.
bool has_alive_value(const ColumnIndex& index, const common::ReadOnlyBitSet& alive) {
  switch (index.kind()) {
    case ColumnIndex::Kind::Empty: return false;
    // Every row has a value here, so one alive row is enough.
    case ColumnIndex::Kind::Full: return alive.iter().next().has_value();
    case ColumnIndex::Kind::Optional: {
      const OptionalIndex& opt = *index.optional();
      // Ranks are visited in rising order, and the search stops at the first non-null row that is
      // alive.
      OptionalIndex::SelectCursor cursor = opt.select_cursor();
      for (uint32_t k = 0; k < opt.num_non_null_rows(); ++k)
        if (alive.contains(cursor.select(k))) return true;
      return false;
    }
    case ColumnIndex::Kind::Multivalued: {
      // Walks the alive rows and stops at the first one whose value range is not empty.
      auto it = alive.iter();
      for (std::optional<uint32_t> d = it.next(); d; d = it.next())
        if (!index.value_row_ids(*d).empty()) return true;
      return false;
    }
  }
  return false;
}

// The order must describe these readers; its rows must exist in them.
IoStatus check_row_order(const MergeRowOrder& order, std::span<const uint32_t> row_counts) {
  const size_t n = row_counts.size();
  if (const MergeRowOrder::Stacked* s = order.stacked()) {
    if (s->row_ends.size() != n)
      return common::err(invalid_input(
          common::format("stacked merge order over {} inputs for {} columnar files", s->row_ends.size(), n)));
    for (size_t i = 0; i < n; ++i) {
      const uint32_t start = i == 0 ? 0 : s->row_ends[i - 1];
      // row_ends are running totals: inputs of 3 and 4 rows need ends 3 and 7. Testing for a
      // falling end first keeps the unsigned subtraction from wrapping round.
      if (s->row_ends[i] < start || s->row_ends[i] - start != row_counts[i])
        return common::err(invalid_data(common::format(
            "columnar file {} holds {} rows, which its place in the stacked merge order does not match", i,
            row_counts[i])));
    }
    return common::Unit{};
  }
  const MergeRowOrder::Shuffled& s = *order.shuffled();
  if (s.alive_bitsets.size() != n)
    return common::err(invalid_input(
        common::format("shuffled merge order with {} alive sets for {} columnar files", s.alive_bitsets.size(), n)));
  // Merged row numbers are 32-bit, so the number of rows has to fit in a uint32_t.
  if (s.new_to_old.size() > std::numeric_limits<uint32_t>::max())
    return common::err(invalid_input("merged columnar of more than 2^32 - 1 rows"));
  // An input may come without an alive set, in which case no row of it is treated as deleted.
  // Where there is one, its max_value has to equal the row count exactly.
  for (size_t i = 0; i < n; ++i)
    if (s.alive_bitsets[i] && s.alive_bitsets[i]->max_value() != row_counts[i])
      return common::err(invalid_data(common::format("alive set over {} rows for columnar file {} of {} rows",
                                                     s.alive_bitsets[i]->max_value(), i, row_counts[i])));
  for (const RowAddress& a : s.new_to_old) {
    // Comes first because segment_ord indexes both row_counts and alive_bitsets just below.
    if (a.segment_ord >= n)
      return common::err(invalid_input(common::format("merge row order naming input {} of {}", a.segment_ord, n)));
    if (a.row_id >= row_counts[a.segment_ord])
      return common::err(invalid_data(common::format("merge row order naming row {} of columnar file {} of {} rows",
                                                     a.row_id, a.segment_ord, row_counts[a.segment_ord])));
    // Terms and cardinalities are decided by the alive rows: a deleted row could bring a value
    // whose term was left out, or a row shape the merged index does not allow.
    if (const auto& set = s.alive_bitsets[a.segment_ord]; set && !set->contains(a.row_id))
      return common::err(invalid_input(
          common::format("merge row order naming row {} of columnar file {}, which is deleted", a.row_id, a.segment_ord)));
  }
  return common::Unit{};
}

// Serves the five types that have an order-preserving u64 form. Both lists get one entry per
// input, so that the positions used by the merge order find the right column.
IoStatus write_u64_based(const ColumnsToMerge& group, std::span<const uint32_t> row_counts,
                         const MergeRowOrder& order, ByteSink& out) {
  std::vector<ColumnIndex> indexes;
  std::vector<ColumnValuesPtr<uint64_t>> values;
  for (size_t i = 0; i < group.columns.size(); ++i) {
    std::optional<Column<uint64_t>> c;
    if (group.columns[i]) c = group.columns[i]->to_u64_monotonic_column();
    if (c) {
      indexes.push_back(c->index());
      values.push_back(c->values());
    } else {
      // An absent column still has to account for its rows: an empty index over them keeps the
      // rows of later inputs in place, and the null values pointer fills the matching slot.
      indexes.push_back(ColumnIndex::empty(row_counts[i]));
      values.emplace_back();
    }
  }
  const MergedColumnIndex index = merge_column_index(indexes, order);
  const MergedColumnValues<uint64_t> merged(indexes, values, order);
  return serialize_u64_column(index.serializable(), merged, out);
}

// Follows the same steps as write_u64_based, but keeps the 128-bit addresses as they are and hands
// them to the address serializer.
IoStatus write_ip_addr(const ColumnsToMerge& group, std::span<const uint32_t> row_counts, const MergeRowOrder& order,
                       ByteSink& out) {
  std::vector<ColumnIndex> indexes;
  std::vector<ColumnValuesPtr<Ipv6Addr>> values;
  for (size_t i = 0; i < group.columns.size(); ++i) {
    std::optional<Column<Ipv6Addr>> c;
    if (group.columns[i]) c = group.columns[i]->into_ip_addr_column();
    if (c) {
      indexes.push_back(c->index());
      values.push_back(c->values());
    } else {
      indexes.push_back(ColumnIndex::empty(row_counts[i]));
      values.emplace_back();
    }
  }
  const MergedColumnIndex index = merge_column_index(indexes, order);
  const MergedColumnValues<Ipv6Addr> merged(indexes, values, order);
  return serialize_ip_addr_column(index.serializable(), merged, out);
}

IoStatus write_bytes_or_str(const ColumnsToMerge& group, std::span<const uint32_t> row_counts,
                            const MergeRowOrder& order, ByteSink& out) {
  std::vector<ColumnIndex> indexes;
  // Plain pointers into the group's columns, null where an input has none, so the group must stay
  // alive and unchanged until the merge call returns.
  std::vector<const BytesColumn*> columns;
  for (size_t i = 0; i < group.columns.size(); ++i) {
    const BytesColumn* c = group.columns[i] ? bytes_of(*group.columns[i]) : nullptr;
    // The index comes from the term ordinals, as these are the per-row values of a dictionary
    // column.
    indexes.push_back(c ? c->ordinal_column().index() : ColumnIndex::empty(row_counts[i]));
    columns.push_back(c);
  }
  const MergedColumnIndex index = merge_column_index(indexes, order);
  return merge_bytes_or_str_column(index, columns, order, out);
}

}  // namespace

ColumnTypeCategory column_type_category(ColumnType type) {
  switch (type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: return ColumnTypeCategory::Numerical;
    case ColumnType::Bytes: return ColumnTypeCategory::Bytes;
    case ColumnType::Str: return ColumnTypeCategory::Str;
    case ColumnType::Bool: return ColumnTypeCategory::Bool;
    case ColumnType::IpAddr: return ColumnTypeCategory::IpAddr;
    case ColumnType::DateTime: return ColumnTypeCategory::DateTime;
  }
  // Reached just for a value outside the enumerators, since the switch handles each of them.
  return ColumnTypeCategory::Numerical;
}

common::Result<MergeGroups, IoErrorPtr> group_columns_for_merge(std::span<const ColumnarReader* const> readers,
                                                               std::span<const RequiredColumn> required) {
  MergeGroups groups;
  // Creates the group on first use with one empty slot per reader. On later calls the resize
  // changes nothing, so handles already stored are kept.
  auto group_of = [&](const std::string& name, ColumnType type) -> ColumnHandlesToMerge& {
    ColumnHandlesToMerge& g = groups[{name, column_type_category(type)}];
    g.columns.resize(readers.size());
    return g;
  };
  for (const RequiredColumn& r : required) {
    if (holds_zero_byte(r.name))
      return common::err(invalid_input("required column name holding the byte 0, which no column name may hold"));
    ColumnHandlesToMerge& g = group_of(r.name, r.type);
    // Requiring "a" as I64 and again as U64 is a conflict, because both fall in the Numerical
    // group. Requiring it twice as I64 is accepted, and I64 beside Str makes two separate groups.
    if (g.required_type && *g.required_type != r.type)
      return common::err(invalid_input("Required column conflicts with another required column of the same type category."));
    g.required_type = r.type;
  }
  for (size_t i = 0; i < readers.size(); ++i) {
    for (auto& [name, handle] : KEL_TRY(readers[i]->list_columns())) {
      // A writer stores a 0 byte of a name as '0'; a key holding one is damaged, and merging it
      // under its listed name would write keys out of order.
      if (holds_zero_byte(name)) return common::err(invalid_data("column key whose name holds the byte 0"));
      const ColumnType type = handle.column_type();
      group_of(name, type).columns[i] = std::move(handle);
    }
  }
  return groups;
}

// A required type keeps the group even when no input has a column, so the merged file still gets
// that column.
bool ColumnsToMerge::is_empty() const {
  if (required_type) return false;
  for (const auto& c : columns)
    if (c) return false;
  return true;
}

// The group must not be empty: without a required type, at least one column has to be present or
// the assertion fails. merge_columnar skips empty groups before calling this.
ColumnType ColumnsToMerge::column_type_after_merge() const {
  if (required_type) return *required_type;
  std::optional<ColumnType> only;
  bool mixed = false;
  for (const auto& c : columns) {
    if (!c) continue;
    // Comparing with the previous present column is enough, because the flag stays set: I64, U64,
    // I64 is marked mixed at the second column.
    if (only && *only != c->column_type()) mixed = true;
    only = c->column_type();
  }
  KEL_ASSERT(only.has_value());
  if (!mixed) return *only;
  constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Each flag holds until some column rules that type out. I64 with minimum -5 beside U64 with
  // maximum 10 clears just fits_u64 and gives I64. With a U64 maximum of 2^63 instead, both are
  // cleared and the result is F64.
  bool fits_i64 = true, fits_u64 = true;
  for (const auto& c : columns) {
    if (!c) continue;
    switch (c->column_type()) {
      case ColumnType::I64: {
        const Column<int64_t>& col = *c->get_if<Column<int64_t>>();
        if (col.min_value() < 0 || col.max_value() < 0) fits_u64 = false;
        break;
      }
      case ColumnType::U64: {
        const Column<uint64_t>& col = *c->get_if<Column<uint64_t>>();
        // 2^63 - 1 itself counts as not fitting.
        if (col.min_value() >= kI64Max || col.max_value() >= kI64Max) fits_i64 = false;
        break;
      }
      // One F64 column settles the result, as neither integer type can stand for doubles in
      // general.
      case ColumnType::F64:
        fits_i64 = false;
        fits_u64 = false;
        break;
      // Types of other categories cannot get here from group_columns_for_merge: their groups hold
      // one type each, so they are not mixed.
      default: common::fatal("All columns re required to be numerical");
    }
  }
  if (fits_i64) return ColumnType::I64;
  return fits_u64 ? ColumnType::U64 : ColumnType::F64;
}

// Leaves a slot empty when the input has no column, the column has no values, or no alive row
// holds one. This happens before the type is chosen, so a dropped column has no say in it: an F64
// column whose rows are all deleted does not turn an I64 group into F64.
common::Result<ColumnsToMerge, IoErrorPtr> open_merge_group_columns(const ColumnHandlesToMerge& group,
                                                                   std::span<const uint32_t> row_counts,
                                                                   const MergeRowOrder& order) {
  ColumnsToMerge out;
  out.required_type = group.required_type;
  out.columns.resize(group.columns.size());
  const MergeRowOrder::Shuffled* shuffled = order.shuffled();
  for (size_t i = 0; i < group.columns.size(); ++i) {
    if (!group.columns[i]) continue;
    const DynamicColumnHandle& handle = *group.columns[i];
    DynamicColumn column = KEL_TRY(handle.open());
    const ColumnShape shape = shape_of(column);
    // Such a column is dropped before the checks below, so its row coverage is not compared.
    if (shape.num_vals == 0) continue;
    // The index must speak for every row of its input. A column covering 90 rows of a 100-row
    // input would put the rows of later inputs in the wrong place.
    if (covered_rows(shape) != row_counts[i])
      return common::err(invalid_data(common::format("column covering {} rows in columnar file {} of {} rows",
                                                     covered_rows(shape), i, row_counts[i])));
    // Each term of a dictionary takes at least one byte, so a larger count is damage (and would
    // size the term renumbering table).
    if (const BytesColumn* b = bytes_of(column); b && b->num_terms() > handle.num_bytes())
      return common::err(invalid_data("column dictionary counting more terms than it has bytes"));
    if (const MultiValueIndex* mv = shape.index->multivalued(); mv && order.stacked() != nullptr)
      KEL_TRY_STATUS(check_row_starts(*mv));
    // The index pointer in shape refers to the local column, so this test has to run before the
    // column is moved into the output.
    if (shuffled != nullptr && shuffled->alive_bitsets[i] && !has_alive_value(*shape.index, *shuffled->alive_bitsets[i]))
      continue;
    out.columns[i] = std::move(column);
  }
  return out;
}

// Replaces columns in place and stops at the first one that cannot be converted; those before it
// are already converted by then. Absent columns are passed over.
IoStatus coerce_columns_to_type(ColumnType target, std::vector<std::optional<DynamicColumn>>& columns) {
  const bool numerical = column_type_category(target) == ColumnTypeCategory::Numerical;
  for (auto& c : columns) {
    if (!c) continue;
    if (numerical) {
      // The cast carries the column type's code over to NumericalType, so the two enums must agree
      // on the codes of the numerical types.
      std::optional<DynamicColumn> coerced = c->coerce_numerical(static_cast<NumericalType>(column_type_code(target)));
      // Within merge_columnar this needs a required type, such as U64 for a column holding -1. A
      // type worked out from the columns is one that each of them can be coerced to.
      if (!coerced) return common::err(invalid_input(""));
      c = std::move(coerced);
    } else if (c->column_type() != target) {
      return common::err(invalid_input(common::format("Cannot coerce column of type `{}` to `{}`",
                                                      column_type_name(c->column_type()), column_type_name(target))));
    }
  }
  return common::Unit{};
}

// The order and column names are checked before any output, but columns are checked as their group
// is opened. An error can therefore come after earlier groups are written.
IoStatus merge_columnar(std::span<const ColumnarReader* const> readers, std::span<const RequiredColumn> required,
                        MergeRowOrder order, ByteSink& output) {
  std::vector<uint32_t> row_counts;
  row_counts.reserve(readers.size());
  for (const ColumnarReader* r : readers) row_counts.push_back(r->num_rows());
  KEL_TRY_STATUS(check_row_order(order, row_counts));

  MergeGroups groups = KEL_TRY(group_columns_for_merge(readers, required));
  ColumnarSerializer serializer(output);
  // Taking the first entry of the sorted map each time writes the columns in key order.
  while (!groups.empty()) {
    // Each group is released once written: only one group's columns are open at a time.
    auto node = groups.extract(groups.begin());
    // Refers to the key inside node, which keeps it valid for the whole pass although the entry
    // has left the map.
    const std::string& name = node.key().first;
    ColumnsToMerge columns = KEL_TRY(open_merge_group_columns(node.mapped(), row_counts, order));
    // Skipped before start_column, so a group that contributes nothing leaves no trace in the
    // output.
    if (columns.is_empty()) continue;
    const ColumnType type = columns.column_type_after_merge();
    // Comes before start_column, so a failed coercion does not leave a column begun. The writers
    // below also rely on it, since they expect the present columns to share one type.
    KEL_TRY_STATUS(coerce_columns_to_type(type, columns.columns));
    ColumnSerializer& column_out = serializer.start_column(name, type);
    switch (type) {
      case ColumnType::I64:
      case ColumnType::U64:
      case ColumnType::F64:
      case ColumnType::Bool:
      case ColumnType::DateTime: KEL_TRY_STATUS(write_u64_based(columns, row_counts, order, column_out)); break;
      case ColumnType::IpAddr: KEL_TRY_STATUS(write_ip_addr(columns, row_counts, order, column_out)); break;
      case ColumnType::Bytes:
      case ColumnType::Str: KEL_TRY_STATUS(write_bytes_or_str(columns, row_counts, order, column_out)); break;
    }
    // Closes this column before the next pass starts another one on the same serializer.
    KEL_TRY_STATUS(column_out.finalize());
  }
  // Runs even when no group was written, so the row count of the merged order is passed on for a
  // file without columns too.
  return serializer.finalize(order.num_rows());
}

}  // namespace morvane::columnar
