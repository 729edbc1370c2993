/*
 * Follows the subtree references of multimap tables so that whole-table walks reach both the main
 * tree and the trees hanging from its leaves. Visiting and verifying go through the main tree page
 * by page, hand each page to multimap_parse and open a view on each root record it returns. Such a
 * view takes the table's value width as its key width and zero as its value width. Finalising
 * instead passes a callback over the dirty leaves, then finishes the main tree itself.
 */
#include "halv/src/multimap_table.h"

#include "morvane-common/fmt.h"

namespace halv {

using morvane::common::err;
using morvane::common::fatal;
using morvane::common::format;
using morvane::common::Result;
using morvane::common::Status;
using morvane::common::Unit;
using tree_store::AllPagesIter;
using tree_store::FreedPageList;
using tree_store::LeafAccessor;
using tree_store::PageManager;
using tree_store::PageRef;
using tree_store::PageVisitor;
using tree_store::StoredTableDefinition;
using tree_store::TreePath;
using tree_store::UntypedMutableBtree;
using tree_store::UntypedTreeView;

namespace {

constexpr uint8_t kInline = 1;
constexpr uint8_t kSubtree = 3;
constexpr size_t kReferenceLen = 33;

}  // namespace

Result<std::vector<BtreeHeader>, StorageError> multimap_parse(const PageRef& page, std::optional<uint32_t> fixed_key,
                                                              std::optional<uint32_t> fixed_value) {
  auto mem = page.memory();
  if (mem.empty()) return err(StorageError::corrupted(format("empty multimap page {}", page.page_number())));
  // Callers pass in pages of both kinds, so a branch gives an empty list rather than an error; the
  // references sit in the leaves.
  if (mem[0] == tree_store::BRANCH) return std::vector<BtreeHeader>();
  if (mem[0] != tree_store::LEAF) return err(tree_store::bad_page_type(page.page_number(), mem[0]));
  LeafAccessor leaf = KEL_TRY(LeafAccessor::checked(mem, page.page_number(), fixed_key, fixed_value));
  std::vector<BtreeHeader> out;
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    auto entry = leaf.entry(i);
    if (!entry) return err(StorageError::corrupted(format("multimap entry {} of {}", i, page.page_number())));
    Bytes value = entry->second;
    if (value.empty()) return err(StorageError::corrupted(format("empty multimap value {} of {}", i, page.page_number())));
    if (value[0] == kInline) continue;
    // The length test protects the read of 32 bytes after the tag: a tag 3 value of 32 bytes is
    // refused, one of 33 is accepted.
    if (value[0] != kSubtree || value.size() < kReferenceLen)
      return err(StorageError::corrupted(
          format("multimap value {} of {}: tag {} and {} bytes", i, page.page_number(), value[0], value.size())));
    out.push_back(BtreeHeader::from_bytes(value.data() + 1));
  }
  return out;
}

Status<StorageError> multimap_visit_pages(const StoredTableDefinition& d, const std::shared_ptr<PageManager>& mem,
                                          const PageVisitor& visitor) {
  if (!d.table_root) return Unit{};
  // The subtrees are keyed by the table's values, and hold no values of their own.
  PageVisitor outer = [&](const TreePath& path) -> Status<StorageError> {
    // The visitor sees the main-tree page before its subtrees, and an error from it ends the walk
    // before the page is parsed.
    KEL_TRY_STATUS(visitor(path));
    PageRef page = KEL_TRY(mem->get_page(path.back()));
    auto subtrees = KEL_TRY(multimap_parse(page, d.fixed_key_width, d.fixed_value_width));
    for (const BtreeHeader& sub : subtrees) {
      PageVisitor inner = [&](const TreePath& sub_path) -> Status<StorageError> {
        // The visitor gets the full way down through both trees: main path 5, 9 and subtree path
        // 20, 21 give 5, 9, 20, 21.
        TreePath joined = path;
        joined.insert(joined.end(), sub_path.begin(), sub_path.end());
        return visitor(joined);
      };
      KEL_TRY_STATUS(UntypedTreeView(sub, d.fixed_value_width, 0, mem).visit_pages(inner));
    }
    return Unit{};
  };
  return UntypedTreeView(d.table_root, d.fixed_key_width, d.fixed_value_width, mem).visit_pages(outer);
}

Result<bool, StorageError> multimap_verify_checksums(const StoredTableDefinition& d,
                                                     const std::shared_ptr<PageManager>& mem) {
  if (!d.table_root) return true;
  // The main tree is checked first, so references are followed only once the pages holding them
  // have matched.
  if (!KEL_TRY(UntypedTreeView(d.table_root, d.fixed_key_width, d.fixed_value_width, mem).verify_checksum()))
    return false;
  AllPagesIter pages = KEL_TRY(AllPagesIter::make(d.table_root->root, d.fixed_key_width, d.fixed_value_width, mem));
  while (true) {
    auto p = KEL_TRY(pages.next());
    if (!p) break;
    PageRef page = KEL_TRY(mem->get_page(*p));
    for (const BtreeHeader& sub : KEL_TRY(multimap_parse(page, d.fixed_key_width, d.fixed_value_width))) {
      if (!KEL_TRY(UntypedTreeView(sub, d.fixed_value_width, 0, mem).verify_checksum())) return false;
    }
  }
  return true;
}

Result<std::optional<BtreeHeader>, StorageError> multimap_finalize_dirty_checksums(
    const StoredTableDefinition& d, std::optional<BtreeHeader> root, const std::shared_ptr<PageManager>& mem) {
  auto freed = std::make_shared<FreedPageList>();
  UntypedMutableBtree tree(root, d.fixed_key_width, d.fixed_value_width, mem, freed);
  // Subtrees must come first: a reference stores its subtree's root checksum, so updating it
  // changes the leaf's bytes, which the main tree's checksums then cover.
  KEL_TRY_STATUS(tree.visit_dirty_leaves(
      tree_store::finalize_subtree_references(d.fixed_key_width, d.fixed_value_width, mem, freed)));
  auto result = KEL_TRY(tree.finalize_dirty_checksums());
  // The freed list is local and dropped on return, so a page in it would be lost to the allocator.
  if (!freed->lock()->pages.empty()) fatal("finalising a multimap table freed pages");
  return result;
}

}  // namespace halv
