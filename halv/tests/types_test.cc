#include "halv/src/types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "morvane-common/fatal.h"

namespace halv {
namespace {

using morvane::common::FatalError;
using tree_store::page_store::StorageError;
using tree_store::allocator_state_key_compare;
using tree_store::savepoint_id_compare;
using tree_store::str_key_compare;

int sign(std::strong_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

TEST(StrKeyCompare, OrdersBytewiseWithPrefixesFirst) {
  struct Case {
    std::string a, b;
    int expected;  // -1 less, 0 equal, 1 greater
  };
  const Case cases[] = {
      {"", "a", -1},
      {"", "", 0},
      {"abc", "abcd", -1},
      {"Z", "a", -1},                         // no case folding
      {"z", "\xC3\xA9", -1},                  // é sorts after every ASCII byte
      {"C:\\a\\b", "C:\\b", -1},
      {"C:\\a", "C:\\a\\b", -1},
      {"same text over eight bytes", "same text over eight bytes", 0},
      {"\xE2\x82\xAC", "\xC3\xA9", 1},        // € (E2) after é (C3)
  };
  for (const Case& c : cases) {
    auto got = str_key_compare(as_bytes(c.a), as_bytes(c.b));
    int g = got < 0 ? -1 : (got > 0 ? 1 : 0);
    EXPECT_EQ(g, c.expected) << c.a << " vs " << c.b;
    auto back = str_key_compare(as_bytes(c.b), as_bytes(c.a));
    EXPECT_EQ(back < 0 ? -1 : (back > 0 ? 1 : 0), -c.expected);
  }
}

TEST(StrKeyCompare, SortsTheWordListLikeStdString) {
  // Real text no one here wrote: the system word list, shuffled and sorted with the key order.
  std::ifstream in("/usr/share/dict/spanish");
  if (!in) GTEST_SKIP() << "no word list";
  std::vector<std::string> words;
  for (std::string w; std::getline(in, w) && words.size() < 20000;) words.push_back(w);
  std::vector<std::string> expected = words;
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  std::reverse(words.begin(), words.end());
  std::sort(words.begin(), words.end(),
            [](const std::string& a, const std::string& b) { return str_key_compare(as_bytes(a), as_bytes(b)) < 0; });
  EXPECT_EQ(words, expected);
}

TEST(StrFromBytes, InvalidUtf8IsAnError) {
  const std::string bad[] = {"\xFF", "abcdefgh\xC3", "\xC0\x80", "\xED\xA0\x80"};
  for (const std::string& b : bad) {
    auto r = str_from_bytes(as_bytes(b));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
  }
  EXPECT_EQ(*str_from_bytes(as_bytes("1700000000000:12345")), "1700000000000:12345");
}

TEST(TypeName, RoundTripsAndRefusesMalformedRecords) {
  TypeName t = str_type_name();
  EXPECT_EQ(t.to_bytes(), (std::vector<uint8_t>{1, '&', 's', 't', 'r'}));
  EXPECT_EQ(*TypeName::from_bytes(t.to_bytes()), t);
  TypeName user{TypeName::Classification::UserDefined, "my::Type"};
  EXPECT_EQ(*TypeName::from_bytes(user.to_bytes()), user);
  // An empty name after the classification is a valid (if odd) record.
  EXPECT_EQ(TypeName::from_bytes(std::vector<uint8_t>{1})->name, "");
  const std::vector<uint8_t> bad[] = {{}, {0, 'a'}, {3, 'a'}, {1, 0xFF}};
  for (const auto& b : bad) EXPECT_FALSE(TypeName::from_bytes(b).ok());
  EXPECT_NE(TypeName::internal("&str"), (TypeName{TypeName::Classification::UserDefined, "&str"}));
}

TEST(TransactionIdWithPagination, OrdersByIdThenPagination) {
  using K = TransactionIdWithPagination;
  const std::pair<K, K> less_pairs[] = {
      {{1, 5}, {2, 0}},
      {{2, 0}, {2, 1}},
      {{5, 9}, {6, 0}},
      {{0xFFFFFFFFFFFFFFFEULL, 0xFFFFFFFFFFFFFFFFULL}, {0xFFFFFFFFFFFFFFFFULL, 0}},
      {{1ULL << 8, 0}, {1ULL << 9, 0}},  // byte order: little-endian words compared as numbers
  };
  for (const auto& [a, b] : less_pairs) {
    EXPECT_LT(sign(K::compare(a.to_bytes(), b.to_bytes())), 0);
    EXPECT_GT(sign(K::compare(b.to_bytes(), a.to_bytes())), 0);
    EXPECT_EQ(K::from_bytes(a.to_bytes()), a);
  }
  EXPECT_EQ(sign(K::compare(K{3, 4}.to_bytes(), K{3, 4}.to_bytes())), 0);
  std::vector<uint8_t> short_key(15, 0);
  EXPECT_THROW((void)K::from_bytes(short_key), FatalError);
}

TEST(AllocatorStateKey, OrdersRegionsThenTrackerThenTransactionId) {
  auto b = [](AllocatorStateKey k) {
    auto a = k.to_bytes();
    return std::vector<uint8_t>(a.begin(), a.end());
  };
  std::vector<std::vector<uint8_t>> ordered = {
      b(AllocatorStateKey::region_key(3)),   b(AllocatorStateKey::region_key(7)),
      b(AllocatorStateKey::region_key(10)),  b(AllocatorStateKey::region_key(300)),
      b(AllocatorStateKey::region_key(0xFFFFFFFF)), b(AllocatorStateKey::tracker_key()),
      b(AllocatorStateKey::transaction_id_key())};
  for (size_t i = 0; i + 1 < ordered.size(); ++i)
    EXPECT_LT(sign(allocator_state_key_compare(ordered[i], ordered[i + 1])), 0) << i;
  // Payload bytes of tags 1 and 2 are not read.
  EXPECT_EQ(sign(allocator_state_key_compare(std::vector<uint8_t>{1, 9, 9, 9, 9}, b(AllocatorStateKey::tracker_key()))), 0);
  EXPECT_EQ(allocator_state_key_from_bytes(b(AllocatorStateKey::region_key(300))), AllocatorStateKey::region_key(300));
  const std::vector<uint8_t> bad[] = {{}, {0, 1, 2, 3}, {0, 1, 2, 3, 4, 5}, {3, 0, 0, 0, 0}};
  for (const auto& k : bad) EXPECT_THROW((void)allocator_state_key_from_bytes(k), FatalError);
}

TEST(SavepointId, EightBytesUnsigned) {
  EXPECT_LT(sign(savepoint_id_compare(savepoint_id_to_bytes(255), savepoint_id_to_bytes(256))), 0);
  EXPECT_EQ(savepoint_id_from_bytes(savepoint_id_to_bytes(0x0102030405060708ULL)), 0x0102030405060708ULL);
  EXPECT_THROW((void)savepoint_id_from_bytes(std::vector<uint8_t>(7)), FatalError);
}

TEST(PageList, ReadsOnlyTheCountedPrefix) {
  std::vector<PageNumber> pages = {{0, 5, 0}, {2, 7, 1}};
  std::vector<uint8_t> value(page_list_reserved_len(100), 0xEE);  // reserved for 100, junk tail
  page_list_write(value, pages);
  EXPECT_EQ(value[0], 2);
  EXPECT_EQ(value[1], 0);
  EXPECT_EQ(*page_list_from_bytes(value), pages);
  // The packed form of r2.7/1: index 7, region 2 << 20, order 1 << 59.
  uint64_t packed = 0;
  std::memcpy(&packed, value.data() + 10, 8);
  EXPECT_EQ(packed, 7u | (2u << 20) | (1ULL << 59));

  std::vector<uint8_t> empty(2, 0);
  EXPECT_TRUE(page_list_from_bytes(empty)->empty());
  // A count that runs past the value is an error, not a read past the end.
  std::vector<uint8_t> lying = {3, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(page_list_from_bytes(lying).ok());
  EXPECT_FALSE(page_list_from_bytes(std::vector<uint8_t>{1}).ok());
}

// The ASCII scan tests whole words and covers a short tail with one overlapping word, so a
// non-ASCII byte must be found at every position of every length around the word sizes.
TEST(IsUtf8, FindsEveryBadByteWhereverTheWordScanPutsIt) {
  struct Insert {
    std::string bytes;
    bool valid;
  };
  const Insert inserts[] = {
      {"\x80", false},          // a continuation byte alone
      {"\xFF", false},          // never in UTF-8
      {"\xC3", false},          // a lead byte cut off (at the end) or followed by ASCII
      {"\xC3\xA9", true},       // é
      {"\xE2\x82\xAC", true},   // €
      {"\xED\xA0\x80", false},  // a surrogate
  };
  for (size_t len = 0; len <= 72; ++len) {
    std::string ascii(len, 'a');
    for (size_t i = 0; i < len; ++i) ascii[i] = static_cast<char>('!' + (i * 7) % 90);
    EXPECT_TRUE(is_utf8(as_bytes(ascii))) << len;
    for (size_t at = 0; at <= len; ++at) {
      for (const Insert& ins : inserts) {
        std::string s = ascii;
        s.insert(at, ins.bytes);
        EXPECT_EQ(is_utf8(as_bytes(s)), ins.valid) << "length " << s.size() << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace halv
