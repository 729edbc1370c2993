#include "halv/src/tree_store/table_tree_base.h"

#include <gtest/gtest.h>

namespace halv::tree_store {
namespace {

StoredTableDefinition empty_str_table() { return StoredTableDefinition::new_empty<StrCodec, StrCodec>(TableType::Normal); }

TEST(StoredTableDefinition, EmptyStrTableIsThe74ByteRecord) {
  std::vector<uint8_t> expected(74, 0);
  expected[0] = 3;              // normal table
  expected[52] = 1;             // key alignment
  expected[56] = 1;             // value alignment
  expected[60] = 5;             // key type-name record length
  const uint8_t names[] = {1, '&', 's', 't', 'r', 1, '&', 's', 't', 'r'};
  std::copy(std::begin(names), std::end(names), expected.begin() + 64);
  EXPECT_EQ(empty_str_table().to_bytes(), expected);
  auto back = StoredTableDefinition::from_bytes(expected);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, empty_str_table());
}

TEST(StoredTableDefinition, RoundTripsRootsAndWidthsAtTheirOffsets) {
  auto d = StoredTableDefinition::new_empty<TransactionIdWithPaginationCodec, PageListCodec>(TableType::Normal);
  BtreeHeader root{{3, 17, 2}, (page_store::u128{0x1122334455667788ULL} << 64) | 0x99AABBCCDDEEFF00ULL, 42};
  d.set_root(root, 42);
  std::vector<uint8_t> b = d.to_bytes();
  EXPECT_EQ(b[1], 42);
  EXPECT_EQ(b[9], 1);
  EXPECT_EQ(b[10], 17);               // page index, low byte of the packed page number
  EXPECT_EQ(b[18], 0x00);             // checksum, low half first
  EXPECT_EQ(b[25], 0x99);             // low half's high byte
  EXPECT_EQ(b[26], 0x88);             // high half's low byte
  EXPECT_EQ(b[34], 42);               // root length
  EXPECT_EQ(b[42], 1);
  EXPECT_EQ(b[43], 16);               // fixed key width
  EXPECT_EQ(b[47], 0);                // variable-width value
  // A new root keeps the record's length: the in-place catalogue write depends on it.
  StoredTableDefinition e = d;
  e.set_root(std::nullopt, 0);
  EXPECT_EQ(e.to_bytes().size(), b.size());
  EXPECT_EQ(*StoredTableDefinition::from_bytes(b), d);
  // Any non-zero presence byte reads as present.
  b[9] = 7;
  EXPECT_EQ(StoredTableDefinition::from_bytes(b)->table_root, root);
}

TEST(StoredTableDefinition, AbsentRootIgnoresItsBytes) {
  std::vector<uint8_t> b = empty_str_table().to_bytes();
  for (size_t i = 10; i < 42; ++i) b[i] = 0x5A;
  auto d = StoredTableDefinition::from_bytes(b);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->table_root.has_value());
}

TEST(StoredTableDefinition, DamagedRecordsAreErrorsNeverReadsPastTheEnd) {
  std::vector<uint8_t> good = empty_str_table().to_bytes();
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  std::vector<uint8_t> long_name = good;
  long_name[60] = 0xFF;
  long_name[63] = 0xFF;  // key type-name length far past the end
  std::vector<uint8_t> name_to_end = good;
  name_to_end[60] = 10;  // key name takes everything: value name record is empty
  const std::vector<uint8_t> cases[] = {
      {},
      std::vector<uint8_t>(good.begin(), good.begin() + 63),  // shorter than the fixed part
      with(0, 1),                                             // legacy type
      with(0, 2),
      with(0, 5),                                             // unknown type
      with(64, 9),                                            // key name classification
      with(66, 0xFF),                                         // key name not UTF-8
      long_name,
      name_to_end,
  };
  for (const auto& c : cases) {
    auto r = StoredTableDefinition::from_bytes(c);
    ASSERT_FALSE(r.ok()) << c.size();
    EXPECT_EQ(r.error().kind(), page_store::StorageError::Kind::Corrupted);
  }
}

TEST(StoredTableDefinition, TypeCheckOrderAndTexts) {
  auto str = empty_str_table();
  auto multimap = StoredTableDefinition::new_empty<StrCodec, StrCodec>(TableType::Multimap);
  auto wide_key = str;
  wide_key.fixed_key_width = 8;
  auto aligned = str;
  aligned.key_alignment = 4;
  auto page_lists = StoredTableDefinition::new_empty<TransactionIdWithPaginationCodec, PageListCodec>(TableType::Normal);

  EXPECT_TRUE(str.check_table_type(TableType::Normal, "mtimes").ok());
  EXPECT_TRUE((str.check_types<StrCodec, StrCodec>("mtimes").ok()));

  struct Case {
    const StoredTableDefinition* stored;
    TableType requested;
    bool check_str_types;
    std::string text;
  };
  const Case cases[] = {
      {&multimap, TableType::Normal, false, "config is a multimap table"},
      {&str, TableType::Multimap, false, "config is not a multimap table"},
      {&aligned, TableType::Normal, false,
       "Current definition of &str does not match stored definition (width=None, alignment=4)"},
      // The stored names are shown, not the requested ones.
      {&page_lists, TableType::Normal, true,
       "config is of type Table<halv::TransactionIdWithPagination, halv::PageList>"},
      {&wide_key, TableType::Normal, true,
       "Current definition of &str does not match stored definition (width=Some(8), alignment=1)"},
  };
  for (const Case& c : cases) {
    auto st = c.stored->check_table_type(c.requested, "config");
    if (st.ok() && c.check_str_types) st = c.stored->check_types<StrCodec, StrCodec>("config");
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.error().to_string(), c.text);
  }
}

}  // namespace
}  // namespace halv::tree_store
