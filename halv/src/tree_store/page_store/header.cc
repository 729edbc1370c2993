/*
 * Converts the database header between its 320 bytes on disk and the in-memory structs, and
 * decides which commit slot counts after an unclean close. Parsing goes from the header into both
 * slots and from a slot into its tree roots; writing takes the same path the other way. A failed
 * slot checksum travels beside the parsed value as a flag, so that choose_primary_slot can weigh
 * both slots later. Layout fields are range-checked while parsing, because layout() and the offset
 * arithmetic built on it rely on them.
 */
#include "halv/src/tree_store/page_store/header.h"

#include <bit>
#include <cstring>

#include "halv/src/tree_store/page_store/bitmap.h"
#include "morvane-common/byte_order.h"
#include "morvane-common/fmt.h"

namespace halv::tree_store::page_store {

using morvane::common::err;
using morvane::common::format;

void BtreeHeader::to_bytes(uint8_t out[kBtreeHeaderSize]) const {
  root.to_le_bytes(out);
  morvane::common::store_le<u128>(out + 8, checksum);
  morvane::common::store_le<uint64_t>(out + 24, length);
}

// Accepts any 32 bytes without checks; damage shows up only through the checksum of the slot
// around them.
BtreeHeader BtreeHeader::from_bytes(const uint8_t in[kBtreeHeaderSize]) {
  return BtreeHeader{PageNumber::from_le_bytes(in), morvane::common::load_le<u128>(in + 8), morvane::common::load_le<uint64_t>(in + 24)};
}

// Slot bytes: 0 version, 1..3 presence of data/system/freed roots, 4..7 zero, 8/40/72 the roots,
// 104 transaction id, 112 XXH3-128 of bytes 0..111 (low half first).
std::array<uint8_t, kCommitSlotSize> CommitSlot::to_bytes() const {
  KEL_ASSERT(version == FILE_FORMAT_VERSION2 || version == FILE_FORMAT_VERSION3);
  // The zero fill matters: unused bytes and the records of absent roots are hashed too, so they
  // must have fixed contents.
  std::array<uint8_t, kCommitSlotSize> b{};
  b[0] = version;
  const std::optional<BtreeHeader>* roots[3] = {&data_root, &system_root, &freed_root};
  // For the system root, i = 1: presence goes to byte 2 and the record to 8 + 32 = 40. The third
  // record ends at 104, where the transaction id starts.
  for (int i = 0; i < 3; ++i) {
    if (roots[i]->has_value()) {
      b[1 + i] = 1;
      (*roots[i])->to_bytes(b.data() + 8 + 32 * i);
    }
  }
  morvane::common::store_le<uint64_t>(b.data() + 104, transaction_id);
  // Must come last, since the hash covers everything stored above, including the transaction id in
  // bytes 104..111.
  morvane::common::store_le<u128>(b.data() + 112, xxh3_128(std::span(b.data(), 112), 0));
  return b;
}

Result<std::pair<CommitSlot, bool>, DatabaseError> CommitSlot::from_bytes(
    std::span<const uint8_t> bytes) {
  KEL_ASSERT(bytes.size() == kCommitSlotSize);
  CommitSlot s;
  s.version = bytes[0];
  // Worked out before any field is judged, because an odd byte means a damaged slot when the
  // checksum fails but a format error when it holds.
  bool corrupt = xxh3_128(bytes.subspan(0, 112), 0) != morvane::common::load_le<u128>(bytes.data() + 112);
  if (s.version == 1) return err(DatabaseError::upgrade_required(1));
  if (s.version != FILE_FORMAT_VERSION2 && s.version != FILE_FORMAT_VERSION3) {
    // A torn slot may hold any version byte; that is damage for the slot choice, not a refusal.
    if (corrupt) return std::pair{CommitSlot{}, true};
    return err(DatabaseError(StorageError::corrupted(
        format("Expected file format version <= {}, found {}", FILE_FORMAT_VERSION3, s.version))));
  }
  std::optional<BtreeHeader>* roots[3] = {&s.data_root, &s.system_root, &s.freed_root};
  for (int i = 0; i < 3; ++i) {
    uint8_t present = bytes[1 + i];
    if (present == 1) {
      *roots[i] = BtreeHeader::from_bytes(bytes.data() + 8 + 32 * i);
    } else if (present != 0) {
      // As with the version byte, a torn slot may hold anything here; the roots decoded so far are
      // dropped for an empty slot.
      if (corrupt) return std::pair{CommitSlot{}, true};
      return err(DatabaseError(StorageError::corrupted(
          format("commit slot root presence byte {}", present))));
    }
  }
  s.transaction_id = morvane::common::load_le<uint64_t>(bytes.data() + 104);
  // A slot with plausible fields but a failed checksum comes back filled in, so callers must look
  // at the flag before using its contents.
  return std::pair{std::move(s), corrupt};
}

DatabaseHeader DatabaseHeader::make(const DatabaseLayout& layout, PageNumber region_tracker,
                                    uint8_t version) {
  DatabaseHeader h;
  h.page_size = layout.full_region().page_size;
  h.region_header_pages = layout.full_region().header_pages;
  h.region_max_data_pages = layout.full_region().num_pages;
  // Needs the three geometry fields set first, as set_layout asserts that they match the layout.
  h.set_layout(layout);
  h.region_tracker = region_tracker;
  // Both slots need a valid version, even the one not yet used, because writing the header
  // serialises both and asserts it.
  h.slots[0].version = version;
  h.slots[1].version = version;
  return h;
}

Result<std::pair<DatabaseHeader, RepairInfo>, DatabaseError> DatabaseHeader::from_bytes(
    std::span<const uint8_t> bytes) {
  if (bytes.size() < DB_HEADER_SIZE)
    return err(DatabaseError(StorageError::corrupted("database header too short")));
  DatabaseHeader h;
  RepairInfo info;
  info.invalid_magic_number = std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0;
  // Flags of 6, for example, mean primary slot 0, recovery required and two-phase commit; the
  // higher bits are ignored.
  uint8_t flags = bytes[9];
  h.primary_slot = flags & 1;
  h.recovery_required = (flags & 2) != 0;
  h.two_phase_commit = (flags & 4) != 0;
  h.page_size = morvane::common::load_le<uint32_t>(bytes.data() + 12);
  h.region_header_pages = morvane::common::load_le<uint32_t>(bytes.data() + 16);
  h.region_max_data_pages = morvane::common::load_le<uint32_t>(bytes.data() + 20);
  h.full_region_count = morvane::common::load_le<uint32_t>(bytes.data() + 24);
  h.trailing_region_data_pages = morvane::common::load_le<uint32_t>(bytes.data() + 28);
  h.region_tracker = PageNumber::from_le_bytes(bytes.data() + 32);

  bool corrupt[2];
  for (int i = 0; i < 2; ++i) {
    // The slots lie at 64 and 192, so the second ends exactly at byte 320.
    auto slot = CommitSlot::from_bytes(bytes.subspan(64 + 128 * i, 128));
    if (!slot.ok()) return err(std::move(slot).error());
    h.slots[i] = std::move(slot->first);
    corrupt[i] = slot->second;
  }
  // The array is indexed by position in the file, the info by role: with primary slot 1, the
  // primary's flag is corrupt[1]. The info therefore goes stale once the slots are swapped.
  info.primary_slot_corrupt = corrupt[h.primary_slot];
  info.secondary_slot_corrupt = corrupt[h.primary_slot ^ 1];

  // Layout fields: everything below computes offsets from them.
  auto bad = [](const char* what) {
    return err(DatabaseError(StorageError::corrupted(format("invalid database header: {}", what))));
  };
  // The header has to fit in the first page. As 320 is not a power of two, the smallest size
  // accepted is 512.
  if (h.page_size < DB_HEADER_SIZE || !std::has_single_bit(h.page_size) || h.page_size > (1u << 28))
    return bad("page size");
  if (h.region_max_data_pages == 0 || h.region_max_data_pages > (1u << 20))
    return bad("region size");
  if (h.region_header_pages == 0 || h.region_header_pages > (1u << 20)) return bad("region header");
  // Equality is allowed: calculate() gives a lone trailing region of full size when the request is
  // exactly one region.
  if (h.trailing_region_data_pages > h.region_max_data_pages) return bad("trailing region");
  if (h.full_region_count == 0 && h.trailing_region_data_pages == 0) return bad("no region");
  // A region is below 2^49 bytes with the bounds above, but 2^32 of them are not: the whole
  // layout must stay well inside 64 bits before anything computes offsets from it.
  unsigned __int128 region = (static_cast<unsigned __int128>(h.region_header_pages) + h.region_max_data_pages) *
                             h.page_size;
  // The trailing region is counted as a full one, which makes this an upper bound on the real
  // length. At the limits the product reaches about 2^81, hence the 128-bit type.
  unsigned __int128 total = h.page_size + region * (static_cast<unsigned __int128>(h.full_region_count) +
                                                    (h.trailing_region_data_pages ? 1 : 0));
  if (total > (static_cast<unsigned __int128>(1) << 62)) return bad("layout too large");
  return std::pair{h, info};
}

std::array<uint8_t, DB_HEADER_SIZE> DatabaseHeader::to_bytes(bool include_magic) const {
  std::array<uint8_t, DB_HEADER_SIZE> b{};
  if (include_magic) std::memcpy(b.data(), kMagic.data(), kMagic.size());
  b[9] = static_cast<uint8_t>((primary_slot & 1) | (recovery_required ? 2 : 0) |
                              (two_phase_commit ? 4 : 0));
  morvane::common::store_le<uint32_t>(b.data() + 12, page_size);
  morvane::common::store_le<uint32_t>(b.data() + 16, region_header_pages);
  morvane::common::store_le<uint32_t>(b.data() + 20, region_max_data_pages);
  morvane::common::store_le<uint32_t>(b.data() + 24, full_region_count);
  morvane::common::store_le<uint32_t>(b.data() + 28, trailing_region_data_pages);
  region_tracker.to_le_bytes(b.data() + 32);
  // Slots are written by position, not by role, so swapping the primary changes only the flag bit
  // at byte 9.
  for (int i = 0; i < 2; ++i) {
    auto s = slots[i].to_bytes();
    std::memcpy(b.data() + 64 + 128 * i, s.data(), s.size());
  }
  return b;
}

DatabaseLayout DatabaseHeader::layout() const {
  RegionLayout full{region_max_data_pages, region_header_pages, page_size};
  std::optional<RegionLayout> trailing;
  if (trailing_region_data_pages != 0)
    trailing = RegionLayout{trailing_region_data_pages, region_header_pages, page_size};
  return DatabaseLayout(full, full_region_count, trailing);
}

// Only the region counts may change during the life of a header; page size, header pages and
// region capacity are fixed. Zero trailing pages stands for no trailing region.
void DatabaseHeader::set_layout(const DatabaseLayout& layout) {
  KEL_ASSERT(layout.full_region().num_pages == region_max_data_pages);
  KEL_ASSERT(layout.full_region().header_pages == region_header_pages);
  KEL_ASSERT(layout.full_region().page_size == page_size);
  full_region_count = layout.full_region_count();
  trailing_region_data_pages = layout.trailing_region() ? layout.trailing_region()->num_pages : 0;
}

Result<bool, StorageError> DatabaseHeader::choose_primary_slot(const RepairInfo& info) {
  // Under two-phase commit the secondary is not considered, even if its transaction id is higher.
  if (two_phase_commit) {
    if (info.primary_slot_corrupt)
      return err(StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    return true;
  }
  if (info.primary_slot_corrupt) {
    if (info.secondary_slot_corrupt)
      return err(StorageError::corrupted("Both commit slots are corrupted"));
    swap_primary_slot();
    return false;
  }
  // With primary at transaction 7 and an intact secondary at 8, the secondary wins; equal ids keep
  // the primary. The swap is made in memory only.
  if (!info.secondary_slot_corrupt && secondary().transaction_id > primary().transaction_id) {
    swap_primary_slot();
    return false;
  }
  return true;
}

}  // namespace halv::tree_store::page_store
