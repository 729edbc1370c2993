/*
 * Pins down the stored form of the database header and the arithmetic that turns a file length
 * into regions. Headers are built with make, turned into bytes, in some tests altered at a fixed
 * offset, and parsed again. Parsing either refuses the file or returns the header together with
 * repair information, the kind of input from which choose_primary_slot picks a commit slot. The
 * offsets follow the golden layout: 64 bytes of file-wide fields, then two slots of 128 bytes that
 * each end in a checksum.
 */
#include "halv/src/tree_store/page_store/header.h"

#include <gtest/gtest.h>

#include <cstring>

#include "halv/src/tree_store/page_store/region.h"
#include "morvane-common/byte_order.h"

namespace halv::tree_store::page_store {
namespace {

// The order sits from bit 59 up, the region from bit 20, and the index in the low 20 bits. The
// higher the order, the fewer index bits count: in row two 0x1FFFF is exactly 0xFFFFF >> 3 and
// survives, while in row four 0xFFFFF >> 20 is 0, so index 7 comes back as 0. That is why the
// unpacked page is compared with a text and not with the page that was packed.
TEST(PageNumber, PackingTable) {
  struct Case {
    PageNumber page;
    uint64_t packed;
    const char* text;
  } cases[] = {
      {{0, 0, 0}, 0, "r0.0/0"},
      {{3, 0x1FFFF, 3}, (3ull << 59) | (3ull << 20) | 0x1FFFF, "r3.131071/3"},
      {{0xFFFFF, 0xFFFFF, 0}, 0xFFFFFFFFFFull, "r1048575.1048575/0"},
      {{1, 7, 20}, (20ull << 59) | (1ull << 20) | 7, "r1.0/20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.page.to_u64(), c.packed);
    PageNumber back = PageNumber::from_u64(c.packed);
    EXPECT_EQ(back.to_string(), c.text);
  }
  // Index bits above 0xFFFFF >> order are dropped when unpacking.
  EXPECT_EQ(PageNumber::from_u64((5ull << 59) | 0xFFFFF).page_index, 0x7FFFu);
}

// One full region of 1024 data pages and a trailing one of 1000, each with 2 header pages of 4096
// bytes. The tests that patch header bytes rely on these numbers.
DatabaseLayout small_layout() {
  return DatabaseLayout(RegionLayout{1024, 2, 4096}, 1, RegionLayout{1000, 2, 4096});
}

// The header of a new database as this program writes it (default page and region sizes).
TEST(DatabaseHeader, GoldenBytesOfNewFile) {
  // The length passed to calculate counts data pages only: 3 + 256 = 259, far below the 2^20 of a
  // full region, so all of them go to the trailing region. 259 is 0x103, stored low byte first as
  // 3, 1.
  auto layout = *DatabaseLayout::calculate(3 * 4096 + 1048576, 1u << 20, 4096);
  EXPECT_EQ(layout.full_region_count(), 0u);
  ASSERT_TRUE(layout.trailing_region());
  EXPECT_EQ(layout.trailing_region()->num_pages, 259u);
  EXPECT_EQ(layout.full_region().header_pages, 130u);
  DatabaseHeader h = DatabaseHeader::make(layout, PageNumber{0, 0, 2}, FILE_FORMAT_VERSION2);
  auto b = h.to_bytes(true);
  const uint8_t want_head[64] = {
      'h', 'a', 'l', 'v', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A,  // magic
      0x04,                                              // primary 0, two-phase commit
      0, 0, 0x00, 0x10, 0, 0,                            // page size 4096
      130, 0, 0, 0,                                      // region header pages
      0, 0, 0x10, 0,                                     // 2^20 data pages per region
      0, 0, 0, 0,                                        // no full region
      3, 1, 0, 0,                                        // trailing region of 259 pages
      0, 0, 0, 0, 0, 0, 0, 0x10,                         // tracker page r0.0/2
  };
  EXPECT_EQ(0, std::memcmp(b.data(), want_head, 40));
  for (size_t i = 40; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;
  // Both slots: version 2, no roots, transaction 0, then the checksum of those 112 bytes.
  for (int s = 0; s < 2; ++s) {
    const uint8_t* slot = b.data() + 64 + 128 * s;
    EXPECT_EQ(slot[0], 2);
    for (int i = 1; i < 112; ++i) ASSERT_EQ(slot[i], 0) << i;
    uint8_t body[112] = {2};
    EXPECT_EQ(morvane::common::load_le<u128>(slot + 112), xxh3_128(std::span(body, 112), 0));
  }
  auto no_magic = h.to_bytes(false);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(no_magic[i], 0);
  auto parsed = DatabaseHeader::from_bytes(b);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->first, h);
  EXPECT_FALSE(parsed->second.invalid_magic_number);
}

TEST(DatabaseHeader, BadMagicStillParses) {
  DatabaseHeader h = DatabaseHeader::make(small_layout(), PageNumber{0, 0, 2}, 2);
  auto b = h.to_bytes(true);
  b[3] = 'x';
  auto parsed = DatabaseHeader::from_bytes(b);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->second.invalid_magic_number);
  EXPECT_FALSE(parsed->second.primary_slot_corrupt);
}

TEST(DatabaseHeader, SlotVersions) {
  DatabaseHeader h = DatabaseHeader::make(small_layout(), PageNumber{0, 0, 2}, 2);
  struct Case {
    uint8_t version;
    const char* error;  // nullptr: parses
  } cases[] = {
      {1, "Manual upgrade required. Expected file format version 2, but file is version 1"},
      {2, nullptr},
      {3, nullptr},
      {4, "DB corrupted: Expected file format version <= 3, found 4"},
      {200, "DB corrupted: Expected file format version <= 3, found 200"},
  };
  for (const auto& c : cases) {
    DatabaseHeader v = h;
    if (c.version >= 2 && c.version <= 3) v.slots[1].version = c.version;
    auto b = v.to_bytes(true);
    if (c.version < 2 || c.version > 3) {
      // A slot of another version with a matching checksum, as an older or newer program wrote it.
      uint8_t* slot = b.data() + 64 + 128;
      slot[0] = c.version;
      // Without a fresh checksum the altered slot would count as damaged, and the test would no
      // longer show how the version itself is judged.
      morvane::common::store_le<u128>(slot + 112, xxh3_128(std::span<const uint8_t>(slot, 112), 0));
    }
    auto parsed = DatabaseHeader::from_bytes(b);
    if (c.error) {
      ASSERT_FALSE(parsed.ok()) << int(c.version);
      EXPECT_EQ(parsed.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(parsed.ok()) << int(c.version);
      EXPECT_EQ(parsed->first.slots[1].version, c.version);
    }
  }
}

// With two-phase commit the primary is kept even if the secondary has the higher transaction id (9
// against 5), and a damaged primary is an error. Without it, a damaged primary gives way to an
// intact secondary even with a lower id (3), and an intact primary gives way only to an intact
// secondary with a strictly higher id; 5 against 5 keeps the primary.
TEST(DatabaseHeader, ChoosePrimarySlot) {
  struct Case {
    bool two_phase, primary_corrupt, secondary_corrupt;
    uint64_t primary_id, secondary_id;
    int result;  // 1 kept, 0 switched, -1 error
    const char* error;
  } cases[] = {
      {true, false, false, 5, 9, 1, nullptr},
      {true, true, false, 5, 9, -1, "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {false, true, true, 5, 9, -1, "DB corrupted: Both commit slots are corrupted"},
      {false, true, false, 5, 3, 0, nullptr},
      {false, false, false, 5, 9, 0, nullptr},
      {false, false, false, 5, 5, 1, nullptr},
      {false, false, false, 9, 5, 1, nullptr},
      {false, false, true, 5, 9, 1, nullptr},
  };
  for (const auto& c : cases) {
    DatabaseHeader h = DatabaseHeader::make(small_layout(), PageNumber{0, 0, 2}, 2);
    h.two_phase_commit = c.two_phase;
    h.primary_slot = 1;
    h.primary().transaction_id = c.primary_id;
    h.secondary().transaction_id = c.secondary_id;
    auto r = h.choose_primary_slot(RepairInfo{false, c.primary_corrupt, c.secondary_corrupt});
    if (c.result < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.result == 1);
      EXPECT_EQ(h.primary_slot, c.result == 1 ? 1 : 0);
    }
  }
}

// The altered bytes lie before the slots, so no slot checksum covers them and the values
// themselves must be checked. Byte 12 turns page size 4096 into 4097, byte 13 turns it into 0, and
// byte 30 adds 0x100000 to the 1000 trailing pages, above the limit of 1024.
TEST(DatabaseHeader, DamagedLayoutFieldsAreCorrupted) {
  auto good = DatabaseHeader::make(small_layout(), PageNumber{0, 0, 2}, 2).to_bytes(true);
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"page size not a power of two", 12, 1},
      {"page size below 320", 13, 0},
      {"no data pages per region", 22, 0},
      {"trailing region larger than a full one", 30, 0x10},
  };
  for (const auto& c : cases) {
    auto b = good;
    b[c.offset] = c.value;
    // 1024 is 0x400, so its only set bit is in byte 21; clearing byte 22 alone would change
    // nothing.
    if (c.offset == 22) b[21] = b[20] = 0;
    auto r = DatabaseHeader::from_bytes(b);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().storage()->kind(), StorageError::Kind::Corrupted) << c.what;
  }
}

TEST(DatabaseHeader, LayoutBeyond64BitsIsCorrupted) {
  DatabaseHeader h = DatabaseHeader::make(small_layout(), PageNumber{0, 0, 2}, 2);
  // Each field passes on its own: the page size is a power of two and the 1000 trailing pages fit
  // into a region. Only the product is too large.
  h.page_size = 1u << 28;
  h.region_max_data_pages = 1u << 20;
  h.full_region_count = 0xFF000001;  // about 2^80 bytes in all
  auto r = DatabaseHeader::from_bytes(h.to_bytes(true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "DB corrupted: invalid database header: layout too large");
}

TEST(DatabaseLayout, CalculateAndRecalculate) {
  const uint32_t ps = 4096, cap = 1024;
  uint32_t h = region_header_pages(ps, cap);
  auto exact = *DatabaseLayout::calculate(uint64_t{cap} * ps, cap, ps);
  EXPECT_EQ(exact.full_region_count(), 0u);
  EXPECT_EQ(exact.trailing_region()->num_pages, cap);

  // A region takes its header pages plus its data pages, and one more page stands in front of the
  // first region. A trailing region needs its header and at least one whole data page: h + 1 pages
  // left over give 1, one byte less gives none, and the extra 100 bytes in the last row are
  // rounded away.
  uint64_t r = (uint64_t{h} + cap) * ps;
  struct Case {
    uint64_t file_len;
    uint32_t full;
    std::optional<uint32_t> trailing;
  } cases[] = {
      {ps + 2 * r, 2, std::nullopt},
      {ps + 2 * r + (uint64_t{h} + 1) * ps, 2, 1},
      {ps + 2 * r + (uint64_t{h} + 1) * ps - 1, 2, std::nullopt},
      {ps + 2 * r + uint64_t{h} * ps, 2, std::nullopt},
      {ps + r + (uint64_t{h} + 7) * ps + 100, 1, 7},
  };
  for (const auto& c : cases) {
    auto l = DatabaseLayout::recalculate(c.file_len, h, cap, ps);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->full_region_count(), c.full) << c.file_len;
    EXPECT_EQ(l->trailing_region() ? std::optional(l->trailing_region()->num_pages) : std::nullopt, c.trailing);
  }
  // 100 bytes do not even cover the page in front of the regions.
  EXPECT_FALSE(DatabaseLayout::recalculate(100, h, cap, ps).ok());
  EXPECT_EQ(DatabaseLayout(RegionLayout{cap, h, ps}, 2, std::nullopt).len(), ps + 2 * r);
}

}  // namespace
}  // namespace halv::tree_store::page_store
