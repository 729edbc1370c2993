/*
 * Gives column and numerical types their names, "?" for a value outside the enumerators, and turns
 * stored codes into column types after a range check.
 */
#include "morvane-columnar/src/value.h"

namespace morvane::columnar {

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::I64: return "I64";
    case ColumnType::U64: return "U64";
    case ColumnType::F64: return "F64";
    case ColumnType::Bytes: return "Bytes";
    case ColumnType::Str: return "Str";
    case ColumnType::Bool: return "Bool";
    case ColumnType::IpAddr: return "IpAddr";
    case ColumnType::DateTime: return "DateTime";
  }
  return "?";
}

std::optional<ColumnType> column_type_from_code(uint8_t code) {
  // Codes 0 to 7 have no gaps, so one upper bound keeps the cast on a named enumerator.
  if (code > kMaxColumnTypeCode) return std::nullopt;
  return static_cast<ColumnType>(code);
}

std::string_view numerical_type_name(NumericalType type) {
  switch (type) {
    case NumericalType::I64: return "I64";
    case NumericalType::U64: return "U64";
    case NumericalType::F64: return "F64";
  }
  return "?";
}

}  // namespace morvane::columnar
