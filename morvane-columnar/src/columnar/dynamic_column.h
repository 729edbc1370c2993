// DynamicColumn: an opened column of any type, and the value views that re-type columns
// (numeric coercion, the order-preserving u64 view the merge reads).
#pragma once

#include <optional>
#include <variant>

#include "morvane-columnar/src/column.h"
#include "morvane-columnar/src/dictionary/bytes_column.h"
#include "morvane-columnar/src/value.h"

namespace morvane::columnar {

class DynamicColumn {
 public:
  using Variant = std::variant<Column<bool>, Column<int64_t>, Column<uint64_t>, Column<double>, Column<Ipv6Addr>,
                               Column<common::DateTime>, BytesColumn, StrColumn>;

  DynamicColumn(ColumnType type, Variant v) : type_(type), v_(std::move(v)) {}

  ColumnType column_type() const { return type_; }
  const Variant& variant() const { return v_; }
  // The column when it holds that kind (BytesColumn for Bytes, StrColumn for Str), else null.
  template <class C>
  const C* get_if() const {
    return std::get_if<C>(&v_);
  }

  // I64, U64 and F64 columns seen as the target kind: U64 to I64 when max_value <= 2^63 - 1 (bits
  // unchanged), I64 to U64 when min_value >= 0, I64 and U64 to F64 (nearest double). A column of
  // the target kind comes back unchanged; every other pair gives none.
  std::optional<DynamicColumn> coerce_numerical(NumericalType target) const;
  // The IpAddr column, or none.
  std::optional<Column<Ipv6Addr>> into_ip_addr_column() const;
  // I64, U64, F64, Bool and DateTime columns with their values seen through encode_u64 (same
  // index); none for IpAddr, Bytes and Str.
  std::optional<Column<uint64_t>> to_u64_monotonic_column() const;

 private:
  ColumnType type_;
  Variant v_;
};

}  // namespace morvane::columnar
