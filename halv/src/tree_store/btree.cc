// Tree handles: read views, whole-tree walks, writable trees and checksum finalisation.
#include "halv/src/tree_store/btree.h"

#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"

namespace halv::tree_store {

using morvane::common::err;
using morvane::common::fatal;
using morvane::common::format;

// The two single limits come first, so the sum is taken of numbers that are each at most
// 0xC0000000 and cannot wrap in 64 bits. A key and a value of 2 GiB each pass both single tests,
// and their sum, 4294967296, is then refused as it exceeds 0xF0000000 (4026531840).
Status<StorageError> check_insert_lengths(uint64_t key_length, uint64_t value_length) {
  if (value_length > kMaxValueLength) return err(StorageError::value_too_large(value_length));
  if (key_length > kMaxKeyLength) return err(StorageError::value_too_large(key_length));
  if (key_length + value_length > kMaxPairLength) return err(StorageError::value_too_large(key_length + value_length));
  return Unit{};
}

// ---- Btree ----

Result<Btree, StorageError> Btree::open(std::optional<BtreeHeader> root, ReadHint hint, TransactionGuardRef guard,
                                        std::shared_ptr<PageManager> mem, const TreeKind& kind) {
  Btree tree;
  // The root page is fetched once and kept, so get and last start from it without asking the page
  // manager again. For an empty tree root_page_ stays unset, which both of them take to mean "no
  // rows".
  if (root) tree.root_page_.emplace(KEL_TRY(mem->get_page_hinted(root->root, hint == ReadHint::Committed)));
  tree.root_ = root;
  tree.mem_ = std::move(mem);
  tree.guard_ = std::move(guard);
  tree.hint_ = hint;
  tree.kind_ = kind;
  return tree;
}

namespace {
// Follows branch children from `page` down to a leaf: the child that may hold `key`, or the last
// child when no key is given. Every page on the way is checked.
Result<std::pair<PageRef, LeafAccessor>, StorageError> descend_to_leaf(PageRef page, std::optional<Bytes> key,
                                                                      PageManager& mem, bool committed,
                                                                      const TreeKind& kind) {
  for (size_t depth = 0;; ++depth) {
    // A damaged child number can lead back to a page higher up. The depth limit turns such an
    // endless descent into an error.
    if (depth > kMaxTreeDepth) return err(tree_too_deep(page.page_number()));
    uint8_t type = page_type(page.memory());
    if (type == LEAF) {
      auto leaf = KEL_TRY(LeafAccessor::checked(page.memory(), page.page_number(), kind.fixed_key, kind.fixed_value));
      return std::pair<PageRef, LeafAccessor>(std::move(page), leaf);  // the view's bytes are shared, not moved
    }
    if (type != BRANCH) return err(bad_page_type(page.page_number(), type));
    auto branch = KEL_TRY(BranchAccessor::checked(page.memory(), page.page_number(), kind.fixed_key));
    // A branch with n keys has n + 1 children, so index num_keys() is the last one. The
    // dereference relies on checked() having shown that the child array lies inside the page.
    PageNumber child = key ? branch.find_child(*key, kind.compare).second : *branch.child_page(branch.num_keys());
    page = KEL_TRY(mem.get_page_hinted(child, committed));
  }
}
}  // namespace

Result<std::optional<ValueGuard>, StorageError> Btree::get(Bytes key) const {
  using Out = std::optional<ValueGuard>;
  if (!root_page_) return Out();
  auto [page, leaf] = KEL_TRY(descend_to_leaf(*root_page_, key, *mem_, hint_ == ReadHint::Committed, kind_));
  auto [pos, found] = leaf.search(key, kind_.compare);
  if (!found) return Out();
  auto range = leaf.value_range(pos);
  KEL_ASSERT(range.has_value());  // checked views have every range
  // The guard takes over the page and records where the value lies in it, so the bytes stay
  // readable after this view is gone.
  return Out(std::in_place, ValueGuard::Page(std::move(page)), range->first, range->second - range->first);
}

Result<std::optional<std::pair<ValueGuard, ValueGuard>>, StorageError> Btree::last() const {
  using Out = std::optional<std::pair<ValueGuard, ValueGuard>>;
  if (!root_page_) return Out();
  auto [page, leaf] = KEL_TRY(descend_to_leaf(*root_page_, std::nullopt, *mem_, hint_ == ReadHint::Committed, kind_));
  // The subtraction cannot wrap, because checked() refuses a leaf without pairs.
  auto ranges = leaf.entry_ranges(leaf.num_pairs() - 1);
  KEL_ASSERT(ranges.has_value());
  auto [ks, ke] = ranges->first;
  auto [vs, ve] = ranges->second;
  // Key and value lie in the same page and each guard needs its own hold on it. The key guard
  // copies the reference before the value guard moves it away; in the other order the key would be
  // left without a page.
  ValueGuard key(ValueGuard::Page(page), ks, ke - ks);
  ValueGuard value(ValueGuard::Page(std::move(page)), vs, ve - vs);
  return Out(std::in_place, std::move(key), std::move(value));
}

// The iterator gets the root's page number, not the page kept in root_page_, and an empty tree
// passes no number.
Result<BtreeRangeIter, StorageError> Btree::range(const RangeBounds& range) const {
  std::optional<PageNumber> root;
  if (root_) root = root_->root;
  return BtreeRangeIter::make(range, root, mem_, kind_);
}

// ---- UntypedTreeView ----

Result<bool, StorageError> UntypedTreeView::verify_checksum() const {
  if (!root_) return true;
  return verify(root_->root, root_->checksum, 0);
}

// Depth-first, stopping at the first mismatch. A branch's own bytes are compared before its
// children are followed, because those bytes hold both the child numbers and the checksums the
// children are then held against.
Result<bool, StorageError> UntypedTreeView::verify(const PageNumber& number, Checksum expected, size_t depth) const {
  // Too deep a tree counts as a failed verification here, while the walks that return a status
  // report it as an error.
  if (depth > kMaxTreeDepth) return false;
  auto page = KEL_TRY(mem_->get_page(number));
  Bytes mem = page.memory();
  uint8_t type = page_type(mem);
  if (type == LEAF) {
    auto sum = leaf_page_checksum(mem, number, fixed_key_, fixed_value_);
    return sum.ok() && *sum == expected;
  }
  if (type != BRANCH) return false;
  auto sum = branch_page_checksum(mem, number, fixed_key_);
  if (!sum.ok() || *sum != expected) return false;
  BranchAccessor branch(mem, fixed_key_);
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    auto child = branch.child_page(i);
    auto child_sum = branch.child_checksum(i);
    // The branch view was built without checked(), so an entry that does not fit in the page shows
    // up as an absent value and is answered with false.
    if (!child || !child_sum) return false;
    if (!KEL_TRY(verify(*child, *child_sum, depth + 1))) return false;
  }
  return true;
}

Status<StorageError> UntypedTreeView::visit_pages(const PageVisitor& visitor) const {
  if (!root_) return Unit{};
  TreePath path{root_->root};
  return walk(path, visitor);
}

Status<StorageError> UntypedTreeView::walk(TreePath& path, const PageVisitor& visitor) const {
  // The path runs from the root to the page about to be read, that page included. It is one vector
  // changed in place during the walk, so a visitor that wants to keep it must copy it.
  KEL_TRY_STATUS(visitor(path));
  const PageNumber number = path.back();
  // The path counts the page itself, so its depth is size() - 1. This is the same limit that
  // descend_to_leaf applies to its depth counter.
  if (path.size() > kMaxTreeDepth + 1) return err(tree_too_deep(number));
  auto page = KEL_TRY(mem_->get_page(number));
  uint8_t type = page_type(page.memory());
  if (type == LEAF) return Unit{};
  if (type != BRANCH) return err(bad_page_type(number, type));
  auto branch = KEL_TRY(BranchAccessor::checked(page.memory(), number, fixed_key_));
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    path.push_back(*branch.child_page(i));
    auto st = walk(path, visitor);
    // The pop stands before the error test, so the path is back at this page whether or not the
    // child's walk succeeded.
    path.pop_back();
    KEL_TRY_STATUS(std::move(st));
  }
  return Unit{};
}

// ---- MutableBtree ----

MutableBtree::MutableBtree(std::optional<BtreeHeader> root, TransactionGuardRef guard, std::shared_ptr<PageManager> mem,
                           std::shared_ptr<FreedPageList> freed_pages, std::shared_ptr<PageTracker> tracker,
                           const TreeKind& kind)
    : root_(std::make_shared<TreeRoot>(TreeRoot{root, 0})),
      guard_(std::move(guard)),
      mem_(std::move(mem)),
      freed_(std::move(freed_pages)),
      tracker_(std::move(tracker)),
      kind_(kind) {}

// The count sits in the TreeRoot that extract_range shares with the range it returns, so this
// handle sees a range that is still alive. Breaking the rule ends in fatal() and not in an error
// the caller could handle.
void MutableBtree::check_no_extractor() const {
  if (root_->live_extractors != 0) fatal("a tree was changed while an extracting range over it was alive");
}

// Every change first looks for a failure recorded earlier and returns that one without running the
// body. The body receives the page list itself and runs with the lock held, so it must not lock
// the list again.
template <class F>
auto MutableBtree::change(F&& body) -> decltype(body(std::declval<std::vector<PageNumber>&>())) {
  check_no_extractor();
  auto list = lock_freed_pages(*freed_);
  if (list->failure) return err(*list->failure);
  auto result = body(list->pages);
  // Just the first error is recorded; later calls then report the original cause and not a
  // consequence of it.
  if (!result.ok() && !list->failure) list->failure = result.error();
  return result;
}

Result<std::optional<ValueGuard>, StorageError> MutableBtree::insert(Bytes key, Bytes value) {
  return change([&](std::vector<PageNumber>& pages) -> Result<std::optional<ValueGuard>, StorageError> {
    MutationContext ctx(root_->header, mem_, pages, tracker_, true, kind_);
    auto done = KEL_TRY(ctx.insert(key, value));
    return std::move(done.old_value);
  });
}

Result<std::optional<ValueGuard>, StorageError> MutableBtree::remove(Bytes key) {
  return change([&](std::vector<PageNumber>& pages) -> Result<std::optional<ValueGuard>, StorageError> {
    MutationContext ctx(root_->header, mem_, pages, tracker_, true, kind_);
    return ctx.remove(key);
  });
}

Result<WritableValueGuard, StorageError> MutableBtree::insert_zeroed(Bytes key, uint32_t length) {
  KEL_ASSERT(length >= 8);
  return change([&](std::vector<PageNumber>& pages) -> Result<WritableValueGuard, StorageError> {
    std::vector<uint8_t> zeroes(length, 0);
    MutationContext ctx(root_->header, mem_, pages, tracker_, true, kind_);
    auto done = KEL_TRY(ctx.insert(key, zeroes));
    // The caller is not given the old value, so its guard is released here, under the lock and
    // before the writable guard is handed out.
    done.old_value.reset();
    return std::move(done.inserted);
  });
}

// Does not go through change(): the lock is held for the failure test alone and is dropped at the
// end of the if statement.
Status<StorageError> MutableBtree::insert_inplace(Bytes key, Bytes value) {
  check_no_extractor();
  if (auto list = lock_freed_pages(*freed_); list->failure) return err(*list->failure);
  // An overwrite in place must free no page. It gets this private list in place of the
  // transaction's, and the assertion below proves that nothing was put into it.
  std::vector<PageNumber> fake_freed_pages;
  MutationContext ctx(root_->header, mem_, fake_freed_pages, PageTracker::closed(), true, kind_);
  KEL_TRY_STATUS(ctx.overwrite_in_place(key, value));
  KEL_ASSERT(fake_freed_pages.empty());
  return Unit{};
}

Result<std::optional<BtreeHeader>, StorageError> MutableBtree::finalize_dirty_checksums() {
  check_no_extractor();
  if (auto list = lock_freed_pages(*freed_); list->failure) return err(*list->failure);
  UntypedMutableBtree tree(root_->header, kind_.fixed_key, kind_.fixed_value, mem_, freed_);
  auto root = KEL_TRY(tree.finalize_dirty_checksums());
  // Reached on success only, since KEL_TRY returns early on an error and leaves the old header in
  // place.
  root_->header = root;
  return root;
}

// A new view is built for each read, so it starts from the root as the latest change left it. The
// hint is Any because that root may be a page this transaction has not committed yet.
Result<Btree, StorageError> MutableBtree::open_view() const {
  return Btree::open(root_->header, ReadHint::Any, guard_, mem_, kind_);
}

Result<std::optional<ValueGuard>, StorageError> MutableBtree::get(Bytes key) const {
  auto view = KEL_TRY(open_view());
  return view.get(key);
}

Result<std::optional<std::pair<ValueGuard, ValueGuard>>, StorageError> MutableBtree::last() const {
  auto view = KEL_TRY(open_view());
  return view.last();
}

Result<BtreeRangeIter, StorageError> MutableBtree::range(const RangeBounds& range) const {
  auto view = KEL_TRY(open_view());
  return view.range(range);
}

// The range receives root_ itself and not a copy of the header, so tree and range work on the same
// root and the same count of live extractors. A second extraction is refused while the first is
// alive.
Result<ExtractingRange, StorageError> MutableBtree::extract_range(const RangeBounds& range) {
  check_no_extractor();
  auto inner = KEL_TRY(this->range(range));
  return ExtractingRange(std::move(inner), root_, freed_, tracker_, mem_, kind_);
}

// ---- UntypedMutableBtree ----

Result<std::optional<BtreeHeader>, StorageError> UntypedMutableBtree::finalize_dirty_checksums() {
  // A change anywhere in a copy-on-write tree gives it a new root page. A root that is not
  // uncommitted therefore means nothing below it changed, and the stored checksum still holds.
  if (!root_ || !mem_->uncommitted(root_->root)) return root_;
  Checksum sum = KEL_TRY(finalize_page_checksum(root_->root));
  root_ = BtreeHeader{root_->root, sum, root_->length};
  return root_;
}

Status<StorageError> UntypedMutableBtree::enter(const PageNumber& page) {
  // Just the pages between the root and this one are compared, which is enough to catch a cycle.
  // The depth limit keeps this linear scan short.
  for (const auto& p : path_) {
    if (p == page) return err(StorageError::corrupted(format("Page {} corrupted. Reached twice on one path", page)));
  }
  if (path_.size() > kMaxTreeDepth) return err(tree_too_deep(page));
  path_.push_back(page);
  return Unit{};
}

namespace {
// Takes the page off the path on every way out, early error returns included. Create it only after
// enter() has succeeded: a refused page was not pushed, and the pop would then remove its parent.
struct PathExit {
  std::vector<PageNumber>& path;
  ~PathExit() { path.pop_back(); }
};
}  // namespace

// Works from the leaves up: the children's checksums are computed, written into this branch, and
// only then is the branch hashed, because its hash covers them.
Result<Checksum, StorageError> UntypedMutableBtree::finalize_page_checksum(const PageNumber& number) {
  KEL_ASSERT(mem_->uncommitted(number));
  // Must come before get_page_mut. This page stays held for writing while its children are
  // processed, so a child number that names an ancestor has to be refused before that page is
  // requested a second time.
  KEL_TRY_STATUS(enter(number));
  PathExit exit{path_};
  auto page = KEL_TRY(mem_->get_page_mut(number));
  uint8_t type = page_type(page.mem());
  if (type == LEAF) return leaf_page_checksum(page.mem(), number, fixed_key_, fixed_value_);
  if (type != BRANCH) return err(bad_page_type(number, type));
  auto branch = KEL_TRY(BranchAccessor::checked(page.mem(), number, fixed_key_));
  std::vector<std::tuple<size_t, PageNumber, Checksum>> done;
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    PageNumber child = *branch.child_page(i);
    // A committed child is unchanged and its checksum in the branch is still right. With three
    // children of which only child 1 is uncommitted, one checksum is computed and one set_child
    // follows; children 0 and 2 keep their entries.
    if (!mem_->uncommitted(child)) continue;
    Checksum sum = KEL_TRY(finalize_page_checksum(child));
    done.emplace_back(i, child, sum);
  }
  BranchMutator mutator(page);
  for (const auto& [i, child, sum] : done) mutator.set_child(i, child, sum);
  return branch_page_checksum(page.mem(), number, fixed_key_);
}

Status<StorageError> UntypedMutableBtree::visit_dirty_leaves(const LeafVisitor& visitor) {
  if (!root_ || !mem_->uncommitted(root_->root)) return Unit{};
  auto page = KEL_TRY(mem_->get_page_mut(root_->root));
  uint8_t type = page_type(page.mem());
  // A leaf root goes directly to the visitor, which then owns the writable page. A branch root is
  // released first, because visit_dirty_leaves_below fetches the same page again.
  if (type == LEAF) return visitor(std::move(page));
  if (type != BRANCH) return err(bad_page_type(root_->root, type));
  { WritablePage released = std::move(page); }
  return visit_dirty_leaves_below(root_->root, visitor);
}

Status<StorageError> UntypedMutableBtree::visit_dirty_leaves_below(const PageNumber& number,
                                                                   const LeafVisitor& visitor) {
  KEL_ASSERT(mem_->uncommitted(number));
  KEL_TRY_STATUS(enter(number));
  PathExit exit{path_};
  auto page = KEL_TRY(mem_->get_page_mut(number));
  uint8_t type = page_type(page.mem());
  if (type == LEAF) return visitor(std::move(page));
  if (type != BRANCH) return err(bad_page_type(number, type));
  auto branch = KEL_TRY(BranchAccessor::checked(page.mem(), number, fixed_key_));
  // The child numbers are copied out so that the branch page can be released before the recursion.
  // No branch is then held for writing while a visitor works on a leaf.
  std::vector<PageNumber> children;
  for (size_t i = 0; i <= branch.num_keys(); ++i) children.push_back(*branch.child_page(i));
  { WritablePage released = std::move(page); }
  for (const auto& child : children) {
    if (mem_->uncommitted(child)) KEL_TRY_STATUS(visit_dirty_leaves_below(child, visitor));
  }
  return Unit{};
}

std::array<uint8_t, 33> header_entry_to_bytes(const BtreeHeader& header) {
  std::array<uint8_t, 33> out{};
  // The kind byte takes offset 0 and the descriptor offsets 1 to 32, the same places
  // finalize_subtree_references reads.
  out[0] = 3;
  header.to_bytes(out.data() + 1);
  return out;
}

UntypedMutableBtree::LeafVisitor finalize_subtree_references(std::optional<uint32_t> outer_fixed_key,
                                                             std::optional<uint32_t> subtree_fixed_key,
                                                             std::shared_ptr<PageManager> mem,
                                                             std::shared_ptr<FreedPageList> freed_pages) {
  // The lambda keeps its own copies of the shared pointers, so it stays usable after this function
  // returns. Run it over the outer table before that table's finalize_dirty_checksums: rewriting a
  // reference changes the leaf's bytes, and a checksum taken earlier would no longer match.
  return [=](WritablePage leaf_page) -> Status<StorageError> {
    auto leaf = KEL_TRY(LeafAccessor::checked(leaf_page.mem(), leaf_page.page_number(), outer_fixed_key, std::nullopt));
    struct Rewrite {
      size_t index;
      std::vector<uint8_t> key;
      BtreeHeader header;
    };
    // Rewrites are collected first and applied after the scan, since leaf is a view of the very
    // bytes the mutator changes. For the same reason each key is copied.
    std::vector<Rewrite> rewrites;
    for (size_t i = 0; i < leaf.num_pairs(); ++i) {
      auto [key, value] = *leaf.entry(i);
      if (!value.empty() && value[0] == 1) continue;
      if (value.empty() || value[0] != 3 || value.size() < 33) {
        return err(StorageError::corrupted(
            format("Leaf page {} corrupted. Value {} is neither an inline collection nor a subtree reference",
                   leaf_page.page_number(), i)));
      }
      BtreeHeader header = BtreeHeader::from_bytes(value.data() + 1);
      if (!mem->uncommitted(header.root)) continue;
      UntypedMutableBtree subtree(header, subtree_fixed_key, 0, mem, freed_pages);
      auto fresh = KEL_TRY(subtree.finalize_dirty_checksums());
      // The dereference is valid because the subtree was built with a header, and finalising
      // returns a header whenever it was given one.
      rewrites.push_back(Rewrite{i, std::vector<uint8_t>(key.begin(), key.end()), *fresh});
    }
    LeafMutator mutator(leaf_page, outer_fixed_key, std::nullopt);
    for (const auto& r : rewrites) {
      auto bytes = header_entry_to_bytes(r.header);
      mutator.insert(r.index, true, r.key, bytes);
    }
    return Unit{};
  };
}

}  // namespace halv::tree_store
