// The database header at file offset 0: layout fields and two checksummed commit slots.
// Byte layout and a worked example: FORMAT.md beside this file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "halv/src/tree_store/page_store/base.h"
#include "halv/src/tree_store/page_store/error.h"
#include "halv/src/tree_store/page_store/layout.h"
#include "halv/src/tree_store/page_store/xxh3.h"

namespace halv::tree_store::page_store {

inline constexpr std::array<uint8_t, 9> kMagic = {'h', 'a', 'l', 'v', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
inline constexpr size_t DB_HEADER_SIZE = 320;
inline constexpr uint8_t FILE_FORMAT_VERSION2 = 2;
inline constexpr uint8_t FILE_FORMAT_VERSION3 = 3;
inline constexpr size_t kCommitSlotSize = 128;
inline constexpr size_t kBtreeHeaderSize = 32;
inline constexpr uint8_t kRegionFormatVersion = 1;

// Root record of one tree.
struct BtreeHeader {
  PageNumber root;
  u128 checksum = 0;
  uint64_t length = 0;

  void to_bytes(uint8_t out[kBtreeHeaderSize]) const;
  static BtreeHeader from_bytes(const uint8_t in[kBtreeHeaderSize]);
  bool operator==(const BtreeHeader&) const = default;
};

struct CommitSlot {
  uint8_t version = FILE_FORMAT_VERSION2;
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;
  std::optional<BtreeHeader> freed_root;
  uint64_t transaction_id = 0;

  std::array<uint8_t, kCommitSlotSize> to_bytes() const;
  // (slot, corrupt): a checksum mismatch only sets `corrupt`. Version 1 is UpgradeRequired, other
  // versions outside 2..3 and presence bytes other than 0/1 (in a slot whose checksum holds) are
  // Corrupted.
  static Result<std::pair<CommitSlot, bool>, DatabaseError> from_bytes(std::span<const uint8_t> bytes);
  bool operator==(const CommitSlot&) const = default;
};

struct RepairInfo {
  bool invalid_magic_number = false;
  bool primary_slot_corrupt = false;
  bool secondary_slot_corrupt = false;
};

struct DatabaseHeader {
  uint8_t primary_slot = 0;
  bool recovery_required = false;
  bool two_phase_commit = true;
  uint32_t page_size = 0;
  uint32_t region_header_pages = 0;
  uint32_t region_max_data_pages = 0;
  uint32_t full_region_count = 0;
  uint32_t trailing_region_data_pages = 0;
  PageNumber region_tracker;
  std::array<CommitSlot, 2> slots;

  static DatabaseHeader make(const DatabaseLayout& layout, PageNumber region_tracker, uint8_t version);

  // Parses the 320 header bytes. The magic is compared, not required. Besides the slots, the layout
  // fields are checked (page size a power of two of at least 320, a non-empty layout whose length
  // fits in 64 bits), as the rest of the engine computes offsets from them.
  static Result<std::pair<DatabaseHeader, RepairInfo>, DatabaseError> from_bytes(
      std::span<const uint8_t> bytes);
  std::array<uint8_t, DB_HEADER_SIZE> to_bytes(bool include_magic) const;

  DatabaseLayout layout() const;
  void set_layout(const DatabaseLayout& layout);

  const CommitSlot& primary() const { return slots[primary_slot]; }
  CommitSlot& primary() { return slots[primary_slot]; }
  const CommitSlot& secondary() const { return slots[primary_slot ^ 1]; }
  CommitSlot& secondary() { return slots[primary_slot ^ 1]; }
  void swap_primary_slot() { primary_slot ^= 1; }

  // At open after an unclean close: true when the primary stays, false when it was switched.
  Result<bool, StorageError> choose_primary_slot(const RepairInfo& info);

  bool operator==(const DatabaseHeader&) const = default;
};

}  // namespace halv::tree_store::page_store
