// Random bytes as B-tree node pages. The first byte picks the tree shape (fixed or variable key
// and value widths); the rest becomes the root page of a tree, possibly followed by a second page
// that the root's children may point at. Every read, walk and change must end in a value or an
// error, never in a read outside a page.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "halv/src/tree_store/btree.h"
#include "halv/src/tree_store/page_store/repair.h"
#include "halv/src/tree_store/page_store/tests/test_support.h"

using namespace halv::tree_store;
using namespace halv::tree_store::page_store;

namespace {

constexpr uint32_t kPageSize = 512;

std::shared_ptr<PageManager> database() {
  static std::shared_ptr<PageManager> pm = [] {
    PageManagerOptions o;
    o.page_size = kPageSize;
    o.region_size = kPageSize * 1024;
    o.read_cache_bytes = 1 << 20;
    o.write_buffer_bytes = 1 << 20;
    auto file = std::make_shared<MemoryFile>();
    auto opened = PageManager::open(std::move(InMemoryBackend::open(file).value()), true, o);
    if (!opened.ok()) __builtin_trap();
    testing::CounterTrees trees;
    if (!recover_and_begin_writable(**opened, trees, {}).ok()) __builtin_trap();
    return *opened;
  }();
  return pm;
}

void exercise(const TreeKind& kind, const std::optional<BtreeHeader>& root, std::shared_ptr<PageManager> pm) {
  Bytes some_key = Bytes(reinterpret_cast<const uint8_t*>("0123456789abcdef"), kind.fixed_key.value_or(5));
  if (auto view = Btree::open(root, ReadHint::Any, nullptr, pm, kind); view.ok()) {
    (void)view->get(some_key);
    (void)view->last();
    if (auto it = view->range(RangeBounds::all()); it.ok()) {
      for (int i = 0; i < 1000; ++i) {
        auto e = it->next_guard();
        if (!e.ok() || !*e) break;
        (void)(*e)->first.value().size();
      }
    }
  }
  UntypedTreeView untyped(root, kind.fixed_key, kind.fixed_value, pm);
  (void)untyped.verify_checksum();
  (void)untyped.visit_pages([](const TreePath&) -> morvane::common::Status<StorageError> { return morvane::common::Unit{}; });
  if (auto all = AllPagesIter::make(root->root, kind.fixed_key, kind.fixed_value, pm); all.ok()) {
    for (int i = 0; i < 1000; ++i) {
      auto p = all->next();
      if (!p.ok() || !*p) break;
    }
  }
  // Changes, each on a fresh transaction state.
  for (int op = 0; op < 2; ++op) {
    auto freed = std::make_shared<FreedPageList>();
    MutableBtree tree(root, nullptr, pm, freed, PageTracker::ignore(), kind);
    std::vector<uint8_t> value(op == 0 ? 3 : 700, 'v');
    if (op == 0) {
      (void)tree.insert(some_key, kind.fixed_value ? Bytes(value).first(*kind.fixed_value % 4) : Bytes(value));
    } else {
      (void)tree.remove(some_key);
    }
    // The pages of the input count as written by the running transaction, so the dirty walks
    // run over them (and over whatever a rebuilt page copied from them).
    UntypedMutableBtree dirty(tree.root(), kind.fixed_key, kind.fixed_value, pm, freed);
    (void)dirty.visit_dirty_leaves(finalize_subtree_references(kind.fixed_key, 5u, pm, freed));
    (void)tree.finalize_dirty_checksums();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto pm = database();
  uint8_t shape = data[0];
  TreeKind kind{std::nullopt, std::nullopt, str_key_compare};
  if (shape & 1) kind.fixed_key = shape & 2 ? 0u : 5u;
  if (shape & 4) kind.fixed_value = (shape >> 3) & 3;
  if (kind.fixed_key == 5u) kind.compare = allocator_state_key_compare;
  if (kind.fixed_key == 0u) kind.compare = unit_key_compare;
  data += 1;
  size -= 1;

  auto tracker = PageTracker::ignore();
  std::vector<PageNumber> pages;
  for (size_t at = 0; at < size && pages.size() < 2; at += kPageSize) {
    auto page = pm->allocate_tracked_page(kPageSize, *tracker);
    if (!page.ok()) __builtin_trap();
    std::memcpy(page->mem().data(), data + at, std::min<size_t>(kPageSize, size - at));
    pages.push_back(page->page_number());
  }
  // A root branch's children name pages by number; the pages allocated here get the same numbers
  // on every run (they are rolled back below), so the input can point at its own second page.
  std::optional<BtreeHeader> root = BtreeHeader{pages[0], 0, 3};
  exercise(kind, root, pm);
  pm->rollback_uncommitted_writes();
  return 0;
}
