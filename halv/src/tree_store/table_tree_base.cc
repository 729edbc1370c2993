/*
 * Converts a table's catalogue record between its in-memory form and bytes, and checks a decoded
 * record against the table type and codecs a caller asks for. The encoder appends fields in
 * sequence while the decoder reads them at fixed offsets, so a change to one must be mirrored in
 * the other. Decoding rejects a malformed record with a storage error, whereas the two checks
 * return table errors about a well-formed record that does not fit the request.
 */
#include "halv/src/tree_store/table_tree_base.h"

#include <limits>

#include "halv/src/tree_store/page_store/bitmap.h"
#include "morvane-common/byte_order.h"
#include "morvane-common/fmt.h"

namespace halv::tree_store {

using morvane::common::err;
using morvane::common::format;
using morvane::common::Unit;
using page_store::kBtreeHeaderSize;

namespace {

// Sum of the fields before the names: 1 + 8 + 1 + 32 + 5 + 5 + 4 + 4 + 4 = 64.
constexpr size_t kFixedPartLen = 64;
constexpr uint8_t kNormalByte = 3;
constexpr uint8_t kMultimapByte = 4;

// Takes five bytes whether or not a width is set, which keeps later offsets fixed. The flag
// separates none (0, then 0) from a width of zero (1, then 0); a width of 8 gives 01 08 00 00 00.
void put_optional_width(std::vector<uint8_t>& out, const std::optional<uint32_t>& w) {
  out.push_back(w ? 1 : 0);
  morvane::common::append_le<uint32_t>(out, w.value_or(0));
}

}  // namespace

std::vector<uint8_t> StoredTableDefinition::to_bytes() const {
  std::vector<uint8_t> key_name = key_type_name.to_bytes();
  std::vector<uint8_t> value_name = value_type_name.to_bytes();
  // The key name's length is stored in 32 bits, so a longer one would be truncated by the cast
  // below.
  KEL_ASSERT(key_name.size() <= std::numeric_limits<uint32_t>::max());
  std::vector<uint8_t> out;
  out.reserve(kFixedPartLen + key_name.size() + value_name.size());
  out.push_back(table_type == TableType::Normal ? kNormalByte : kMultimapByte);
  morvane::common::append_le<uint64_t>(out, table_length);
  out.push_back(table_root ? 1 : 0);
  // Stays zeroed without a root, so the header's bytes are written either way.
  uint8_t root[kBtreeHeaderSize] = {};
  if (table_root) table_root->to_bytes(root);
  out.insert(out.end(), root, root + kBtreeHeaderSize);
  put_optional_width(out, fixed_key_width);
  put_optional_width(out, fixed_value_width);
  morvane::common::append_le<uint32_t>(out, key_alignment);
  morvane::common::append_le<uint32_t>(out, value_alignment);
  morvane::common::append_le<uint32_t>(out, static_cast<uint32_t>(key_name.size()));
  out.insert(out.end(), key_name.begin(), key_name.end());
  out.insert(out.end(), value_name.begin(), value_name.end());
  return out;
}

Result<StoredTableDefinition, StorageError> StoredTableDefinition::from_bytes(Bytes b) {
  auto corrupted = [](std::string what) {
    return err(StorageError::corrupted(format("table definition {}", what)));
  };
  if (b.empty()) return corrupted("record is empty");
  StoredTableDefinition d;
  // The type is judged before the size, so a short record of a legacy type is reported as legacy.
  switch (b[0]) {
    case kNormalByte: d.table_type = TableType::Normal; break;
    case kMultimapByte: d.table_type = TableType::Multimap; break;
    case 1:
    case 2: return corrupted(format("of legacy table type {}", b[0]));
    default: return corrupted(format("of unknown table type {}", b[0]));
  }
  // Covers every fixed offset read below and keeps the subtraction in the name-length check from
  // wrapping.
  if (b.size() < kFixedPartLen) return corrupted(format("record of {} bytes", b.size()));
  d.table_length = morvane::common::load_le<uint64_t>(b.data() + 1);
  if (b[9] != 0) d.table_root = BtreeHeader::from_bytes(b.data() + 10);
  if (b[42] != 0) d.fixed_key_width = morvane::common::load_le<uint32_t>(b.data() + 43);
  if (b[47] != 0) d.fixed_value_width = morvane::common::load_le<uint32_t>(b.data() + 48);
  d.key_alignment = morvane::common::load_le<uint32_t>(b.data() + 52);
  d.value_alignment = morvane::common::load_le<uint32_t>(b.data() + 56);
  uint64_t key_name_len = morvane::common::load_le<uint32_t>(b.data() + 60);
  // In a 70-byte record 6 bytes follow the fixed part: a length of 7 is refused, while 6 passes
  // and leaves an empty value name for the type-name decoder to judge.
  if (key_name_len > b.size() - kFixedPartLen)
    return corrupted(format("key type name of {} bytes past the record's end", key_name_len));
  Bytes key_name = b.subspan(kFixedPartLen, key_name_len);
  Bytes value_name = b.subspan(kFixedPartLen + key_name_len);
  d.key_type_name = KEL_TRY(TypeName::from_bytes(key_name));
  d.value_type_name = KEL_TRY(TypeName::from_bytes(value_name));
  return d;
}

Status<TableError> StoredTableDefinition::check_table_type(TableType requested, const std::string& name) const {
  if (table_type == TableType::Multimap && requested == TableType::Normal)
    return err(TableError::is_multimap(name));
  if (table_type == TableType::Normal && requested == TableType::Multimap)
    return err(TableError::is_not_multimap(name));
  // Only an alignment of 1 is accepted, whatever type was requested.
  if (key_alignment != 1)
    return err(TableError::definition_changed(key_type_name.name, fixed_key_width, key_alignment));
  if (value_alignment != 1)
    return err(TableError::definition_changed(value_type_name.name, fixed_value_width, value_alignment));
  return Unit{};
}

Status<TableError> StoredTableDefinition::check_types(const std::string& name, const TypeName& key_name,
                                                      std::optional<uint32_t> key_width,
                                                      const TypeName& value_name,
                                                      std::optional<uint32_t> value_width) const {
  // Names come first, so a table differing in both name and width reports a type mismatch.
  if (key_type_name != key_name || value_type_name != value_name)
    return err(TableError::type_mismatch(name, key_type_name.name, value_type_name.name));
  // The names already match here, so only the layout differs. A stored width of none also differs
  // from any set width, and the error carries the stored one.
  if (fixed_key_width != key_width)
    return err(TableError::definition_changed(key_name.name, fixed_key_width, key_alignment));
  if (fixed_value_width != value_width)
    return err(TableError::definition_changed(value_name.name, fixed_value_width, value_alignment));
  return Unit{};
}

}  // namespace halv::tree_store
