// Node pages: byte layouts, searches, checksums and their corruption texts, builders and split
// points, in-place leaf edits checked against freshly built pages, guards.
#include <random>

#include "halv/src/tree_store/page_store/bitmap.h"
#include "halv/src/tree_store/tests/harness.h"
#include "morvane-common/byte_order.h"
#include "morvane-common/fatal.h"

namespace halv::tree_store {
namespace {

using namespace testing;
using page_store::xxh3_128;
using morvane::common::FatalError;

// Keeps only the hex digits of the text, so spaces may group the bytes freely, and turns each two
// digits into one byte: "15 00" gives 0x15, 0x00. An odd last digit is dropped because the loop
// needs i + 1 to be a valid index.
std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  // isxdigit is defined only for values an unsigned char can hold (and EOF), so a plain char that
  // may be negative is cast first.
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Builds a leaf of `pairs` with the builder and returns its page bytes.
std::vector<uint8_t> build_leaf(Db& db, const TreeKind& kind, const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The builder is told the pair count and any fixed widths before the first push. Pairs go in
  // exactly the order given, so callers pass them already sorted.
  LeafBuilder b(db.pm, db.tracker, pairs.size(), kind.fixed_key, kind.fixed_value);
  for (auto& [k, v] : pairs) b.push(as_bytes(k), as_bytes(v));
  auto page = std::move(b).build();
  EXPECT_TRUE(page.ok());
  // The bytes are copied out because the page object ends with this function. The copy spans the
  // whole page, including the zero bytes behind the used length, not just the node.
  return std::vector<uint8_t>(page->mem().begin(), page->mem().end());
}

// The golden bytes read as type 1, a zero byte, the pair count 2 as 16 bits, then four 32-bit
// ends, all little-endian. The ends are positions from the start of the page: the tables stop at 4
// + 4 * 4 = 20, so "a" ends at 21 and "bc" at 23, then "x" ends at 24 and "yz" at 26. All keys
// come before all values.
TEST(LeafPage, TwoPairGoldenBytesAndAccessors) {
  Db db;
  auto bytes = build_leaf(db, str_kind(), {{"a", "x"}, {"bc", "yz"}});
  auto golden = hex("01 00 02 00 15 00 00 00 17 00 00 00 18 00 00 00 1a 00 00 00 61 62 63 78 79 7a");
  ASSERT_EQ(bytes.size(), 4096u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 26), golden);
  EXPECT_TRUE(std::all_of(bytes.begin() + 26, bytes.end(), [](uint8_t b) { return b == 0; }));

  LeafAccessor leaf(bytes, std::nullopt, std::nullopt);
  EXPECT_EQ(leaf.num_pairs(), 2u);
  EXPECT_EQ(leaf.total_length(), 26u);
  EXPECT_EQ(leaf.first_value_offset(), 23u);
  // With n pairs, index n is still valid and gives the end of the last value, here 26, which is
  // also the total length. Only n + 1 is absent.
  EXPECT_EQ(leaf.value_offset(2), std::optional<size_t>(26));
  EXPECT_EQ(leaf.value_offset(3), std::nullopt);
  // Counts key and value bytes without their table slots, over a half-open pair range: pair 1 is
  // "bc" plus "yz", so 4. An empty range such as 0 to 0 gives 0.
  EXPECT_EQ(leaf.pairs_length(1, 2), 4u);
  EXPECT_EQ(leaf.keys_length(0, 2), 3u);
  EXPECT_EQ(leaf.pairs_length(0, 0), 0u);
  EXPECT_EQ(as_string(leaf.last_entry().second), "yz");
  EXPECT_EQ(leaf.entry(2), std::nullopt);

  // A miss returns the position where the key would have to be inserted to keep the order: "b"
  // falls between "a" and "bc", so 1, and "bd" lies behind both, so 2, which equals the pair
  // count.
  struct Case {
    const char* query;
    size_t index;
    bool found;
  } cases[] = {{"", 0, false}, {"a", 0, true}, {"b", 1, false}, {"bc", 1, true}, {"bd", 2, false}};
  for (const auto& c : cases) {
    auto [i, found] = leaf.search(as_bytes(c.query), str_key_compare);
    EXPECT_EQ(i, c.index) << c.query;
    EXPECT_EQ(found, c.found) << c.query;
  }
  auto checksum = leaf_page_checksum(bytes, PageNumber{}, std::nullopt, std::nullopt);
  ASSERT_TRUE(checksum.ok());
  // The hash covers exactly the 26 used bytes, with the total length taken from the last value
  // end, and not the 4096 bytes of the page.
  EXPECT_EQ(*checksum, xxh3_128(Bytes(golden), 0));
  // Bytes behind the used length carry no meaning; byte 1 is hashed.
  bytes[100] = 7;
  EXPECT_EQ(*leaf_page_checksum(bytes, PageNumber{}, std::nullopt, std::nullopt), *checksum);
  bytes[1] = 1;
  EXPECT_NE(*leaf_page_checksum(bytes, PageNumber{}, std::nullopt, std::nullopt), *checksum);
}

// Branch layout for n keys: 8 header bytes, n + 1 checksums of 16 bytes, n + 1 page numbers of 8
// bytes, n key ends of 4 bytes, then the key bytes. With one key the checksums start at 8 and 24,
// the page numbers at 40 and 48, the key end at 56 and the key at 60, which makes 61 bytes.
TEST(BranchPage, OneSeparatorLayoutAndChildSearch) {
  Db db;
  // The count passed to a branch builder is the number of children, one more than the number of
  // keys.
  BranchBuilder b(db.pm, db.tracker, 2, std::nullopt);
  b.push_child(PageNumber{1, 2, 0}, 11);
  b.push_key(as_bytes("m"));
  b.push_child(PageNumber{3, 4, 1}, 22);
  auto page = std::move(b).build();
  ASSERT_TRUE(page.ok());
  Bytes mem = page->mem();
  EXPECT_EQ(mem[0], 2);
  EXPECT_EQ(mem[2], 1);
  EXPECT_EQ(morvane::common::load_le<uint32_t>(mem.data() + 4), 0u);
  EXPECT_EQ(morvane::common::load_le<u128>(mem.data() + 8), 11u);
  EXPECT_EQ(morvane::common::load_le<u128>(mem.data() + 24), 22u);
  EXPECT_EQ(PageNumber::from_le_bytes(mem.data() + 40), (PageNumber{1, 2, 0}));
  EXPECT_EQ(PageNumber::from_le_bytes(mem.data() + 48), (PageNumber{3, 4, 1}));
  EXPECT_EQ(morvane::common::load_le<uint32_t>(mem.data() + 56), 61u);
  EXPECT_EQ(mem[60], 'm');
  BranchAccessor branch(mem, std::nullopt);
  EXPECT_EQ(branch.total_length(), 61u);
  EXPECT_EQ(branch.child_page(2), std::nullopt);
  EXPECT_EQ(branch.key(1), std::nullopt);
  // A query equal to separator i goes to child i.
  EXPECT_EQ(branch.find_child(as_bytes("a"), str_key_compare).first, 0u);
  EXPECT_EQ(branch.find_child(as_bytes("m"), str_key_compare).first, 0u);
  EXPECT_EQ(branch.find_child(as_bytes("ma"), str_key_compare).first, 1u);
}

// With both widths fixed there are no end tables, and keys of width 0 take no room, so value i
// sits at 4 + 8 * i. Value 3 spans 28 to 36, and five values end at 44.
TEST(LeafPage, UnitKeyTreeLayoutAndFirstProbe) {
  Db db;
  TreeKind unit{0, 8, unit_key_compare};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 5; ++i) pairs.push_back({"", std::string(8, static_cast<char>('a' + i))});
  auto bytes = build_leaf(db, unit, pairs);
  LeafAccessor leaf(bytes, 0, 8);
  EXPECT_EQ(leaf.key_section_start(), 4u);
  EXPECT_EQ(leaf.value_range(3), (std::optional<LeafAccessor::Range>({4 + 24, 4 + 32})));
  EXPECT_EQ(leaf.total_length(), 4u + 40);
  // All five keys compare equal, so the result shows where the bisection looks first: the middle
  // of 0 to 5, which is 2. With equal keys a search does not promise the first one.
  EXPECT_EQ(leaf.search({}, unit_key_compare), (std::pair<size_t, bool>(2, true)));
}

// Each case breaks one bound. Three pairs need their last value end at bytes 24 to 28, outside a
// 12-byte page. One branch key needs its end slot at 8 + 2 * 24 = 56, just behind a 56-byte page.
// With a fixed key width of 8 there is no slot, the key itself starts at 56 and would end at 64,
// beyond 60.
TEST(PageChecksum, CorruptionTexts) {
  auto leaf = [](std::vector<uint8_t> b) { return b; };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool is_leaf;
    std::optional<uint32_t> fixed_key;
    const char* text;
  } cases[] = {
      {"leaf zero pairs", leaf({1, 0, 0, 0, 0, 0, 0, 0}), true, std::nullopt,
       "DB corrupted: Leaf page r1.2/0 corrupted. Number of pairs is zero"},
      {"leaf offset slot outside", leaf({1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true, std::nullopt,
       "DB corrupted: Leaf page r1.2/0 corrupted. Couldn't find offset for pair 2"},
      {"leaf offset beyond", leaf({1, 0, 1, 0, 12, 0, 0, 0, 13, 0, 0, 0}), true, std::nullopt,
       "DB corrupted: Leaf page r1.2/0 corrupted. Last offset 13 beyond end of data 12"},
      {"branch zero keys", leaf({2, 0, 0, 0}), false, std::nullopt,
       "DB corrupted: Branch page r1.2/0 corrupted. Number of keys is zero"},
      {"branch offset slot outside", std::vector<uint8_t>(56, 0), false, std::nullopt,
       "DB corrupted: Branch page r1.2/0 corrupted. Can't find offset for key 0"},
      {"branch fixed key beyond", std::vector<uint8_t>(60, 0), false, 8u,
       "DB corrupted: Branch page r1.2/0 corrupted. Last offset 64 beyond end of data 60"},
  };
  // These two cases start as zero-filled vectors of an exact size, so the branch type 2 and the
  // key count 1 are written in afterwards.
  cases[4].bytes[0] = 2, cases[4].bytes[2] = 1;
  cases[5].bytes[0] = 2, cases[5].bytes[2] = 1;
  for (const auto& c : cases) {
    PageNumber page{1, 2, 0};
    auto r = c.is_leaf ? leaf_page_checksum(c.bytes, page, c.fixed_key, std::nullopt)
                       : branch_page_checksum(c.bytes, page, c.fixed_key);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().to_string(), c.text) << c.what;
    // The checked views refuse the same pages.
    if (c.is_leaf) {
      EXPECT_FALSE(LeafAccessor::checked(c.bytes, page, c.fixed_key, std::nullopt).ok()) << c.what;
    } else {
      EXPECT_FALSE(BranchAccessor::checked(c.bytes, page, c.fixed_key).ok()) << c.what;
    }
  }
  // A last value ending exactly at the end of the memory is fine.
  std::vector<uint8_t> exact{1, 0, 1, 0, 12, 0, 0, 0, 12, 0, 0, 0};
  EXPECT_TRUE(leaf_page_checksum(exact, PageNumber{}, std::nullopt, std::nullopt).ok());
  EXPECT_TRUE(LeafAccessor::checked(exact, PageNumber{}, std::nullopt, std::nullopt).ok());
}

TEST(LeafPage, CheckedViewRefusesOffsetsOutOfOrder) {
  // key ends 12 and 11 (backwards), value ends in range: the checksum routine accepts it, the
  // checked view does not.
  std::vector<uint8_t> bytes{1, 0, 2, 0, 21, 0, 0, 0, 20, 0, 0, 0, 22, 0, 0, 0, 23, 0, 0, 0, 'a', 'b', 'c', 'd'};
  // The last value end, 23, lies within the 24 bytes, and that is enough for the checksum. The
  // second key would run from 21 back to 20, which only a check of each end against the one before
  // it can notice. So a page with a computable checksum may still be malformed.
  EXPECT_TRUE(leaf_page_checksum(bytes, PageNumber{}, std::nullopt, std::nullopt).ok());
  EXPECT_FALSE(LeafAccessor::checked(bytes, PageNumber{}, std::nullopt, std::nullopt).ok());
  LeafAccessor unchecked(bytes, std::nullopt, std::nullopt);
  EXPECT_EQ(unchecked.entry(1), std::nullopt);  // absent, not a read outside
}

TEST(LeafPage, CheckedViewTestsEveryEndOfAVariableWidthLeaf) {
  // Two pairs over 4 data bytes: key ends 21 22, value ends 23 24; keys "a" "b", values "c" "d".
  const std::vector<uint8_t> good{1, 0, 2, 0, 21, 0, 0, 0, 22, 0, 0, 0, 23, 0, 0, 0, 24, 0, 0, 0, 'a', 'b', 'c', 'd'};
  auto view = LeafAccessor::checked(good, PageNumber{}, std::nullopt, std::nullopt);
  ASSERT_TRUE(view.ok());
  using R = LeafAccessor::Range;
  // A range starts where the one before it ended. The first key starts at 20, right behind the
  // tables, and the first value starts at the last key end, 22. One unbroken chain of ends
  // therefore covers keys and values.
  EXPECT_EQ(view->entry_ranges(0), (std::optional<std::pair<R, R>>({R{20, 21}, R{22, 23}})));
  EXPECT_EQ(view->entry_ranges(1), (std::optional<std::pair<R, R>>({R{21, 22}, R{23, 24}})));
  EXPECT_EQ(view->entry_ranges(2), std::nullopt);
  struct Case {
    const char* what;
    size_t slot;  // 0, 1: key ends; 2, 3: value ends
    uint8_t end;
  } cases[] = {
      {"first key end inside the end tables", 0, 19},
      {"second key end before the first", 1, 20},
      {"first value end before the last key end", 2, 21},
      {"second value end before the first", 3, 22},
      {"last value end beyond the page", 3, 25},
      {"key end beyond the page", 1, 30},
  };
  // Each case changes a single end of the good page, so the refusal can only come from that end.
  // The ends must not fall below 20, must never decrease along the four slots, and must not pass
  // 24. Writing one byte is enough because the upper three bytes of each end are zero.
  for (const auto& c : cases) {
    auto bytes = good;
    bytes[4 + 4 * c.slot] = c.end;
    EXPECT_FALSE(LeafAccessor::checked(bytes, PageNumber{}, std::nullopt, std::nullopt).ok()) << c.what;
    // The unchecked view hands out no range reaching outside the page.
    LeafAccessor unchecked(bytes, std::nullopt, std::nullopt);
    for (size_t i = 0; i < 2; ++i) {
      // The unchecked view may answer with nothing or with a range, depending on which end is
      // damaged. What it must keep is that a range it does return runs forwards and stays inside
      // the page, since callers slice memory with it.
      if (auto r = unchecked.entry_ranges(i)) {
        EXPECT_LE(r->first.first, r->first.second) << c.what;
        EXPECT_LE(r->first.second, bytes.size()) << c.what;
        EXPECT_LE(r->second.first, r->second.second) << c.what;
        EXPECT_LE(r->second.second, bytes.size()) << c.what;
      }
    }
  }
}

TEST(BranchPage, CheckedViewTestsEveryKeyEnd) {
  // Two keys "a" "b": type, reserved, n = 2, reserved, 3 checksums, 3 child pages, key ends 89 90.
  std::vector<uint8_t> good(90, 0);
  good[0] = 2, good[2] = 2;
  good[80] = 89, good[84] = 90, good[88] = 'a', good[89] = 'b';
  auto view = BranchAccessor::checked(good, PageNumber{}, std::nullopt);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->key(1).value()[0], 'b');
  struct Case {
    const char* what;
    size_t slot;
    uint8_t end;
  } cases[] = {
      {"first key end inside the end table", 0, 87},
      {"second key end before the first", 1, 88},
      {"last key end beyond the page", 1, 91},
  };
  // The limits are 88, where the keys start, and 90, the page size. An end of 87 points into the
  // table, 88 in the second slot falls below the first end 89, and 91 runs past the page.
  for (const auto& c : cases) {
    auto bytes = good;
    bytes[80 + 4 * c.slot] = c.end;
    auto r = BranchAccessor::checked(bytes, PageNumber{1, 2, 0}, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().to_string().find("Offset of key"), std::string::npos) << c.what;
  }
}

// The left page takes pairs until it holds at least half of all key and value bytes, and the last
// pair always stays for the right page. For sizes 1, 1, 1, 50 the total is 57 and half is 28. The
// first three pairs bring only 6 bytes, yet the split stops there, as the right leaf would
// otherwise be empty.
TEST(LeafBuilder, SplitPoints) {
  struct Case {
    std::vector<size_t> sizes;  // value length of each pair; keys are one byte
    size_t first_pairs;
  } cases[] = {
      {{1, 1}, 1},             // two pairs: one each
      {{20, 1, 1}, 1},         // the first pair carries half the bytes
      {{1, 1, 1, 50}, 3},      // the bytes sit in the last pair
      {{1, 0, 0, 2}, 2},       // 2,1,1,3 bytes with keys: half = 3 reached after the second pair
  };
  for (const auto& c : cases) {
    Db db;
    LeafBuilder b(db.pm, db.tracker, c.sizes.size(), std::nullopt, std::nullopt);
    // Both vectors are complete before the first push. Growing them between pushes could move the
    // short strings whose bytes the builder has been handed.
    std::vector<std::string> keys, values;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      keys.push_back(std::string(1, static_cast<char>('a' + i)));
      values.push_back(std::string(c.sizes[i], 'v'));
    }
    for (size_t i = 0; i < keys.size(); ++i) b.push(as_bytes(keys[i]), as_bytes(values[i]));
    auto split = std::move(b).build_two_pages();
    ASSERT_TRUE(split.ok());
    auto& [first, separator, second] = *split;
    LeafAccessor a(first.mem(), std::nullopt, std::nullopt), z(second.mem(), std::nullopt, std::nullopt);
    EXPECT_EQ(a.num_pairs(), c.first_pairs);
    EXPECT_EQ(z.num_pairs(), c.sizes.size() - c.first_pairs);
    // The separator is the last key of the left page. That fits the branch search, where a key
    // equal to a separator goes to the child on its left.
    EXPECT_EQ(as_string(separator), keys[c.first_pairs - 1]);
    EXPECT_EQ(as_string(a.last_entry().first), keys[c.first_pairs - 1]);
  }
}

TEST(Builders, SplitThresholds) {
  Db db;  // 4096-byte pages
  // 95 pairs of 35 bytes need 4 + 43 * 95 = 4089 bytes, 96 need 4132.
  for (size_t pairs : {95u, 96u}) {
    LeafBuilder b(db.pm, db.tracker, pairs, std::nullopt, std::nullopt);
    std::vector<std::string> keys;
    // Starting at 1000 keeps the number four digits wide for up to 96 pairs, so each key has 24
    // bytes and each pair exactly 35.
    for (size_t i = 0; i < pairs; ++i) keys.push_back(std::string(20, 'k') + std::to_string(1000 + i));
    std::string value(11, 'v');
    for (auto& k : keys) b.push(as_bytes(k), as_bytes(value));
    EXPECT_EQ(b.needs_split(), pairs == 96) << pairs;
  }
  // Branch of 12-byte keys: 101 keys need 4072 bytes, 102 need 4112.
  for (size_t keys : {101u, 102u}) {
    // The size for k keys of 12 bytes is 8 + 24 * (k + 1) + 16 * k = 32 + 40 * k. That gives 4072
    // for 101 keys, which fits, and 4112 for 102, which does not.
    BranchBuilder b(db.pm, db.tracker, keys + 1, std::nullopt);
    std::string key(12, 'k');
    for (size_t i = 0; i <= keys; ++i) b.push_child(PageNumber{0, static_cast<uint32_t>(i), 0}, 0);
    for (size_t i = 0; i < keys; ++i) b.push_key(as_bytes(key));
    EXPECT_EQ(b.needs_split(), keys == 102) << keys;
  }
  // A single pair larger than a page never splits and gets a page of higher order; a branch
  // with two long keys never splits.
  LeafBuilder big(db.pm, db.tracker, 1, std::nullopt, std::nullopt);
  std::string huge(10000, 'h');
  big.push(as_bytes("k"), as_bytes(huge));
  EXPECT_FALSE(big.needs_split());
  auto page = std::move(big).build();
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->page_number().page_order, 2);
  // A split hands one key up to the parent. With only two keys one side would be left with none,
  // and a branch with zero keys counts as corrupted, so an oversized page is accepted instead.
  BranchBuilder two(db.pm, db.tracker, 3, std::nullopt);
  for (int i = 0; i < 3; ++i) two.push_child(PageNumber{}, 0);
  two.push_key(as_bytes(huge));
  two.push_key(as_bytes(huge));
  EXPECT_FALSE(two.needs_split());
}

// Unlike a leaf split, the middle key leaves both halves and moves to the parent. With q = 4, keys
// a to d, the middle is index 2, "c": the left page keeps a and b with children 10 to 12, the
// right page keeps d with children 13 and 14.
TEST(BranchBuilder, SplitHandsUpTheMiddleKey) {
  for (size_t q : {3u, 4u}) {
    Db db;
    BranchBuilder b(db.pm, db.tracker, q + 1, 1u);
    std::vector<std::string> keys;
    for (size_t i = 0; i <= q; ++i) b.push_child(PageNumber{0, static_cast<uint32_t>(10 + i), 0}, i);
    for (size_t i = 0; i < q; ++i) keys.push_back(std::string(1, static_cast<char>('a' + i)));
    for (auto& k : keys) b.push_key(as_bytes(k));
    auto split = std::move(b).build_two_pages();
    ASSERT_TRUE(split.ok());
    auto& [first, middle, second] = *split;
    BranchAccessor a(first.mem(), 1u), z(second.mem(), 1u);
    EXPECT_EQ(as_string(middle), keys[q / 2]);
    EXPECT_EQ(a.num_keys(), q / 2);
    EXPECT_EQ(z.num_keys(), q - q / 2 - 1);
    EXPECT_EQ(a.child_page(0)->page_index, 10u);
    EXPECT_EQ(z.child_page(0)->page_index, 10u + q / 2 + 1);
    // Each child was pushed with its own index as checksum, so finding q on the last child shows
    // that checksums moved together with their page numbers.
    EXPECT_EQ(*z.child_checksum(z.num_keys()), q);
    // Bytes 4-7 stay as allocated.
    EXPECT_EQ(morvane::common::load_le<uint32_t>(first.mem().data() + 4), 0u);
  }
}

// Every in-place edit must leave exactly the bytes a fresh build of the new pair list has.
TEST(LeafMutator, InPlaceEditsMatchFreshBuilds) {
  // The four shapes switch the key end table and the value end table on and off independently. An
  // edit has to shift different parts of the page in each of them.
  struct Shape {
    std::optional<uint32_t> fixed_key, fixed_value;
  } shapes[] = {{std::nullopt, std::nullopt}, {5u, std::nullopt}, {std::nullopt, 8u}, {4u, 3u}};
  // The fixed seed makes each run draw the same sequence, so a failing round can be reproduced.
  std::mt19937 rng(7);
  for (const auto& shape : shapes) {
    TreeKind kind{shape.fixed_key, shape.fixed_value, str_key_compare};
    auto make = [&](size_t len_hint, std::optional<uint32_t> fixed, char fill) {
      return std::string(fixed ? *fixed : len_hint, fill);
    };
    Db db(512);
    for (int round = 0; round < 60; ++round) {
      std::vector<std::pair<std::string, std::string>> pairs;
      size_t n = 1 + rng() % 6;
      for (size_t i = 0; i < n; ++i) {
        std::string k = make(1 + rng() % 6, shape.fixed_key, 'a');
        // Existing keys begin with b, d, f and so on, which leaves a, c, e free for inserts. A new
        // key for position i starts with 'a' + 2 * i: position 1 gives "c", between "b" and "d",
        // and position n sorts behind the last key. Every list therefore stays sorted without
        // duplicates.
        k[0] = static_cast<char>('b' + 2 * i);
        pairs.push_back({k, make(rng() % 9, shape.fixed_value, static_cast<char>('0' + i))});
      }
      LeafBuilder b(db.pm, db.tracker, n, kind.fixed_key, kind.fixed_value);
      for (auto& [k, v] : pairs) b.push(as_bytes(k), as_bytes(v));
      auto page = std::move(b).build();
      ASSERT_TRUE(page.ok());
      int op = static_cast<int>(rng() % 3);
      // An insert may also append, so i can equal n. The overwrite and remove cases reduce it to
      // an existing entry below.
      size_t i = rng() % (n + 1);
      auto expected = pairs;
      if (op == 0) {  // insert a new pair at i
        std::string k = make(1 + rng() % 6, shape.fixed_key, 'z');
        k[0] = static_cast<char>('a' + 2 * i);
        std::string v = make(rng() % 9, shape.fixed_value, 'n');
        LeafMutator(*page, kind.fixed_key, kind.fixed_value).insert(i, false, as_bytes(k), as_bytes(v));
        expected.insert(expected.begin() + i, {k, v});
      } else if (op == 1) {  // overwrite entry i
        i %= n;
        std::string v = make(rng() % 9, shape.fixed_value, 'o');
        LeafMutator(*page, kind.fixed_key, kind.fixed_value).insert(i, true, as_bytes(pairs[i].first), as_bytes(v));
        expected[i].second = v;
      } else {
        // Removing the only pair would leave a leaf with zero pairs, which the checksum and the
        // checked view refuse. That case belongs to the tree, not to the page edit.
        if (n == 1) continue;
        i %= n;
        LeafMutator(*page, kind.fixed_key, kind.fixed_value).remove(i);
        expected.erase(expected.begin() + i);
      }
      auto fresh = build_leaf(db, kind, expected);
      LeafAccessor edited(page->mem(), kind.fixed_key, kind.fixed_value);
      size_t used = edited.total_length();
      ASSERT_EQ(used, LeafAccessor(fresh, kind.fixed_key, kind.fixed_value).total_length()) << "op " << op;
      // Only the used bytes are compared. What an edit leaves behind the used length carries no
      // meaning and may differ from the zeros of a new page.
      EXPECT_TRUE(std::equal(fresh.begin(), fresh.begin() + used, page->mem().begin())) << "op " << op << " at " << i;
    }
  }
}

TEST(LeafMutator, FitsInPlaceAtTheExactRoom) {
  Db db(512);
  // One pair: 4 + 8 + 1 + 1 = 14 bytes used, 498 free.
  LeafBuilder b(db.pm, db.tracker, 1, std::nullopt, std::nullopt);
  b.push(as_bytes("a"), as_bytes("x"));
  auto page = std::move(b).build();
  ASSERT_TRUE(page.ok());
  // The number is saved and the writable page given up before the read below, because reading a
  // page that is out for writing is fatal.
  PageNumber number = page->page_number();
  { WritablePage released = std::move(*page); }
  auto ref = db.pm->get_page(number);
  ASSERT_TRUE(ref.ok());
  // A new pair costs two 4-byte ends, its key and its value. With a one-byte key, 489 value bytes
  // use up the 498 free ones exactly, and 490 are one too many.
  std::string exact(498 - 8 - 1, 'v'), over(498 - 8, 'v');
  EXPECT_TRUE(LeafMutator::fits_in_place(*ref, 1, false, std::nullopt, std::nullopt, as_bytes("b"), as_bytes(exact)));
  EXPECT_FALSE(LeafMutator::fits_in_place(*ref, 1, false, std::nullopt, std::nullopt, as_bytes("b"), as_bytes(over)));
  // Overwrite: the growth is signed; a shorter value always fits.
  std::string grow(499, 'v');
  EXPECT_TRUE(LeafMutator::fits_in_place(*ref, 0, true, std::nullopt, std::nullopt, as_bytes("a"), as_bytes(grow)));
  EXPECT_FALSE(LeafMutator::fits_in_place(*ref, 0, true, std::nullopt, std::nullopt, as_bytes("a"), as_bytes(grow + "v")));
}

TEST(ValueGuard, RemoveOnDropKeepsTheValueUntilReleased) {
  Db db;
  LeafBuilder b(db.pm, db.tracker, 2, std::nullopt, std::nullopt);
  b.push(as_bytes("a"), as_bytes("first"));
  b.push(as_bytes("b"), as_bytes("second"));
  auto page = std::move(b).build();
  ASSERT_TRUE(page.ok());
  PageNumber number = page->page_number();
  // The range is taken while the page is still in hand, because the guard receives the page itself
  // plus a position and a length. Here "first" lies at 22 to 27, behind 4 + 16 table bytes and two
  // one-byte keys.
  auto range = *LeafAccessor(page->mem(), std::nullopt, std::nullopt).value_range(0);
  {
    ValueGuard guard(ValueGuard::Page(std::move(*page)), range.first, range.second - range.first,
                     ValueGuard::RemoveOnDrop{0, std::nullopt, std::nullopt});
    // The duty to remove the pair must move along with the page. If both guards acted when they go
    // out of scope, entry 0 would be removed twice and "second" would be lost too, which the count
    // of 1 below would reveal.
    ValueGuard moved(std::move(guard));
    EXPECT_EQ(as_string(moved.value()), "first");
    // The page is out for writing while the guard lives: reading it is a fatal misuse.
    EXPECT_THROW((void)db.pm->get_page(number), FatalError);
  }
  auto ref = db.pm->get_page(number);
  ASSERT_TRUE(ref.ok());
  LeafAccessor leaf(ref->memory(), std::nullopt, std::nullopt);
  ASSERT_EQ(leaf.num_pairs(), 1u);
  EXPECT_EQ(as_string(leaf.entry(0)->second), "second");
}

// A subtree reference has 33 bytes: the kind byte 3, 8 bytes of page number, 16 of checksum and 8
// of length. The checksum 7 therefore starts at byte 9 and the length 9 at byte 25. In the page
// number the index 5 fills the lowest bits, 2 starts at bit 20, and the order 1 sits at bit 59.
TEST(SubtreeReference, HeaderBytes) {
  BtreeHeader h{PageNumber{2, 5, 1}, 7, 9};
  auto bytes = header_entry_to_bytes(h);
  std::vector<uint8_t> expected = hex("03 05 00 20 00 00 00 00 08 07");
  expected.resize(25, 0);
  expected.push_back(9);
  expected.resize(33, 0);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
}

// The allocator's bitmap encoders live with the bitmaps in the storage layer; their byte forms
// are the ones the allocator-state records embed.
TEST(BitmapEncoding, WordAndHierarchicalForms) {
  std::vector<uint8_t> out;
  page_store::WordBitmap::new_empty(0).to_bytes(out);
  EXPECT_EQ(out, hex("00 00 00 00"));
  auto bitmap = page_store::BtreeBitmap::make(100);
  ASSERT_EQ(bitmap.get_height(), 2u);
  out.clear();
  bitmap.to_bytes(out);
  ASSERT_EQ(out.size(), 44u);
  EXPECT_EQ(morvane::common::load_le<uint32_t>(out.data()), 2u);
  EXPECT_EQ(morvane::common::load_le<uint32_t>(out.data() + 4), 24u);
  EXPECT_EQ(morvane::common::load_le<uint32_t>(out.data() + 8), 44u);
  EXPECT_EQ(morvane::common::load_le<uint32_t>(out.data() + 12), 2u);   // root level: 2 bits
  EXPECT_EQ(morvane::common::load_le<uint32_t>(out.data() + 24), 100u); // last level: 100 bits
}

TEST(KeyOrders, FixedWidthKinds) {
  auto u64 = [](uint64_t v) {
    std::vector<uint8_t> b(8);
    morvane::common::store_le<uint64_t>(b.data(), v);
    return b;
  };
  EXPECT_TRUE(savepoint_id_compare(u64(255), u64(256)) < 0);  // 256 has the smaller first byte
  // The first byte is the kind and orders first; the other four hold a little-endian region
  // number. For kind 1 those four bytes are ignored, so all keys of that kind are equal and a tree
  // can hold only one such row.
  std::vector<uint8_t> region1{0, 1, 0, 0, 0}, region256{0, 0, 1, 0, 0}, tracker_a{1, 9, 9, 9, 9}, tracker_b{1, 0, 0, 0, 0};
  EXPECT_TRUE(allocator_state_key_compare(region1, region256) < 0);
  EXPECT_TRUE(allocator_state_key_compare(tracker_a, tracker_b) == 0);
  EXPECT_TRUE(allocator_state_key_compare(region256, tracker_b) < 0);
  // Builds a 16-byte key from two little-endian numbers. The first one decides, and the second
  // counts only on a tie, so (1, 300) sorts before (2, 0). Comparing raw bytes would put 256
  // before 255.
  auto txp = [&](uint64_t t, uint64_t p) {
    auto b = u64(t);
    auto c = u64(p);
    b.insert(b.end(), c.begin(), c.end());
    return b;
  };
  EXPECT_TRUE(transaction_id_with_pagination_compare(txp(1, 300), txp(2, 0)) < 0);
  EXPECT_TRUE(transaction_id_with_pagination_compare(txp(2, 255), txp(2, 256)) < 0);
  EXPECT_TRUE(str_key_compare(as_bytes("ab"), as_bytes("abc")) < 0);
  // Bytes compare as unsigned values: 0xff is 255 and sorts after "a". As signed characters it
  // would be -1 and sort before.
  EXPECT_TRUE(str_key_compare(as_bytes("\xff"), as_bytes("a")) > 0);
}

}  // namespace
}  // namespace halv::tree_store
