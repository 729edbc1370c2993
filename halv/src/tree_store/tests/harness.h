// A stand-in for the transaction layer in the B-tree tests: a database in memory, one write
// transaction at a time with its page tracker and freed-page list, and commits that finalise a
// tree's checksums, store its root in the data slot and then release the pages it replaced.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "halv/src/tree_store/btree.h"
#include "halv/src/tree_store/page_store/repair.h"
#include "halv/src/tree_store/page_store/tests/test_support.h"

namespace halv::tree_store::testing {

using FaultInjectingBackend = page_store::FaultInjectingBackend;
using InMemoryBackend = page_store::InMemoryBackend;
using MemoryFile = page_store::MemoryFile;
using PageManagerOptions = page_store::PageManagerOptions;

inline Bytes as_bytes(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
inline std::string as_string(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

inline TreeKind str_kind() { return TreeKind{std::nullopt, std::nullopt, str_key_compare}; }

struct Db {
  std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>();
  std::shared_ptr<FaultInjectingBackend::Counters> counters = std::make_shared<FaultInjectingBackend::Counters>();
  std::shared_ptr<PageManager> pm;
  std::shared_ptr<PageTracker> tracker = PageTracker::track();
  std::shared_ptr<FreedPageList> freed = std::make_shared<FreedPageList>();
  uint64_t transaction_id = 1;

  explicit Db(uint32_t page_size = 4096, FaultInjectingBackend::Plan plan = {}) {
    PageManagerOptions o;
    o.page_size = page_size;
    o.read_cache_bytes = 1 << 22;
    o.write_buffer_bytes = 1 << 22;
    auto mem = InMemoryBackend::open(file);
    EXPECT_TRUE(mem.ok());
    auto opened = PageManager::open(std::make_unique<FaultInjectingBackend>(std::move(mem).value(), plan, counters),
                                    true, o);
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    pm = *opened;
    page_store::testing::CounterTrees trees;
    auto st = recover_and_begin_writable(*pm, trees, {});
    EXPECT_TRUE(st.ok()) << st.error().to_string();
  }

  MutableBtree tree(std::optional<BtreeHeader> root, const TreeKind& kind = str_kind()) {
    return MutableBtree(root, nullptr, pm, freed, tracker, kind);
  }

  // Finalises the tree, commits its root and releases the pages replaced in the transaction;
  // then reopens the tree for the next transaction, with that transaction's page tracker.
  // Returns the committed root.
  std::optional<BtreeHeader> commit(MutableBtree& tree) {
    auto root = tree.finalize_dirty_checksums();
    EXPECT_TRUE(root.ok()) << root.error().to_string();
    auto st = pm->commit(*root, std::nullopt, std::nullopt, ++transaction_id, false, false);
    EXPECT_TRUE(st.ok()) << st.error().to_string();
    std::vector<PageNumber> released;
    {
      auto list = freed->lock();
      released.swap(list->pages);
    }
    auto ignore = PageTracker::ignore();
    for (const auto& p : released) pm->free(p, *ignore);
    tracker = PageTracker::track();
    tree = this->tree(*root, tree.kind());
    return *root;
  }
};

// Every page reachable from `root`, checked to be reached once.
inline std::set<uint64_t> reachable_pages(Db& db, const std::optional<BtreeHeader>& root, const TreeKind& kind) {
  std::set<uint64_t> out;
  UntypedTreeView view(root, kind.fixed_key, kind.fixed_value, db.pm);
  auto st = view.visit_pages([&](const TreePath& path) -> Status<StorageError> {
    EXPECT_TRUE(out.insert(path.back().to_u64()).second) << "page reached twice";
    return Unit{};
  });
  EXPECT_TRUE(st.ok());
  return out;
}

// Structural check of a tree: key order inside pages, separators bounding their subtrees, equal
// leaf depth, the entry count and, where the parent keeps a real checksum, the checksum.
struct TreeChecker {
  Db& db;
  TreeKind kind;
  uint64_t entries = 0;
  std::optional<size_t> leaf_depth;
  std::vector<std::string> problems;

  void fail(std::string what) { problems.push_back(std::move(what)); }

  void check(const std::optional<BtreeHeader>& root) {
    if (!root) return;
    walk(root->root, root->checksum, 0, std::nullopt, std::nullopt);
    if (entries != root->length) fail("entry count " + std::to_string(entries) + " vs length " + std::to_string(root->length));
  }

  void walk(const PageNumber& number, Checksum expected, size_t depth, std::optional<std::vector<uint8_t>> low,
            std::optional<std::vector<uint8_t>> high) {
    auto page = db.pm->get_page(number);
    if (!page.ok()) return fail("read failed");
    Bytes mem = page->memory();
    auto within = [&](Bytes key) {
      if (low && kind.compare(key, *low) <= 0) fail("key not above its lower separator");
      if (high && kind.compare(key, *high) > 0) fail("key above its upper separator");
    };
    if (mem[0] == LEAF) {
      auto leaf = LeafAccessor::checked(mem, number, kind.fixed_key, kind.fixed_value);
      if (!leaf.ok()) return fail(leaf.error().to_string());
      if (expected != PENDING_CHECKSUM) {
        auto sum = leaf_page_checksum(mem, number, kind.fixed_key, kind.fixed_value);
        if (!sum.ok() || *sum != expected) fail("leaf checksum");
      }
      for (size_t i = 0; i < leaf->num_pairs(); ++i) {
        within(leaf->key_at(i));
        if (i > 0 && kind.compare(leaf->key_at(i - 1), leaf->key_at(i)) >= 0) fail("leaf keys out of order");
      }
      entries += leaf->num_pairs();
      if (!leaf_depth) leaf_depth = depth;
      if (*leaf_depth != depth) fail("leaves at different depths");
      return;
    }
    if (mem[0] != BRANCH) return fail("bad page type");
    auto branch = BranchAccessor::checked(mem, number, kind.fixed_key);
    if (!branch.ok()) return fail(branch.error().to_string());
    if (expected != PENDING_CHECKSUM) {
      auto sum = branch_page_checksum(mem, number, kind.fixed_key);
      if (!sum.ok() || *sum != expected) fail("branch checksum");
    }
    for (size_t i = 0; i <= branch->num_keys(); ++i) {
      std::optional<std::vector<uint8_t>> lo = low, hi = high;
      if (i > 0) {
        Bytes k = *branch->key(i - 1);
        lo = std::vector<uint8_t>(k.begin(), k.end());
      }
      if (i < branch->num_keys()) {
        Bytes k = *branch->key(i);
        within(k);
        hi = std::vector<uint8_t>(k.begin(), k.end());
        if (i > 0 && kind.compare(*branch->key(i - 1), k) >= 0) fail("separators out of order");
      }
      walk(*branch->child_page(i), *branch->child_checksum(i), depth + 1, lo, hi);
    }
  }
};

}  // namespace halv::tree_store::testing
