/*
 * Opens typed column bytes by cutting them at the trailing index length, decoding index and values
 * separately and comparing their row counts before a Column joins the two. The same split and
 * check serve ordinary columns and the compact-code view of addresses; only the values decoder
 * differs. It also builds the view that gives a document a single value, and instantiates the
 * templates for the supported types.
 */
#include "morvane-columnar/src/column.h"

#include "morvane-columnar/src/column_values/compact_space.h"
#include "morvane-columnar/src/column_values/u64_codecs.h"
#include "morvane-common/byte_reader.h"

namespace morvane::columnar {

namespace {

// One value a document: its first value, or the fallback.
template <class T>
class DefaultedColumnValues final : public ColumnValues<T> {
 public:
  // Takes the column by value, so the view keeps its own index and a share of the values and can
  // outlive the column it was made from.
  DefaultedColumnValues(Column<T> column, T fallback) : column_(std::move(column)), fallback_(fallback) {
    switch (column_.index().kind()) {
      case ColumnIndex::Kind::Empty: num_vals_ = 0; break;
      case ColumnIndex::Kind::Full: num_vals_ = column_.values()->num_vals(); break;
      default: num_vals_ = column_.num_docs(); break;
    }
  }
  T get_val(uint32_t doc) const override { return column_.first_value(doc).value_or(fallback_); }
  // Documents of `docs` (clipped to the document count) whose value lies in `values`.
  void get_row_ids_for_value_range(ValueRange<T> values, RowRange docs, std::vector<uint32_t>& out) const override {
    const uint32_t end = std::min(docs.end, num_vals_);
    // Tests document by document because a document without a value counts as holding the
    // fallback, which a search over the stored rows would never find.
    for (uint32_t d = docs.start; d < end; ++d) {
      const T v = get_val(d);
      if (values.lo <= v && v <= values.hi) out.push_back(d);
    }
  }
  T min_value() const override { return column_.min_value(); }
  T max_value() const override { return column_.max_value(); }
  uint32_t num_vals() const override { return num_vals_; }

 private:
  Column<T> column_;
  T fallback_;
  uint32_t num_vals_ = 0;
};

struct TypedParts {
  ColumnIndex index;
  common::OwnedBytes values;
};

// The length sits at the end, so the parts are found from the back. For 10 bytes ending in the
// length 3, the body is 6 bytes: the index takes [0, 3) and the values [3, 6).
common::Result<TypedParts, IoErrorPtr> split_typed(const common::OwnedBytes& bytes) {
  if (bytes.len() < 4) return common::err(invalid_data("column shorter than its index length"));
  const size_t body_len = bytes.len() - 4;
  const uint32_t index_len = common::load_le<uint32_t>(bytes.data() + body_len);
  // Must come before the slices below, which would otherwise be asked for bytes outside the body.
  if (index_len > body_len) return common::err(invalid_data("column index longer than the column"));
  ColumnIndex index = KEL_TRY(ColumnIndex::deserialize(bytes.slice(0, index_len)));
  return TypedParts{std::move(index), bytes.slice(index_len, body_len)};
}

// The index must account for exactly the stored values, so no row it hands out lies beyond them.
common::Status<IoErrorPtr> check_rows(const ColumnIndex& index, uint32_t num_vals) {
  // A full index is not compared, since it stores no count and takes its documents from the number
  // of values.
  if (const OptionalIndex* o = index.optional(); o && o->num_non_null_rows() != num_vals)
    return common::err(invalid_data("optional index and values disagree on the number of rows"));
  if (const MultiValueIndex* m = index.multivalued(); m && m->total_rows() != num_vals)
    return common::err(invalid_data("multi-valued index and values disagree on the number of rows"));
  return common::Unit{};
}

}  // namespace

template <class T>
ColumnValuesPtr<T> Column<T>::first_value_or_default(T fallback) const {
  return std::make_shared<DefaultedColumnValues<T>>(*this, fallback);
}

template <class T>
common::Result<Column<T>, IoErrorPtr> open_typed_column(common::OwnedBytes bytes) {
  TypedParts parts = KEL_TRY(split_typed(bytes));
  ColumnValuesPtr<T> values;
  // Addresses are 128 bits wide and have a codec of their own. Choosing at compile time keeps the
  // u64 codecs from being instantiated for them.
  if constexpr (std::is_same_v<T, Ipv6Addr>) {
    values = KEL_TRY(open_u128_column_values(std::move(parts.values)));
  } else {
    values = KEL_TRY(open_u64_column_values<T>(std::move(parts.values)));
  }
  // Runs once both parts are decoded, because the number of values is known only from the values
  // block.
  KEL_TRY_STATUS(check_rows(parts.index, values->num_vals()));
  return Column<T>(std::move(parts.index), std::move(values));
}

common::Result<Column<uint64_t>, IoErrorPtr> open_compact_code_column(common::OwnedBytes bytes) {
  TypedParts parts = KEL_TRY(split_typed(bytes));
  ColumnValuesPtr<uint64_t> values = KEL_TRY(open_u128_as_compact_u64(std::move(parts.values)));
  KEL_TRY_STATUS(check_rows(parts.index, values->num_vals()));
  return Column<uint64_t>(std::move(parts.index), std::move(values));
}

#define KEL_COLUMNAR_DEFINE(T) \
  template class Column<T>;    \
  template common::Result<Column<T>, IoErrorPtr> open_typed_column<T>(common::OwnedBytes);
// These definitions match the extern template declarations in the header. A type missing from the
// list would compile there only where its template body is visible.
KEL_COLUMNAR_FOR_EACH_COLUMN_TYPE(KEL_COLUMNAR_DEFINE)
#undef KEL_COLUMNAR_DEFINE

}  // namespace morvane::columnar
