/*
 * Maps a schema field kind to the column type its fast field is declared with, or to none when no
 * single type can be declared.
 */
#include "morvane/src/fastfield/column_types.h"

namespace morvane::fastfield {

std::optional<columnar::ColumnType> declared_column_type(schema::FieldKind kind) {
  using columnar::ColumnType;
  switch (kind) {
    case schema::FieldKind::Str: return ColumnType::Str;
    case schema::FieldKind::U64: return ColumnType::U64;
    case schema::FieldKind::I64: return ColumnType::I64;
    case schema::FieldKind::F64: return ColumnType::F64;
    case schema::FieldKind::Bool: return ColumnType::Bool;
    case schema::FieldKind::Date: return ColumnType::DateTime;
    // Facets share Str with text fields, so the column type alone does not tell them apart.
    case schema::FieldKind::Facet: return ColumnType::Str;
    case schema::FieldKind::Bytes: return ColumnType::Bytes;
    case schema::FieldKind::JsonObject: return std::nullopt;
    case schema::FieldKind::IpAddr: return ColumnType::IpAddr;
  }
  // Reached only when kind holds none of the values listed above.
  return std::nullopt;
}

}  // namespace morvane::fastfield
