// Multimap tables as another engine could have left them in a file: the whole-table walks.
#include "halv/src/multimap_table.h"

#include <gtest/gtest.h>

#include <set>

#include "halv/src/database.h"
#include "halv/src/tree_store/page_store/backend.h"
#include "halv/src/tree_store/table_tree.h"

namespace halv {
namespace {

using tree_store::FreedPageList;
using tree_store::MutableBtree;
using tree_store::PageTracker;
using tree_store::str_key_compare;
using tree_store::StoredTableDefinition;
using tree_store::TableType;
using tree_store::TreeKind;
using tree_store::TreePath;
using tree_store::page_store::InMemoryBackend;
using tree_store::page_store::PageManager;

// Builds multimap tables page by page, without a Database. All trees share one page manager and
// one freed-page list, so a main tree can refer to subtrees built earlier.
struct Fixture {
  std::shared_ptr<PageManager> mem;
  std::shared_ptr<FreedPageList> freed = std::make_shared<FreedPageList>();
  Fixture() {
    mem = std::move(PageManager::open(InMemoryBackend::make_new(), true, {}).value());
    auto source = make_repair_source(mem);
    EXPECT_TRUE(tree_store::page_store::recover_and_begin_writable(*mem, *source, {}).ok());
  }
  // A collection subtree: the table's values as keys, no values of their own.
  BtreeHeader subtree(int n) {
    // The 0 fixes the value width at nothing, matching the empty Bytes inserted below; table()
    // leaves its width open because its values differ in length.
    MutableBtree t(std::nullopt, nullptr, mem, freed, PageTracker::ignore(), TreeKind{std::nullopt, 0, str_key_compare});
    for (int i = 0; i < n; ++i) {
      // The padding makes each key 108 bytes or more, so 200 members take over 21,000 bytes and
      // spill across pages, while 3 stay small.
      std::string k = "member " + std::to_string(i) + std::string(100, 'm');
      EXPECT_TRUE(t.insert(as_bytes(k), Bytes()).ok());
    }
    // The inner optional is empty for a tree without a root, so n must be at least 1. The header
    // is taken after finalizing because its checksum is copied into the main tree's reference.
    return **t.finalize_dirty_checksums();
  }
  // The main tree: key i holds an inline collection or a reference to subtrees[i].
  StoredTableDefinition table(const std::vector<std::optional<BtreeHeader>>& subtrees) {
    MutableBtree t(std::nullopt, nullptr, mem, freed, PageTracker::ignore(), TreeKind{std::nullopt, std::nullopt, str_key_compare});
    for (size_t i = 0; i < subtrees.size(); ++i) {
      std::string k = "key " + std::to_string(i);
      std::vector<uint8_t> v;
      if (subtrees[i]) {
        auto ref = tree_store::header_entry_to_bytes(*subtrees[i]);
        v.assign(ref.begin(), ref.end());
      } else {
        v = {1, 'a', 'b'};  // inline
      }
      EXPECT_TRUE(t.insert(as_bytes(k), v).ok());
    }
    auto d = StoredTableDefinition::new_empty<StrCodec, StrCodec>(TableType::Multimap);
    auto root = *t.finalize_dirty_checksums();
    // The length counts keys of the main tree, not members of the collections: one inline entry
    // and two subtrees give 3.
    d.set_root(root, root ? root->length : 0);
    return d;
  }
  std::vector<TreePath> visited(const StoredTableDefinition& d) {
    std::vector<TreePath> paths;
    // Records each path in the order of the walk; the last element of a path is the visited page
    // itself.
    auto st = tree_store::visit_all_pages(d, mem, [&](const TreePath& p) -> morvane::common::Status<StorageError> {
      paths.push_back(p);
      return morvane::common::Unit{};
    });
    EXPECT_TRUE(st.ok());
    return paths;
  }
};

TEST(Multimap, NoRootVisitsNothingAndVerifies) {
  Fixture f;
  auto d = StoredTableDefinition::new_empty<StrCodec, StrCodec>(TableType::Multimap);
  EXPECT_TRUE(f.visited(d).empty());
  EXPECT_TRUE(*tree_store::verify_table_checksums(d, f.mem));
}

TEST(Multimap, InlineCollectionsLeaveOnlyTheMainTree) {
  Fixture f;
  auto d = f.table({std::nullopt, std::nullopt, std::nullopt});
  auto paths = f.visited(d);
  ASSERT_EQ(paths.size(), 1u);  // the main tree is one leaf
  // The path to a root page holds just that page.
  EXPECT_EQ(paths[0], TreePath{d.table_root->root});
  EXPECT_TRUE(*tree_store::verify_table_checksums(d, f.mem));
}

TEST(Multimap, SubtreesAreWalkedAndVerified) {
  Fixture f;
  BtreeHeader big = f.subtree(200);  // several pages
  BtreeHeader small = f.subtree(3);
  auto d = f.table({std::nullopt, big, small});
  std::set<uint64_t> pages;
  for (const TreePath& p : f.visited(d)) pages.insert(p.back().to_u64());
  EXPECT_TRUE(pages.count(d.table_root->root.to_u64()));
  EXPECT_TRUE(pages.count(big.root.to_u64()));
  EXPECT_TRUE(pages.count(small.root.to_u64()));
  // The three roots account for 3 pages, so a larger count proves that the walk also went below a
  // root.
  EXPECT_GT(pages.size(), 3u);
  EXPECT_TRUE(*tree_store::verify_table_checksums(d, f.mem));

  // The third entry refers to a subtree with a wrong stored checksum: the main tree verifies,
  // the table does not.
  BtreeHeader wrong = small;
  // Flipping one bit guarantees a mismatch. Only this copy of the header changes; the subtree's
  // pages and small stay as they were.
  wrong.checksum ^= 1;
  auto bad = f.table({std::nullopt, big, wrong});
  // The main tree's own checksum covers the reference bytes as they were written, wrong value
  // included, so this check alone cannot notice the mismatch.
  EXPECT_TRUE(*tree_store::UntypedTreeView(bad.table_root, std::nullopt, std::nullopt, f.mem).verify_checksum());
  // A mismatch is reported as a successful result holding false, not as an error.
  EXPECT_FALSE(*tree_store::verify_table_checksums(bad, f.mem));
}

TEST(Multimap, UnknownCollectionTagIsCorrupted) {
  Fixture f;
  // Built by hand because table() can write only inline collections and valid references.
  MutableBtree t(std::nullopt, nullptr, f.mem, f.freed, PageTracker::ignore(),
                 TreeKind{std::nullopt, std::nullopt, str_key_compare});
  // The value starts with 2 where the inline collection in table() starts with 1.
  std::vector<uint8_t> v = {2, 0, 0};
  ASSERT_TRUE(t.insert(as_bytes("k"), v).ok());
  auto d = StoredTableDefinition::new_empty<StrCodec, StrCodec>(TableType::Multimap);
  auto root = *t.finalize_dirty_checksums();
  d.set_root(root, 1);
  // The callback accepts every page, so a failure can come only from the walk itself.
  auto st = tree_store::visit_all_pages(d, f.mem, [](const TreePath&) -> morvane::common::Status<StorageError> {
    return morvane::common::Unit{};
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), StorageError::Kind::Corrupted);
}

}  // namespace
}  // namespace halv
