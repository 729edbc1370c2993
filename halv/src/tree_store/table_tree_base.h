// The stored table definition: the catalogue's value for each table name.
//
// Record layout (all integers little-endian); the same text with a worked example is in
// TABLES.md beside this file:
//   0   u8    table type: 3 normal, 4 multimap (1 and 2 are legacy types, refused)
//   1   u64   table length (entries)
//   9   u8    root present (any non-zero byte reads as present)
//   10  32    root record: packed page number u64, checksum u128 (low half first), length u64;
//             32 zero bytes when absent
//   42  u8    key has a fixed width       43  u32  fixed key width (0 when none)
//   47  u8    value has a fixed width     48  u32  fixed value width (0 when none)
//   52  u32   key alignment               56  u32  value alignment
//   60  u32   length L of the key type-name record
//   64  L     key type-name record, then the value type-name record to the end
//
// The record's length depends only on the two type names, so re-encoding a definition with a new
// root and length gives a record of the same length (the in-place catalogue write relies on it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halv/src/types.h"

namespace halv::tree_store {

using TableError = page_store::TableError;

enum class TableType : uint8_t { Normal = 0, Multimap = 1 };

struct StoredTableDefinition {
  TableType table_type = TableType::Normal;
  uint64_t table_length = 0;
  std::optional<BtreeHeader> table_root;
  std::optional<uint32_t> fixed_key_width;
  std::optional<uint32_t> fixed_value_width;
  uint32_t key_alignment = 1;
  uint32_t value_alignment = 1;
  TypeName key_type_name;
  TypeName value_type_name;

  template <class K, class V>
  static StoredTableDefinition new_empty(TableType type) {
    return StoredTableDefinition{type,         0, std::nullopt, K::fixed_width(), V::fixed_width(),
                                 K::alignment, V::alignment, K::type_name(), V::type_name()};
  }

  // Never reads beyond the record. A record shorter than the fields it announces, a legacy or
  // unknown type byte, or a malformed type name is StorageError::Corrupted.
  static morvane::common::Result<StoredTableDefinition, StorageError> from_bytes(Bytes bytes);
  std::vector<uint8_t> to_bytes() const;

  // Sets the root and a length that repeats the root's (0 without a root).
  void set_root(std::optional<BtreeHeader> root, uint64_t length) {
    table_root = root;
    table_length = length;
  }

  // The table-type and alignment check (first step of the type check).
  morvane::common::Status<TableError> check_table_type(TableType requested, const std::string& name) const;
  // Type names, then fixed widths, against the codecs K and V.
  morvane::common::Status<TableError> check_types(const std::string& name, const TypeName& key_name,
                                                  std::optional<uint32_t> key_width,
                                                  const TypeName& value_name,
                                                  std::optional<uint32_t> value_width) const;
  template <class K, class V>
  morvane::common::Status<TableError> check_types(const std::string& name) const {
    return check_types(name, K::type_name(), K::fixed_width(), V::type_name(), V::fixed_width());
  }

  bool operator==(const StoredTableDefinition&) const = default;
};

// The catalogue trees' value encoder.
inline std::vector<uint8_t> table_definition_to_bytes(const StoredTableDefinition& d) { return d.to_bytes(); }

}  // namespace halv::tree_store
