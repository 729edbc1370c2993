// Key and value codecs: how every type the database stores is named, sized, encoded and ordered.
//
// The B-trees store and compare raw bytes; a codec gives them a type's persisted name, its fixed
// width (none for variable-width types), its alignment (1 for every type here) and, for key types,
// the order of two encoded keys. The catalogue records name, width and alignment when a table is
// created and checks them on every later open.
//
// Byte layouts (all integers little-endian):
//   TypeName record            1 classification byte (1 internal, 2 user-defined), UTF-8 name
//   "&str", "&[u8]"            the bytes themselves
//   "()"                       no bytes
//   "halv::SavepointId"        u64
//   "halv::TransactionIdWithPagination"  u64 transaction id, u64 pagination id
//   "halv::AllocatorStateKey"  u8 tag (0 region, 1 region tracker, 2 transaction id), u32 region
//   "halv::PageList"           u16 count n, n packed page numbers (u64); the value may be longer
//                              (reserved for a full chunk): readers take the first n and stop
//   "halv::SerializedSavepoint" the storage layer's savepoint record (page_store/savepoint.h)
//
// The key orders themselves are the B-tree's (btree_base.h): they never fail and read no byte
// outside their operands. Decoders of whole records (type names, page lists) return
// StorageError::Corrupted for malformed bytes; decoders of single keys treat them as fatal.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halv/src/tree_store/btree_base.h"
#include "halv/src/tree_store/page_store/error.h"
#include "halv/src/tree_store/page_store/header.h"
#include "halv/src/tree_store/page_store/page_manager.h"
#include "halv/src/tree_store/page_store/savepoint.h"

namespace halv {

using AllocatorStateKey = tree_store::page_store::AllocatorStateKey;
using BtreeHeader = tree_store::page_store::BtreeHeader;
using PageNumber = tree_store::page_store::PageNumber;
using StorageError = tree_store::page_store::StorageError;
using TransactionId = tree_store::page_store::TransactionId;
using SavepointId = uint64_t;

using Bytes = tree_store::Bytes;

inline Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The persisted name of a type.
struct TypeName {
  enum class Classification : uint8_t { Internal = 1, UserDefined = 2 };

  Classification classification = Classification::Internal;
  std::string name;

  static TypeName internal(std::string name) { return TypeName{Classification::Internal, std::move(name)}; }
  std::vector<uint8_t> to_bytes() const;
  // Empty bytes, a classification other than 1 or 2, or a name that is not UTF-8: Corrupted.
  static morvane::common::Result<TypeName, StorageError> from_bytes(Bytes bytes);
  bool operator==(const TypeName&) const = default;
};

TypeName str_type_name();    // "&str"
TypeName unit_type_name();   // "()"
TypeName bytes_type_name();  // "&[u8]"

// Whether the bytes are well-formed UTF-8.
bool is_utf8(Bytes bytes);

// The text of "&str" bytes; not UTF-8 is Corrupted.
morvane::common::Result<std::string_view, StorageError> str_from_bytes(Bytes bytes);

// (transaction id, pagination id): the key of the page-list tables and of the legacy freed tree.
struct TransactionIdWithPagination {
  TransactionId transaction_id = 0;
  uint64_t pagination_id = 0;

  std::array<uint8_t, 16> to_bytes() const;
  // Exactly 16 bytes, else fatal.
  static TransactionIdWithPagination from_bytes(Bytes bytes);
  static std::strong_ordering compare(Bytes a, Bytes b) { return tree_store::transaction_id_with_pagination_compare(a, b); }
  auto operator<=>(const TransactionIdWithPagination&) const = default;
};
// The legacy freed tree's key: the same two u64 and the same order, without a catalogue entry.
using LegacyFreedKey = TransactionIdWithPagination;

// The "allocator_state" key codec over the storage layer's AllocatorStateKey.
AllocatorStateKey allocator_state_key_from_bytes(Bytes bytes);  // fatal on a malformed key

// SavepointId as stored: eight bytes; another length is fatal.
std::array<uint8_t, 8> savepoint_id_to_bytes(SavepointId id);
SavepointId savepoint_id_from_bytes(Bytes bytes);

// Page lists. Value lengths reserved per chunk (count + pages * 8).
inline constexpr size_t page_list_reserved_len(size_t pages) { return 2 + 8 * pages; }
// The first `count` page numbers; a count that runs past the value is Corrupted.
morvane::common::Result<std::vector<PageNumber>, StorageError> page_list_from_bytes(Bytes bytes);
// Writes count and pages into a reserved value from the front; the value must hold them (fatal).
void page_list_write(std::span<uint8_t> value, std::span<const PageNumber> pages);

// Codecs, one struct per type: type_name(), fixed_width(), alignment and, for key types, compare().
struct StrCodec {
  static TypeName type_name() { return str_type_name(); }
  static constexpr std::optional<uint32_t> fixed_width() { return std::nullopt; }
  static constexpr uint32_t alignment = 1;
  static std::strong_ordering compare(Bytes a, Bytes b) { return tree_store::str_key_compare(a, b); }
};
struct UnitCodec {
  static TypeName type_name() { return unit_type_name(); }
  static constexpr std::optional<uint32_t> fixed_width() { return 0; }
  static constexpr uint32_t alignment = 1;
  static std::strong_ordering compare(Bytes a, Bytes b) { return tree_store::unit_key_compare(a, b); }
};
struct BytesCodec {
  static TypeName type_name() { return bytes_type_name(); }
  static constexpr std::optional<uint32_t> fixed_width() { return std::nullopt; }
  static constexpr uint32_t alignment = 1;
};
struct SavepointIdCodec {
  static TypeName type_name() { return TypeName::internal("halv::SavepointId"); }
  static constexpr std::optional<uint32_t> fixed_width() { return 8; }
  static constexpr uint32_t alignment = 1;
  static std::strong_ordering compare(Bytes a, Bytes b) { return tree_store::savepoint_id_compare(a, b); }
};
struct SerializedSavepointCodec {
  static TypeName type_name() { return TypeName::internal("halv::SerializedSavepoint"); }
  static constexpr std::optional<uint32_t> fixed_width() { return std::nullopt; }
  static constexpr uint32_t alignment = 1;
};
struct TransactionIdWithPaginationCodec {
  static TypeName type_name() { return TypeName::internal("halv::TransactionIdWithPagination"); }
  static constexpr std::optional<uint32_t> fixed_width() { return 16; }
  static constexpr uint32_t alignment = 1;
  static std::strong_ordering compare(Bytes a, Bytes b) { return TransactionIdWithPagination::compare(a, b); }
};
using LegacyFreedKeyCodec = TransactionIdWithPaginationCodec;
struct PageListCodec {
  static TypeName type_name() { return TypeName::internal("halv::PageList"); }
  static constexpr std::optional<uint32_t> fixed_width() { return std::nullopt; }
  static constexpr uint32_t alignment = 1;
};
struct AllocatorStateKeyCodec {
  static TypeName type_name() { return TypeName::internal("halv::AllocatorStateKey"); }
  static constexpr std::optional<uint32_t> fixed_width() { return 5; }
  static constexpr uint32_t alignment = 1;
  static std::strong_ordering compare(Bytes a, Bytes b) { return tree_store::allocator_state_key_compare(a, b); }
};

}  // namespace halv
