/*
 * Re-types opened columns without rewriting them. A conversion first decides from the column type,
 * and for some pairs from its minimum or maximum, whether each value can be represented. It then
 * wraps the shared values in a view that converts on read and pairs that view with the original
 * index. Each mapping supplies forward for values going out and inverse for range bounds going in.
 */
#include "morvane-columnar/src/columnar/dynamic_column.h"

#include <array>
#include <cmath>
#include <limits>

namespace morvane::columnar {

namespace {

// Values of shared inner values through an increasing mapping: forward reads, inverse translates
// the bounds of a range search, which then runs on the inner values.
template <class T, class U, class Map>
class MappedSharedValues final : public ColumnValues<T> {
 public:
  // Shares ownership of the inner values, so the view stays valid after the column it was made
  // from is gone.
  explicit MappedSharedValues(ColumnValuesPtr<U> inner) : inner_(std::move(inner)) {}
  T get_val(uint32_t row) const override { return Map::forward(inner_->get_val(row)); }
  // Batches go to the inner values in pieces, so a codec decodes them without a call per value.
  void get_vals(std::span<const uint32_t> rows, std::span<T> out) const override {
    if (rows.size() != out.size()) detail::length_mismatch();
    std::array<U, 128> buf;
    // The stack buffer bounds the memory of a batch: 300 rows are read as pieces of 128, 128 and
    // 44. It is needed because the inner type U differs from the output type T.
    for (size_t i = 0; i < rows.size(); i += buf.size()) {
      const size_t k = std::min(buf.size(), rows.size() - i);
      inner_->get_vals(rows.subspan(i, k), std::span<U>(buf.data(), k));
      for (size_t j = 0; j < k; ++j) out[i + j] = Map::forward(buf[j]);
    }
  }
  void get_range(uint64_t start, std::span<T> out) const override {
    std::array<U, 128> buf;
    for (size_t i = 0; i < out.size(); i += buf.size()) {
      const size_t k = std::min(buf.size(), out.size() - i);
      // The inner read is offset by what is already filled: with start 1000, the second piece
      // begins at row 1128.
      inner_->get_range(start + i, std::span<U>(buf.data(), k));
      for (size_t j = 0; j < k; ++j) out[i + j] = Map::forward(buf[j]);
    }
  }
  void get_row_ids_for_value_range(ValueRange<T> values, RowRange rows, std::vector<uint32_t>& out) const override {
    inner_->get_row_ids_for_value_range({Map::inverse(values.lo), Map::inverse(values.hi)}, rows, out);
  }
  // A mapping that keeps order sends the smallest inner value to the smallest outer one, so
  // neither bound needs a scan.
  T min_value() const override { return Map::forward(inner_->min_value()); }
  T max_value() const override { return Map::forward(inner_->max_value()); }
  uint32_t num_vals() const override { return inner_->num_vals(); }

 private:
  ColumnValuesPtr<U> inner_;
};

// 2^63 and 2^64 as doubles (exact).
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Doubles represent integers exactly up to 2^53; beyond that neighbours can merge, as 2^53 + 1
// becomes 2^53.
struct I64AsF64 {
  static double forward(int64_t v) { return static_cast<double>(v); }
  static int64_t inverse(double v) {
    if (std::isnan(v)) return 0;
    // The comparison includes 2^63 itself, which is one past the largest int64_t. Casting a double
    // outside the integer's range is undefined in C++, so the bounds are clamped before the cast.
    if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
    if (v < -kTwo63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
  }
};
struct U64AsF64 {
  static double forward(uint64_t v) { return static_cast<double>(v); }
  static uint64_t inverse(double v) {
    if (std::isnan(v) || v < 0) return 0;
    if (v >= kTwo64) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
  }
};
// Keeps order just for values up to 2^63 - 1, which coerce_numerical checks before it builds this
// view.
struct U64AsI64 {
  static int64_t forward(uint64_t v) { return static_cast<int64_t>(v); }
  static uint64_t inverse(int64_t v) { return static_cast<uint64_t>(v); }
};
struct I64AsU64 {
  static uint64_t forward(int64_t v) { return static_cast<uint64_t>(v); }
  static int64_t inverse(uint64_t v) { return static_cast<int64_t>(v); }
};
template <class T>
struct Monotonic {
  static uint64_t forward(T v) { return encode_u64(v); }
  static T inverse(uint64_t v) { return decode_u64<T>(v); }
};

template <class T, class Map, class U>
Column<T> mapped(const Column<U>& c) {
  // The index is passed on as it is: the view changes what a value reads as, not which row holds
  // it.
  return Column<T>(c.index(), std::make_shared<MappedSharedValues<T, U, Map>>(c.values()));
}

}  // namespace

std::optional<DynamicColumn> DynamicColumn::coerce_numerical(NumericalType target) const {
  const auto* i64 = get_if<Column<int64_t>>();
  const auto* u64 = get_if<Column<uint64_t>>();
  const auto* f64 = get_if<Column<double>>();
  switch (target) {
    case NumericalType::I64:
      if (type_ == ColumnType::I64) return *this;
      if (type_ == ColumnType::U64 && u64->max_value() <= uint64_t{std::numeric_limits<int64_t>::max()})
        return DynamicColumn(ColumnType::I64, mapped<int64_t, U64AsI64>(*u64));
      return std::nullopt;
    case NumericalType::U64:
      if (type_ == ColumnType::U64) return *this;
      // A single negative value refuses the whole column, since -1 would read as 2^64 - 1.
      if (type_ == ColumnType::I64 && i64->min_value() >= 0)
        return DynamicColumn(ColumnType::U64, mapped<uint64_t, I64AsU64>(*i64));
      return std::nullopt;
    case NumericalType::F64:
      if (type_ == ColumnType::F64 && f64) return *this;
      if (type_ == ColumnType::I64) return DynamicColumn(ColumnType::F64, mapped<double, I64AsF64>(*i64));
      if (type_ == ColumnType::U64) return DynamicColumn(ColumnType::F64, mapped<double, U64AsF64>(*u64));
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Column<Ipv6Addr>> DynamicColumn::into_ip_addr_column() const {
  if (const auto* c = get_if<Column<Ipv6Addr>>()) return *c;
  return std::nullopt;
}

std::optional<Column<uint64_t>> DynamicColumn::to_u64_monotonic_column() const {
  switch (type_) {
    case ColumnType::U64: return *get_if<Column<uint64_t>>();
    case ColumnType::I64: return mapped<uint64_t, Monotonic<int64_t>>(*get_if<Column<int64_t>>());
    case ColumnType::F64: return mapped<uint64_t, Monotonic<double>>(*get_if<Column<double>>());
    case ColumnType::Bool: return mapped<uint64_t, Monotonic<bool>>(*get_if<Column<bool>>());
    case ColumnType::DateTime:
      return mapped<uint64_t, Monotonic<common::DateTime>>(*get_if<Column<common::DateTime>>());
    default: return std::nullopt;
  }
}

}  // namespace morvane::columnar
