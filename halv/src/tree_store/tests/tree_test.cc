// Tree handles: lookups, insertion with splits, deletion with merges, ranges, page walks,
// finalisation, the extracting range, in-place overwrites, damaged pages and misuse.
#include <cstdio>
#include <set>

#include "halv/src/tree_store/tests/harness.h"
#include "morvane-common/byte_order.h"
#include "morvane-common/fatal.h"

namespace halv::tree_store {

using morvane::common::err;

namespace {

using namespace testing;
using morvane::common::FatalError;

// Zero padding makes text order equal numeric order, so tests can reason about positions with
// integers. The width has to stay below 32, the buffer size including the final zero, and the
// number has to fit the width.
std::string key_of(int i, size_t width = 20) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*d", static_cast<int>(width), i);
  return buf;
}

// Reads the first byte of the root page, the node type. The caller must know the tree is not
// empty, since the root is used without a check.
uint8_t root_type(Db& db, const std::optional<BtreeHeader>& root) {
  auto page = db.pm->get_page(root->root);
  EXPECT_TRUE(page.ok());
  return page->memory()[0];
}

// Returns a copy of the value, so the guard and its page are released before the caller goes on to
// change the tree. A failed read fails the test and then looks like an absent key.
std::optional<std::string> lookup(MutableBtree& tree, std::string_view key) {
  auto got = tree.get(as_bytes(key));
  EXPECT_TRUE(got.ok()) << got.error().to_string();
  if (!got.ok() || !*got) return std::nullopt;
  return as_string((*got)->value());
}

// Drains a range into a list of keys, stopping at the end or at the first error, and then asks
// once more to make sure the end is stable.
std::vector<std::string> keys_in(const MutableBtree& tree, const RangeBounds& bounds) {
  std::vector<std::string> out;
  auto it = tree.range(bounds);
  EXPECT_TRUE(it.ok());
  for (;;) {
    auto e = it->next();
    EXPECT_TRUE(e.ok());
    if (!e.ok() || !*e) break;
    out.push_back(as_string((*e)->key()));
  }
  auto again = it->next();
  EXPECT_TRUE(again.ok() && !*again) << "an ended range stays ended";
  return out;
}

TEST(Insert, EmptyTreeNewKeyAndReplace) {
  Db db;
  auto tree = db.tree(std::nullopt);
  auto first = tree.insert(as_bytes("k"), as_bytes("one"));
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());
  EXPECT_EQ(tree.root()->length, 1u);
  // A change marks the root with the pending checksum. The real one is computed only by
  // finalisation, so a run of inserts does not hash the path each time.
  EXPECT_EQ(tree.root()->checksum, PENDING_CHECKSUM);
  EXPECT_EQ(root_type(db, tree.root()), LEAF);
  // Replacing in place (uncommitted leaf) returns an owned copy of the old value.
  auto second = tree.insert(as_bytes("k"), as_bytes("two!"));
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ(as_string((*second)->value()), "one");
  EXPECT_EQ(tree.root()->length, 1u);
  db.commit(tree);
  // Replacing in a committed leaf copies it; the old value stays readable from the old page.
  PageNumber committed_root = tree.root()->root;
  auto third = tree.insert(as_bytes("k"), as_bytes("three"));
  ASSERT_TRUE(third.ok() && third->has_value());
  EXPECT_EQ(as_string((*third)->value()), "two!");
  EXPECT_EQ((*third)->page_kind(), 0u);
  EXPECT_NE(tree.root()->root, committed_root);
  // The last commit still refers to the replaced leaf, so it is listed as freed and not released
  // at once. It is the only entry: the earlier replacement happened inside an uncommitted leaf and
  // gave up no page.
  EXPECT_EQ(db.freed->lock()->pages, std::vector<PageNumber>{committed_root});
  EXPECT_EQ(lookup(tree, "k"), "three");
}

TEST(Insert, SplitAfterNinetySixPairsAndBranchThresholds) {
  Db db;
  auto tree = db.tree(std::nullopt);
  std::string value(15, 'v');  // 20-byte keys: 35 bytes a pair
  // After 95 pairs the leaf uses 4 + 43 * 95 = 4089 of 4096 bytes, counting 8 bytes of ends per
  // pair. The next pair would need 4132, so it causes the first split.
  for (int i = 0; i < 95; ++i) ASSERT_TRUE(tree.insert(as_bytes(key_of(i)), as_bytes(value)).ok());
  EXPECT_EQ(root_type(db, tree.root()), LEAF);
  ASSERT_TRUE(tree.insert(as_bytes(key_of(95)), as_bytes(value)).ok());
  ASSERT_EQ(root_type(db, tree.root()), BRANCH);
  auto root = db.pm->get_page(tree.root()->root);
  BranchAccessor branch(root->memory(), std::nullopt);
  EXPECT_EQ(branch.num_keys(), 1u);
  // The split is by bytes: equal pairs split in half, the separator is the left page's last key.
  EXPECT_EQ(as_string(*branch.key(0)), key_of(47));
  EXPECT_EQ(tree.root()->length, 96u);
  TreeChecker checker{db, str_kind()};
  checker.check(tree.root());
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(checker.problems.empty()) << checker.problems.front();
}

// A leaf whose one pair outgrows a page is left alone when another key arrives. The new pair gets
// its own leaf, and a branch joins the two. That avoids copying the large value for each
// neighbour.
TEST(Insert, LargeSingleValueGetsNeighboursInsteadOfCopies) {
  Db db;
  auto tree = db.tree(std::nullopt);
  std::string big(5000, 'b');
  ASSERT_TRUE(tree.insert(as_bytes("m"), as_bytes(big)).ok());
  db.commit(tree);
  PageNumber big_leaf = tree.root()->root;
  Checksum big_sum = tree.root()->checksum;
  ASSERT_TRUE(tree.insert(as_bytes("a"), as_bytes("small")).ok());
  auto root = db.pm->get_page(tree.root()->root);
  ASSERT_EQ(root->memory()[0], BRANCH);
  BranchAccessor branch(root->memory(), std::nullopt);
  EXPECT_EQ(as_string(*branch.key(0)), "a");  // the smaller of the two keys
  // The committed leaf keeps its page number and its finished checksum inside the new branch. With
  // no page rewritten, the freed list stays empty.
  EXPECT_EQ(*branch.child_page(1), big_leaf);
  EXPECT_EQ(*branch.child_checksum(1), big_sum);
  EXPECT_TRUE(db.freed->lock()->pages.empty());
  ASSERT_TRUE(tree.insert(as_bytes("z"), as_bytes("after")).ok());
  EXPECT_EQ(lookup(tree, "m"), big);
  EXPECT_EQ(lookup(tree, "z"), "after");
  EXPECT_EQ(tree.root()->length, 3u);
}

TEST(Remove, MergeCollapseAndTheStaleSeparator) {
  Db db;
  auto tree = db.tree(std::nullopt);
  std::string value(15, 'v');
  for (int i = 0; i < 96; ++i) ASSERT_TRUE(tree.insert(as_bytes(key_of(i)), as_bytes(value)).ok());
  db.commit(tree);
  // Removing the separator's own key leaves the separator in the branch.
  auto removed = tree.remove(as_bytes(key_of(47)));
  ASSERT_TRUE(removed.ok() && removed->has_value());
  EXPECT_EQ(as_string((*removed)->value()), value);
  // The guard is dropped before the tree is read again. A guard may own its page for writing, and
  // then a read of that page would be fatal.
  removed->reset();
  {
    auto root = db.pm->get_page(tree.root()->root);
    ASSERT_EQ(root->memory()[0], BRANCH);
    // A separator only has to divide the key space: keys up to 47 go left, larger ones right. That
    // stays true after key 47 itself is gone, so the branch needs no new separator.
    EXPECT_EQ(as_string(*BranchAccessor(root->memory(), std::nullopt).key(0)), key_of(47));
  }
  EXPECT_EQ(lookup(tree, key_of(47)), std::nullopt);
  EXPECT_EQ(lookup(tree, key_of(46)), value);
  // Absent keys change nothing.
  auto before = tree.root();
  auto none = tree.remove(as_bytes("nope"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(tree.root(), before);
  // Emptying the left leaf merges it into its neighbour; the root branch collapses to a leaf.
  for (int i = 0; i < 40; ++i) {
    auto r = tree.remove(as_bytes(key_of(i)));
    ASSERT_TRUE(r.ok() && r->has_value()) << i;
  }
  EXPECT_EQ(root_type(db, tree.root()), LEAF);
  EXPECT_EQ(tree.root()->length, 55u);
  TreeChecker checker{db, str_kind()};
  checker.check(tree.root());
  EXPECT_TRUE(checker.problems.empty());
  // Key 47 was removed at the start and is skipped. Taking the last pair leaves no root at all,
  // not an empty leaf.
  for (int i = 40; i < 96; ++i) {
    if (i == 47) continue;
    auto r = tree.remove(as_bytes(key_of(i)));
    ASSERT_TRUE(r.ok() && r->has_value()) << i;
  }
  EXPECT_FALSE(tree.root().has_value());
}

TEST(Remove, InPlaceWhenHalfAPageRemainsElseRebuilt) {
  Db db;  // 4096: in place needs 2048 bytes left
  auto tree = db.tree(std::nullopt);
  // Two pairs: 4 + 16 + 1 + 1 + 1 + v bytes.
  std::string big(2030, 'x');
  ASSERT_TRUE(tree.insert(as_bytes("a"), as_bytes("1")).ok());
  ASSERT_TRUE(tree.insert(as_bytes("b"), as_bytes(big)).ok());
  ASSERT_TRUE(tree.insert(as_bytes("c"), as_bytes("3")).ok());
  PageNumber leaf = tree.root()->root;
  {
    // Remaining: 4 + 16 + 2 + 1 + 2030 = 2053 >= 2048: removed in place when the guard goes.
    auto r = tree.remove(as_bytes("a"));
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_TRUE((*r)->removes_on_drop());
    EXPECT_EQ(as_string((*r)->value()), "1");
    EXPECT_EQ(tree.root()->root, leaf);
    // The length drops as soon as the removal returns, although the pair still sits in the page
    // until the guard goes. The count and the page agree again only after this block.
    EXPECT_EQ(tree.root()->length, 2u);
  }
  LeafAccessor after((*db.pm->get_page(leaf)).memory(), std::nullopt, std::nullopt);
  EXPECT_EQ(after.num_pairs(), 2u);
  // Remaining 4 + 8 + 1 + 2030 = 2043 < 2048: rebuilt, the old uncommitted leaf released at once.
  auto r = tree.remove(as_bytes("c"));
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_FALSE((*r)->removes_on_drop());
  EXPECT_EQ((*r)->page_kind(), 3u);
  EXPECT_EQ(as_string((*r)->value()), "3");
  EXPECT_NE(tree.root()->root, leaf);
  // No commit has ever referred to this leaf, so it can be given back immediately and must not
  // appear in the freed list, which is for pages an earlier commit may still use.
  EXPECT_FALSE(db.pm->uncommitted(leaf));
  EXPECT_TRUE(db.freed->lock()->pages.empty());
}

// A committed root branch over two leaves {a, b} and {c, d}, written page by page.
std::optional<BtreeHeader> two_leaf_tree(Db& db, size_t b_length) {
  // The length of this value alone sets the size of the left leaf, which lets a caller place it
  // exactly on either side of a threshold.
  std::string b_value(b_length, 'b');
  // Builds one leaf and returns its number with its checksum, computed while the page is still in
  // hand. Leaves come first because the branch stores both values for each child.
  auto leaf = [&](std::vector<std::pair<std::string, std::string>> pairs) {
    LeafBuilder builder(db.pm, db.tracker, pairs.size(), std::nullopt, std::nullopt);
    for (auto& [k, v] : pairs) builder.push(as_bytes(k), as_bytes(v));
    auto page = std::move(builder).build();
    auto sum = leaf_page_checksum(page->mem(), page->page_number(), std::nullopt, std::nullopt);
    return std::pair{page->page_number(), *sum};
  };
  auto left = leaf({{"a", "1"}, {"b", b_value}});
  auto right = leaf({{"c", "3"}, {"d", "4"}});
  BranchBuilder builder(db.pm, db.tracker, 2, std::nullopt);
  builder.push_child(left.first, left.second);
  builder.push_key(as_bytes("b"));
  builder.push_child(right.first, right.second);
  auto root_page = std::move(builder).build();
  auto sum = branch_page_checksum(root_page->mem(), root_page->page_number(), std::nullopt);
  { WritablePage released = std::move(*root_page); }
  // The header is put together by hand, so the pair count 4 must match what the two leaves hold.
  auto tree = db.tree(BtreeHeader{root_page->page_number(), *sum, 4});
  return db.commit(tree);
}

TEST(Remove, UnderfullThresholdIsAThirdOfAPage) {
  // Removing "a" leaves 4 + 8 + 1 + |b| bytes: 1365 (a third of 4096) is kept as a rebuilt leaf,
  // 1364 merges with the neighbour and the root branch collapses into the merged leaf.
  struct Case {
    size_t b_length;
    bool collapses;
  } cases[] = {{1352, false}, {1351, true}};
  // The sum for the first case is 13 + 1352 = 1365 and for the second 13 + 1351 = 1364, so a
  // single byte decides between keeping the leaf and merging it. The right leaf is tiny, so the
  // merged pairs fit in one page.
  for (const auto& c : cases) {
    Db db;
    auto root = two_leaf_tree(db, c.b_length);
    auto tree = db.tree(root);
    auto removed = tree.remove(as_bytes("a"));
    ASSERT_TRUE(removed.ok() && removed->has_value());
    EXPECT_EQ((*removed)->page_kind(), 0u);  // the committed leaf's own page
    // After a merge the root branch has one child and no separator left, so the child becomes the
    // root. Without a merge the root is still a branch.
    EXPECT_EQ(root_type(db, tree.root()) == LEAF, c.collapses) << c.b_length;
    EXPECT_EQ(tree.root()->length, 3u);
    EXPECT_EQ(lookup(tree, "b")->size(), c.b_length);
    EXPECT_EQ(lookup(tree, "d"), "4");
    size_t freed = db.freed->lock()->pages.size();
    EXPECT_EQ(freed, c.collapses ? 3u : 2u) << "the leaf, the branch, and on a merge the neighbour";
  }
}

TEST(Remove, ARootLeafIsRewrittenNeverMerged) {
  Db db;
  auto tree = db.tree(std::nullopt);
  ASSERT_TRUE(tree.insert(as_bytes("a"), as_bytes("1")).ok());
  ASSERT_TRUE(tree.insert(as_bytes("b"), as_bytes("2")).ok());
  auto root = db.commit(tree);
  // What remains is 4 + 8 + 1 + 1 = 14 bytes, far below a third of a page. A root leaf has no
  // neighbour to merge with, so it may be as small as it gets.
  auto removed = tree.remove(as_bytes("a"));
  ASSERT_TRUE(removed.ok() && removed->has_value());
  EXPECT_NE(tree.root()->root, root->root);
  EXPECT_EQ(tree.root()->checksum, PENDING_CHECKSUM);
  EXPECT_EQ(tree.root()->length, 1u);
  EXPECT_EQ(db.freed->lock()->pages, std::vector<PageNumber>{root->root});
  auto last = tree.remove(as_bytes("b"));
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_FALSE(tree.root().has_value());
}

// The four cases are the full truth table. A page is released at once only when it is uncommitted
// and the context may modify uncommitted pages; in the other three it is put on the freed list.
TEST(MutationContext, DiscardPageReleasesOnlyUncommittedPagesWhenAllowed) {
  struct Case {
    bool committed;
    bool modify_uncommitted;
    bool listed;
  } cases[] = {{false, true, false}, {true, true, true}, {false, false, true}, {true, false, true}};
  for (const auto& c : cases) {
    Db db;
    auto page = db.pm->allocate_tracked_page(100, *db.tracker);
    ASSERT_TRUE(page.ok());
    PageNumber number = page->page_number();
    { WritablePage released = std::move(*page); }
    // The commit turns the allocated page into a committed one. Work after it belongs to a new
    // transaction, so a new tracker is started.
    if (c.committed) {
      ASSERT_TRUE(db.pm->commit(std::nullopt, std::nullopt, std::nullopt, 2, false, false).ok());
      db.tracker = PageTracker::track();
    }
    std::optional<BtreeHeader> root;
    std::vector<PageNumber> freed;
    MutationContext ctx(root, db.pm, freed, db.tracker, c.modify_uncommitted, str_kind());
    ctx.discard_page(number);
    EXPECT_EQ(freed.size(), c.listed ? 1u : 0u) << c.committed << c.modify_uncommitted;
    // A page that was not listed must have been given back. Being neither listed nor released
    // would mean that it is lost.
    EXPECT_FALSE(db.pm->uncommitted(number) && !c.listed);
  }
}

TEST(MutationContext, OverwriteWithAnUnreadableRootChangesNothing) {
  Db db;
  // The page lies in region 900, which this small file does not have, so the very first read
  // fails. The checksum 1234 must survive: marking the root as pending before the path was read
  // would leave a changed header behind an error.
  BtreeHeader outside{PageNumber{900, 3, 0}, 1234, 7};
  std::optional<BtreeHeader> root = outside;
  std::vector<PageNumber> freed;
  MutationContext ctx(root, db.pm, freed, PageTracker::closed(), true, str_kind());
  auto st = ctx.overwrite_in_place(as_bytes("k"), as_bytes("v"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(root, outside);
  EXPECT_TRUE(freed.empty());
}

// Two limits apply: key and value may each have up to 3221225472 bytes, and together up to
// 4026531840. An overlong sum reports the sum, as in 3221225472 + 805306369 = 4026531841; an
// overlong part reports that part. The last case uses different lengths to tell which is reported.
// Only lengths are passed, so no such memory is needed.
TEST(Limits, InsertLengths) {
  struct Case {
    uint64_t key, value;
    std::optional<uint64_t> refused;
  } cases[] = {
      {0, 3221225472, std::nullopt},
      {1, 3221225472, std::nullopt},
      {3221225472, 805306368, std::nullopt},
      {3221225472, 805306369, 4026531841},
      {3221225473, 0, 3221225473},
      {3221225473, 3221225473, 3221225473},
      {3221225474, 3221225473, 3221225473},  // the value is reported first
  };
  for (const auto& c : cases) {
    auto st = check_insert_lengths(c.key, c.value);
    EXPECT_EQ(st.ok(), !c.refused) << c.key << " " << c.value;
    if (!st.ok()) {
      EXPECT_EQ(st.error().kind(), StorageError::Kind::ValueTooLarge);
      EXPECT_EQ(st.error().value_length(), *c.refused);
    }
  }
}

TEST(Range, BoundsOverAThreeLevelTree) {
  Db db(512);
  auto tree = db.tree(std::nullopt);
  std::set<std::string> model;
  // Only even numbers are stored, so an odd bound always falls between two keys. The set holds the
  // same keys and serves as an independent answer for each range.
  for (int i = 0; i < 600; i += 2) {
    ASSERT_TRUE(tree.insert(as_bytes(key_of(i, 6)), as_bytes("v")).ok());
    model.insert(key_of(i, 6));
  }
  db.commit(tree);
  // The start is always inclusive, while the flag decides about the end. A missing bound leaves
  // that side open. A start behind the end selects nothing and is not an error.
  auto expect = [&](std::optional<std::string> lo, std::optional<std::string> hi, bool inclusive) {
    std::vector<std::string> out;
    for (auto& k : model) {
      if (lo && k < *lo) continue;
      if (hi && (inclusive ? k > *hi : k >= *hi)) continue;
      out.push_back(k);
    }
    return out;
  };
  struct Case {
    std::optional<std::string> lo, hi;
    bool inclusive;
  } cases[] = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, key_of(0, 6), false},  // exclusive end at the first key: nothing
      {std::nullopt, key_of(999, 6), false},
      {std::nullopt, key_of(300, 6), false},
      {key_of(301, 6), key_of(999, 6), true},  // absent start between two keys
      {key_of(998, 6), key_of(999, 6), true},  // start above every key
      {key_of(100, 6), key_of(100, 6), true},  // one stored key
      {key_of(100, 6), key_of(100, 6), false}, // empty
      {key_of(200, 6), key_of(100, 6), true},  // start after end
      {key_of(101, 6), key_of(399, 6), true},
      {key_of(0, 6), key_of(598, 6), true},
  };
  for (const auto& c : cases) {
    RangeBounds b;
    if (c.lo) b.start = std::vector<uint8_t>(c.lo->begin(), c.lo->end());
    if (c.hi) b.end = std::vector<uint8_t>(c.hi->begin(), c.hi->end());
    b.end_inclusive = c.inclusive;
    EXPECT_EQ(keys_in(tree, b), expect(c.lo, c.hi, c.inclusive))
        << (c.lo ? *c.lo : "-") << " " << (c.hi ? *c.hi : "-") << " " << c.inclusive;
  }
  // Entries stay readable after the iterator is gone.
  std::optional<RangeEntry> kept;
  {
    auto it = tree.range(RangeBounds::all());
    // The entry is moved out of the iterator, which ends with this block. Reading its key
    // afterwards works only if the entry itself keeps the page memory alive.
    kept = std::move(*it->next().value());
  }
  EXPECT_EQ(as_string(kept->key()), key_of(0, 6));
}

TEST(Walks, AllPagesVisitAndVerify) {
  Db db(512);
  auto tree = db.tree(std::nullopt);
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(tree.insert(as_bytes(key_of(i, 8)), as_bytes("value")).ok());
  auto root = db.commit(tree);
  std::vector<uint64_t> visited;
  // The view knows only the fixed widths and no key order. That is enough here, because walking
  // and verifying follow child pointers and never compare keys.
  UntypedTreeView view(root, std::nullopt, std::nullopt, db.pm);
  ASSERT_TRUE(view.visit_pages([&](const TreePath& p) -> Status<StorageError> {
    visited.push_back(p.back().to_u64());
    return Unit{};
  }).ok());
  std::vector<uint64_t> listed;
  auto it = AllPagesIter::make(root->root, std::nullopt, std::nullopt, db.pm);
  ASSERT_TRUE(it.ok());
  for (;;) {
    auto p = it->next();
    ASSERT_TRUE(p.ok());
    if (!*p) break;
    listed.push_back((*p)->to_u64());
  }
  // Both walks must report the same pages in the same order, with the root first.
  EXPECT_EQ(listed, visited);
  EXPECT_EQ(visited.front(), root->root.to_u64());
  EXPECT_GT(visited.size(), 10u);
  EXPECT_TRUE(*view.verify_checksum());
  // A wrong checksum kept for the root, or a changed byte in a page, is "false".
  BtreeHeader wrong = *root;
  wrong.checksum ^= 1;
  // A mismatch is an ordinary result, not an error, so a caller can tell a damaged tree from a
  // failed check.
  EXPECT_FALSE(*UntypedTreeView(wrong, std::nullopt, std::nullopt, db.pm).verify_checksum());
  {
    // Byte 10 of a variable-width leaf lies inside its second end slot, within the hashed part.
    // The page is released at the end of the block so that the verification can read it.
    auto page = db.pm->get_page_mut(PageNumber::from_u64(visited.back()));
    ASSERT_TRUE(page.ok());
    page->mem()[10] ^= 0xFF;
  }
  EXPECT_FALSE(*view.verify_checksum());
  // A visitor error ends the walk before anything is read.
  int calls = 0;
  auto st = view.visit_pages([&](const TreePath&) -> Status<StorageError> {
    ++calls;
    return err(StorageError::corrupted("stop"));
  });
  // The very first call is for the root, and its error is passed on, so the walk ends after one
  // call.
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(calls, 1);
}

TEST(Finalize, ChecksumsReplaceThePendingValue) {
  Db db(512);
  auto tree = db.tree(std::nullopt);
  auto empty = tree.finalize_dirty_checksums();
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(tree.insert(as_bytes(key_of(i, 8)), as_bytes("v")).ok());
  EXPECT_EQ(tree.root()->checksum, PENDING_CHECKSUM);
  auto root = tree.finalize_dirty_checksums();
  ASSERT_TRUE(root.ok());
  // Finalisation also updates the handle, so the header it returns and the root of the tree are
  // the same.
  EXPECT_EQ(*root, tree.root());
  EXPECT_NE((*root)->checksum, PENDING_CHECKSUM);
  EXPECT_TRUE(*UntypedTreeView(*root, std::nullopt, std::nullopt, db.pm).verify_checksum());
  db.commit(tree);
  // Unchanged since the commit: returned as it is.
  auto same = tree.finalize_dirty_checksums();
  EXPECT_EQ(*same, tree.root());
  // One change sets 999 again; finalising touches only the changed path.
  ASSERT_TRUE(tree.insert(as_bytes(key_of(5, 8)), as_bytes("w")).ok());
  EXPECT_EQ(tree.root()->checksum, PENDING_CHECKSUM);
  auto again = db.commit(tree);
  EXPECT_TRUE(*UntypedTreeView(again, std::nullopt, std::nullopt, db.pm).verify_checksum());
  TreeChecker checker{db, str_kind()};
  checker.check(again);
  EXPECT_TRUE(checker.problems.empty());
}

TEST(InsertInplace, OverwritesAlongAnUncommittedPath) {
  Db db(512);
  TreeKind kind{5u, std::nullopt, allocator_state_key_compare};
  auto tree = db.tree(std::nullopt, kind);
  // The key is the kind byte 0 followed by the region as a little-endian number, the form that the
  // comparison function decodes. Regions sort by number and not by their bytes.
  auto key = [](uint32_t region) {
    std::vector<uint8_t> k{0, 0, 0, 0, 0};
    morvane::common::store_le<uint32_t>(k.data() + 1, region);
    return k;
  };
  for (uint32_t r = 0; r < 200; ++r) ASSERT_TRUE(tree.insert(key(r), as_bytes("0123456789")).ok());
  // Real checksums are in place now, but nothing is committed, so the pages may still be edited.
  // This shows that the overwrite marks the path as pending again; otherwise a stale checksum
  // would stay behind.
  ASSERT_TRUE(tree.finalize_dirty_checksums().ok());
  auto before = tree.root();
  // The new value is shorter, 3 bytes instead of 10. The entry changes where it is: root page and
  // length stay, and no page is given up.
  ASSERT_TRUE(tree.insert_inplace(key(77), as_bytes("abc")).ok());
  EXPECT_EQ(tree.root()->root, before->root);
  EXPECT_EQ(tree.root()->length, before->length);
  EXPECT_EQ(tree.root()->checksum, PENDING_CHECKSUM);
  auto got = tree.get(key(77));
  EXPECT_EQ(as_string((*got)->value()), "abc");
  EXPECT_TRUE(db.freed->lock()->pages.empty());
  auto last = tree.last();
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ(std::vector<uint8_t>((*last)->first.value().begin(), (*last)->first.value().end()), key(199));
  // Two-sided range over the region rows.
  RangeBounds rows = RangeBounds::between(key(10), key(19), true);
  auto it = tree.range(rows);
  size_t n = 0;
  while (auto e = it->next_guard().value()) ++n;
  // Both bounds are included, so regions 10 to 19 give ten rows.
  EXPECT_EQ(n, 10u);
}

TEST(InsertZeroed, ReservesZeroBytesToFillInPlace) {
  Db db;
  TreeKind kind{16u, std::nullopt, transaction_id_with_pagination_compare};
  auto tree = db.tree(std::nullopt, kind);
  std::vector<uint8_t> key(16, 0);
  {
    // The guard gives write access to the reserved bytes inside the leaf. It lives in its own
    // block because the leaf is out for writing until it goes, and the read below would be fatal
    // before that.
    auto guard = tree.insert_zeroed(key, 100);
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(guard->value().size(), 100u);
    EXPECT_TRUE(std::all_of(guard->value().begin(), guard->value().end(), [](uint8_t b) { return b == 0; }));
    guard->value_mut()[99] = 42;
  }
  EXPECT_EQ((*tree.get(key))->value()[99], 42);
  // The key is present now. Reserving is only for new keys and does not replace like an insert,
  // whatever length is asked for.
  EXPECT_THROW((void)tree.insert_zeroed(key, 7), FatalError);
}

TEST(ExtractRange, DrainsBelowAKeyAndReleasesAtTheEnd) {
  Db db(512);
  TreeKind kind{16u, std::nullopt, transaction_id_with_pagination_compare};
  auto tree = db.tree(std::nullopt, kind);
  auto key = [](uint64_t t, uint64_t p) {
    std::vector<uint8_t> k(16);
    morvane::common::store_le<uint64_t>(k.data(), t);
    morvane::common::store_le<uint64_t>(k.data() + 8, p);
    return k;
  };
  for (uint64_t t = 1; t <= 30; ++t)
    for (uint64_t p = 0; p < 3; ++p) ASSERT_TRUE(tree.insert(key(t, p), std::vector<uint8_t>(20, uint8_t(t))).ok());
  auto committed = db.commit(tree);
  // The pages are recorded as sets before and after the drain, so that the freed list can be
  // checked against both.
  std::set<uint64_t> before = reachable_pages(db, committed, kind);
  std::vector<RangeEntry> entries;
  {
    // The end is exclusive, so transactions 1 to 20 with three entries each are taken, 60 in all.
    // The 30 entries of transactions 21 to 30 stay.
    auto drain = tree.extract_range(RangeBounds::below(key(21, 0)));
    ASSERT_TRUE(drain.ok());
    for (;;) {
      auto e = drain->next();
      ASSERT_TRUE(e.ok());
      if (!*e) break;
      // Entries are kept beyond the life of the drain on purpose: their bytes must remain readable
      // even after the pages they came from are listed as freed.
      entries.push_back(std::move(**e));
    }
    // Changing the tree while the drain is alive is a fatal misuse.
    EXPECT_THROW((void)tree.insert(key(99, 0), as_bytes("x")), FatalError);
    // Replaced pages are collected inside the drain and reach the shared list only when it ends,
    // so the list is still empty here.
    EXPECT_TRUE(db.freed->lock()->pages.empty());
  }
  ASSERT_EQ(entries.size(), 60u);
  EXPECT_EQ(entries.front().value()[0], 1);  // old bytes stay readable
  EXPECT_EQ(tree.root()->length, 30u);
  // Every replaced committed page went to the freed list, and only such pages.
  auto freed = db.freed->lock()->pages;
  std::set<uint64_t> after = reachable_pages(db, tree.root(), kind);
  // A freed page must have belonged to the committed tree and must no longer be part of the new
  // one. Listing a page that is still reachable would let it be reused under a live tree.
  for (const auto& p : freed) {
    EXPECT_TRUE(before.count(p.to_u64())) << p.to_string();
    EXPECT_FALSE(after.count(p.to_u64())) << p.to_string();
  }
  EXPECT_FALSE(freed.empty());
  EXPECT_EQ(keys_in(tree, RangeBounds::all()).size(), 30u);
}

TEST(ExtractRange, AKeyTheRemovalCannotFindIsCorruptedNotFatal) {
  Db db(512);
  TreeKind kind{16u, std::nullopt, transaction_id_with_pagination_compare};
  auto key = [](uint64_t t) {
    std::vector<uint8_t> k(16, 0);
    morvane::common::store_le<uint64_t>(k.data(), t);
    return k;
  };
  // A committed leaf whose keys are out of order: 5, 1, 3. The walk hands out 5 first; the
  // removal's bisection looks right of 1 and 3 and does not find it.
  LeafBuilder builder(db.pm, db.tracker, 3, kind.fixed_key, kind.fixed_value);
  auto k5 = key(5), k1 = key(1), k3 = key(3);
  // The builder stores pairs in the order they are pushed and does not sort or check them, which
  // makes such a leaf possible.
  for (auto* k : {&k5, &k1, &k3}) builder.push(*k, as_bytes("pages"));
  auto page = std::move(builder).build();
  ASSERT_TRUE(page.ok());
  PageNumber number = page->page_number();
  { WritablePage released = std::move(*page); }
  // The commit computes the pending checksum, so the leaf is valid in its bytes and wrong only in
  // its key order. A checksum cannot reveal that.
  auto tree = db.tree(BtreeHeader{number, PENDING_CHECKSUM, 3}, kind);
  db.commit(tree);
  {
    auto drain = tree.extract_range(RangeBounds::below(key(9)));
    ASSERT_TRUE(drain.ok());
    // The bisection probes index 1, finds key 1, goes right to key 3 and ends without a match for
    // 5. An entry just read from the page cannot really be absent, so the drain reports corruption
    // on its first step.
    auto e = drain->next();
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind(), StorageError::Kind::Corrupted);
  }
  EXPECT_FALSE(tree.insert(key(7), as_bytes("x")).ok()) << "the transaction is poisoned";
}

TEST(DamagedPages, AreCorruptedNeverAbsent) {
  Db db(512);
  auto tree = db.tree(std::nullopt);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(tree.insert(as_bytes(key_of(i, 8)), as_bytes("v")).ok());
  auto root = db.commit(tree);
  // The lambda limits how long the root page is held and returns only the number of the first
  // child, the one that holds key 0.
  auto leaf_page = [&] {
    auto page = db.pm->get_page(root->root);
    return *BranchAccessor(page->memory(), std::nullopt).child_page(0);
  }();
  struct Case {
    const char* what;
    size_t at;
    uint8_t byte;
  } cases[] = {{"type byte", 0, 9}, {"zero count", 2, 0}, {"huge count", 3, 0xFF}, {"key end far away", 7, 0x7F}};
  // Byte 0 is the node type. Bytes 2 and 3 are the count, so clearing byte 2 also needs byte 3
  // cleared, while 0xFF in byte 3 claims at least 65280 pairs. Byte 7 is the top byte of the first
  // key end, and 0x7F there moves that end about two billion bytes away.
  for (const auto& c : cases) {
    uint8_t old;
    {
      auto page = db.pm->get_page_mut(leaf_page);
      old = page->mem()[c.at];
      page->mem()[c.at] = c.byte;
      if (c.at == 2) page->mem()[3] = 0;
    }
    // A new read handle is opened for each case. The damaged leaf must give an error and not an
    // empty answer, because "not found" would hide lost data.
    auto view = Btree::open(root, ReadHint::Any, nullptr, db.pm, str_kind());
    auto got = view->get(as_bytes(key_of(0, 8)));
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().kind(), StorageError::Kind::Corrupted) << c.what;
    auto it = view->range(RangeBounds::all());
    EXPECT_FALSE(it.ok()) << c.what;
    auto page = db.pm->get_page_mut(leaf_page);
    // The byte is put back so that the next case meets a page with just its own damage.
    page->mem()[c.at] = old;
    if (c.at == 2) page->mem()[3] = 0;
  }
}

TEST(DamagedPages, ABranchThatPointsAtItselfIsCorrupted) {
  Db db(512);
  auto tree = db.tree(std::nullopt);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(tree.insert(as_bytes(key_of(i, 8)), as_bytes("v")).ok());
  auto root = db.commit(tree);
  {
    auto page = db.pm->get_page_mut(root->root);
    // The root names itself as its first child, so a descent for key 0 would come back to the same
    // page forever unless the walk notices it.
    BranchMutator(*page).set_child(0, root->root, 0);
  }
  // An ASSERT inside a lambda leaves only the lambda, so the remaining operations are still tried
  // when one of them fails.
  auto expect_corrupted = [](auto result, const char* what) {
    ASSERT_FALSE(result.ok()) << what;
    EXPECT_EQ(result.error().kind(), StorageError::Kind::Corrupted) << what;
  };
  expect_corrupted(db.tree(root).get(as_bytes(key_of(0, 8))), "get");
  expect_corrupted(db.tree(root).range(RangeBounds::all()), "range");
  expect_corrupted(db.tree(root).insert(as_bytes(key_of(0, 8)), as_bytes("w")), "insert");
  // The failed insert is remembered in the state that all these handles share. Without the reset,
  // the removal would just repeat that error and its own descent would not be tested.
  db.freed->lock()->failure.reset();
  expect_corrupted(db.tree(root).remove(as_bytes(key_of(0, 8))), "remove");
  expect_corrupted(UntypedTreeView(root, std::nullopt, std::nullopt, db.pm).visit_pages(
                       [](const TreePath&) -> Status<StorageError> { return Unit{}; }),
                   "visit");
  // Verification answers a different question: a tree with a loop is one that does not verify, so
  // it gives false and no error.
  auto verified = UntypedTreeView(root, std::nullopt, std::nullopt, db.pm).verify_checksum();
  ASSERT_TRUE(verified.ok());
  EXPECT_FALSE(*verified);
}

TEST(DamagedPages, FirstErrorInAChangePoisonsTheTransaction) {
  Db db(512);
  auto tree = db.tree(std::nullopt);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(tree.insert(as_bytes(key_of(i, 8)), as_bytes("v")).ok());
  auto root = db.commit(tree);
  {
    // Point the root's first child outside the file.
    auto page = db.pm->get_page_mut(root->root);
    BranchMutator(*page).set_child(0, PageNumber{900, 1, 0}, 0);
  }
  auto tree2 = db.tree(root);
  auto bad = tree2.insert(as_bytes(key_of(0, 8)), as_bytes("w"));
  ASSERT_FALSE(bad.ok());
  // Every later change, and the finalisation, refuse with the same error.
  auto later = tree2.insert(as_bytes(key_of(150, 8)), as_bytes("w"));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().to_string(), bad.error().to_string());
  EXPECT_FALSE(tree2.remove(as_bytes(key_of(150, 8))).ok());
  EXPECT_FALSE(tree2.finalize_dirty_checksums().ok());
  // The handle still shows the committed root, so no half-done change can be taken for a new tree.
  EXPECT_EQ(tree2.root(), root);
}

TEST(Misuse, EditingAPageAGuardStillHoldsIsFatal) {
  Db db;
  auto tree = db.tree(std::nullopt);
  // After removing "a", 4 + 8 + 1 + 2100 = 2113 bytes remain, at least half a page. The removal is
  // therefore done in place, and the guard in r keeps the leaf out for writing until the end of
  // the test.
  std::string big(2100, 'x');
  ASSERT_TRUE(tree.insert(as_bytes("a"), as_bytes("1")).ok());
  ASSERT_TRUE(tree.insert(as_bytes("b"), as_bytes(big)).ok());
  auto r = tree.remove(as_bytes("a"));
  ASSERT_TRUE(r.ok() && r->has_value() && (*r)->removes_on_drop());
  EXPECT_THROW((void)tree.get(as_bytes("b")), FatalError);
  EXPECT_THROW((void)tree.insert(as_bytes("c"), as_bytes("3")), FatalError);
}

TEST(Misuse, TakingAPageForWritingTwiceIsFatal) {
  Db db;
  TreeKind kind{16u, std::nullopt, transaction_id_with_pagination_compare};
  auto tree = db.tree(std::nullopt, kind);
  std::vector<uint8_t> first(16, 0), second(16, 0);
  second[0] = 1;
  // The guard stays alive in this variable, and with it the hold on the only leaf, where the
  // second key would have to go.
  auto reserved = tree.insert_zeroed(first, 8);
  ASSERT_TRUE(reserved.ok());
  // The reserved value's leaf is still out for writing: a change that edits it in place must not
  // silently write beside the holder.
  EXPECT_THROW((void)tree.insert(second, as_bytes("12345678")), FatalError);
}

// Keys have no bytes and always compare equal, so such a tree holds at most one row and each
// further insert replaces it.
TEST(UnitKey, NextSavepointIdComparesNoKeyBytes) {
  Db db;
  TreeKind kind{0u, 8u, unit_key_compare};
  auto tree = db.tree(std::nullopt, kind);
  std::vector<uint8_t> id(8, 0);
  id[0] = 5;
  ASSERT_TRUE(tree.insert({}, id).ok());
  id[0] = 6;
  auto old = tree.insert({}, id);  // every key is equal: a replace
  ASSERT_TRUE(old.ok() && old->has_value());
  // The old number is still readable after the overwrite, since an in-place replacement returns
  // its own copy.
  EXPECT_EQ((*old)->value()[0], 5);
  EXPECT_EQ(tree.root()->length, 1u);
  auto got = tree.get({});
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->value()[0], 6);
}

TEST(Range, AReadFailureIsReportedOnceThenTheEnd) {
  Db db(512);
  auto tree = db.tree(std::nullopt);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tree.insert(as_bytes(key_of(i, 8)), as_bytes("v")).ok());
  auto root = db.commit(tree);
  {
    auto page = db.pm->get_page_mut(root->root);
    ASSERT_EQ(page->mem()[0], BRANCH);
    // Only the second child is out of reach. Opening a range that begins in the first child still
    // works, and the failure appears when the walk moves on.
    BranchMutator(*page).set_child(1, PageNumber{900, 1, 0}, 0);
  }
  auto it = tree.range(RangeBounds::between(as_bytes(key_of(0, 8)), as_bytes(key_of(1, 8)), true));
  ASSERT_TRUE(it.ok());
  auto below = tree.range(RangeBounds::below(as_bytes(key_of(99, 8))));
  ASSERT_TRUE(below.ok());
  size_t entries = 0, errors = 0;
  // The loop is capped at 200 steps, more than the 100 stored keys, so a range that kept repeating
  // its error would fail the count below and not hang the test.
  for (int i = 0; i < 200; ++i) {
    auto e = below->next();
    if (!e.ok()) {
      ++errors;
      continue;
    }
    if (!*e) break;
    ++entries;
  }
  EXPECT_EQ(errors, 1u);
  EXPECT_GT(entries, 0u);
  auto after = below->next();
  EXPECT_TRUE(after.ok() && !*after);
}

// A damaged committed branch copied into a rebuilt one can name pages this transaction allocated
// since: an ancestor, or a page that is no node at all. The dirty walks reach them and must report
// Corrupted instead of looping or stopping the program.
TEST(Finalize, ADirtyPathThroughAPageThatIsNoTreeNodeIsCorrupted) {
  enum class Child { Itself, ZeroFilledPage, PageOfTypeNine };
  // The three targets are a loop, a page whose type byte is 0 and a page whose type byte is 9.
  // None of them is a leaf or a branch below its parent, and in each case both dirty walks must
  // end with an error.
  for (Child target : {Child::Itself, Child::ZeroFilledPage, Child::PageOfTypeNine}) {
    Db db;
    BranchBuilder builder(db.pm, db.tracker, 2, std::nullopt);
    builder.push_child(PageNumber{}, 0);
    builder.push_key(as_bytes("m"));
    builder.push_child(PageNumber{}, 0);
    auto page = std::move(builder).build();
    ASSERT_TRUE(page.ok());
    PageNumber self = page->page_number();
    PageNumber child = self;
    if (target != Child::Itself) {
      auto other = db.pm->allocate_tracked_page(100, *db.tracker);
      ASSERT_TRUE(other.ok());
      if (target == Child::PageOfTypeNine) other->mem()[0] = 9;
      child = other->page_number();
    }
    // The child is set only after the branch is built, because a page has no number of its own
    // before it is allocated. The pending checksum marks the child as changed, like a page this
    // transaction wrote.
    BranchMutator(*page).set_child(1, child, PENDING_CHECKSUM);
    { WritablePage released = std::move(*page); }
    UntypedMutableBtree tree(BtreeHeader{self, PENDING_CHECKSUM, 1}, std::nullopt, std::nullopt, db.pm, db.freed);
    auto sum = tree.finalize_dirty_checksums();
    ASSERT_FALSE(sum.ok()) << static_cast<int>(target);
    EXPECT_EQ(sum.error().kind(), StorageError::Kind::Corrupted) << static_cast<int>(target);
    // The visitor accepts every leaf, so the error cannot come from it and must come from the
    // walk.
    auto visited = tree.visit_dirty_leaves([](WritablePage) -> Status<StorageError> { return Unit{}; });
    ASSERT_FALSE(visited.ok()) << static_cast<int>(target);
    EXPECT_EQ(visited.error().kind(), StorageError::Kind::Corrupted) << static_cast<int>(target);
  }
}

// A value starts with a kind byte: 1 for inline data, 3 for a subtree reference, which needs 33
// bytes. The cases are a value without that byte, a kind that is neither, and a reference one byte
// too short.
TEST(Finalize, ALeafValueThatIsNoMultimapValueIsCorrupted) {
  struct Case {
    const char* what;
    std::vector<uint8_t> value;
  } cases[] = {{"empty", {}}, {"kind byte 2", {2, 0, 0}}, {"short reference", std::vector<uint8_t>(32, 3)}};
  for (const auto& c : cases) {
    Db db;
    auto outer = db.tree(std::nullopt);
    // The first row is well formed, so the walk has to get past it before the damaged row "b"
    // causes the error.
    ASSERT_TRUE(outer.insert(as_bytes("a"), std::vector<uint8_t>{1, 7}).ok());
    ASSERT_TRUE(outer.insert(as_bytes("b"), c.value).ok());
    UntypedMutableBtree untyped(outer.root(), std::nullopt, std::nullopt, db.pm, db.freed);
    auto st = untyped.visit_dirty_leaves(finalize_subtree_references(std::nullopt, 8u, db.pm, db.freed));
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().kind(), StorageError::Kind::Corrupted) << c.what;
  }
}

TEST(Finalize, SubtreeReferencesOfDirtySubtreesAreRewritten) {
  Db db(512);
  // Here the 8-byte numbers are the keys and the values have width 0. At 8 bytes a pair, 300 of
  // them do not fit into one 512-byte page, so the subtree has several pages to finalise.
  TreeKind sub_kind{8u, 0u, savepoint_id_compare};
  auto subtree = db.tree(std::nullopt, sub_kind);
  for (uint64_t i = 0; i < 300; ++i) {
    std::vector<uint8_t> k(8);
    morvane::common::store_le<uint64_t>(k.data(), i);
    ASSERT_TRUE(subtree.insert(k, {}).ok());
  }
  // The header is copied before any finalisation, so the reference stored in the outer tree
  // carries the pending checksum.
  BtreeHeader dirty = *subtree.root();
  ASSERT_EQ(dirty.checksum, PENDING_CHECKSUM);
  auto outer = db.tree(std::nullopt);
  auto reference = header_entry_to_bytes(dirty);
  std::vector<uint8_t> inline_value{1, 2, 3};
  ASSERT_TRUE(outer.insert(as_bytes("a"), reference).ok());
  ASSERT_TRUE(outer.insert(as_bytes("b"), inline_value).ok());
  UntypedMutableBtree untyped(outer.root(), std::nullopt, std::nullopt, db.pm, db.freed);
  // The visitor finalises each changed subtree it finds in a leaf and writes the new header over
  // the old reference. Both have 33 bytes, so the leaf keeps its layout.
  ASSERT_TRUE(untyped.visit_dirty_leaves(finalize_subtree_references(std::nullopt, 8u, db.pm, db.freed)).ok());
  auto a = outer.get(as_bytes("a"));
  ASSERT_TRUE(a.ok() && a->has_value());
  Bytes stored = (*a)->value();
  ASSERT_EQ(stored.size(), 33u);
  // The header starts behind the kind byte, hence the offset of 1.
  BtreeHeader rewritten = BtreeHeader::from_bytes(stored.data() + 1);
  // The subtree is finalised where it lies: its root page and pair count stay, and only the
  // checksum in the reference is new.
  EXPECT_EQ(rewritten.root, dirty.root);
  EXPECT_EQ(rewritten.length, dirty.length);
  EXPECT_NE(rewritten.checksum, PENDING_CHECKSUM);
  EXPECT_TRUE(*UntypedTreeView(rewritten, 8u, 0u, db.pm).verify_checksum());
  // Inline values hold no header and must pass through unchanged.
  EXPECT_EQ(as_string((*outer.get(as_bytes("b")))->value()), "\x01\x02\x03");
  EXPECT_TRUE(db.freed->lock()->pages.empty());
}

}  // namespace
}  // namespace halv::tree_store
