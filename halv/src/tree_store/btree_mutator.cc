// Insertion with page splits, deletion with merging, and the in-place overwrite.
#include "halv/src/tree_store/btree_mutator.h"

#include <algorithm>

#include "halv/src/tree_store/btree_iters.h"
#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"

namespace halv::tree_store {

using morvane::common::err;

namespace {
// Detaches a key from the page it lives in. Separators handed up to the parent need this, because
// the page they were read from may be released before the parent uses them.
std::vector<uint8_t> copy_of(Bytes b) { return std::vector<uint8_t>(b.begin(), b.end()); }
}  // namespace

// `root_` and `freed_pages_` refer to the caller's own objects, so both must outlive the context
// and changes to them show there directly. `kind_` is a copy.
MutationContext::MutationContext(std::optional<BtreeHeader>& root, std::shared_ptr<PageManager> mem,
                                 std::vector<PageNumber>& freed_pages, std::shared_ptr<PageTracker> tracker,
                                 bool modify_uncommitted, const TreeKind& kind)
    : root_(root),
      mem_(std::move(mem)),
      freed_pages_(freed_pages),
      tracker_(std::move(tracker)),
      modify_uncommitted_(modify_uncommitted),
      kind_(kind) {}

Result<PageRef, StorageError> MutationContext::read(const PageNumber& page) const { return mem_->get_page(page); }

// Gives up a page that has been replaced. Callers in this class drop their own reference to the
// page first, and call this only after the replacement has been built.
Status<StorageError> MutationContext::discard_page(const PageNumber& page) {
  // Only a damaged file gets here: the tree names a page that this mutation is writing now.
  if (mem_->out_for_writing(page)) {
    return err(StorageError::corrupted(morvane::common::format("page {} freed while out for writing", page.to_string())));
  }
  if (modify_uncommitted_) {
    // A false result means the page was not freed on the spot, so its number has to go on the list
    // instead; otherwise nobody would ever reclaim it.
    if (!mem_->free_if_uncommitted(page, *tracker_)) freed_pages_.push_back(page);
  } else {
    // With in-place changes off, even a page allocated by this transaction is only listed, not
    // freed at once.
    freed_pages_.push_back(page);
  }
  return Unit{};
}

Status<StorageError> MutationContext::enter_level(const PageNumber& page) {
  // `LevelExit` has already counted this level, so the root is checked at depth 1 and a descent of
  // exactly `kMaxTreeDepth` levels still passes.
  if (depth_ > kMaxTreeDepth) return err(tree_too_deep(page));
  return Unit{};
}

namespace {
// One level of the descent, left on every return.
struct LevelExit {
  size_t& depth;
  // Built before `enter_level` runs, so the destructor also takes back the count of a level that
  // was refused. After an error the depth is therefore zero again and the context can run another
  // descent.
  explicit LevelExit(size_t& d) : depth(d) { ++depth; }
  ~LevelExit() { --depth; }
};
}  // namespace

// Frees without consulting or filling `freed_pages_`. The leaf code calls it only for an
// uncommitted page while in-place changes are allowed, and only after dropping its own page
// reference.
void MutationContext::release_now(const PageNumber& page) { mem_->free(page, *tracker_); }

// ---- Insertion ----

Result<InsertResult, StorageError> MutationContext::insert(Bytes key, Bytes value) {
  // An empty tree has no root page: the first pair gets a leaf of its own, which becomes the root
  // with a length of 1.
  if (!root_) {
    LeafBuilder builder(mem_, tracker_, 1, kind_.fixed_key, kind_.fixed_value);
    builder.push(key, value);
    auto page = KEL_TRY(std::move(builder).build());
    // The offset and the page number are read here because the page is moved into the guard below.
    size_t offset = LeafAccessor(page.mem(), kind_.fixed_key, kind_.fixed_value).first_value_offset();
    PageNumber number = page.page_number();
    InsertResult result{std::nullopt, WritableValueGuard(std::move(page), offset, value.size())};
    root_ = BtreeHeader{number, PENDING_CHECKSUM, 1};
    return result;
  }
  auto root_page = KEL_TRY(read(root_->root));
  auto out = KEL_TRY(insert_into_subtree(std::move(root_page), root_->checksum, key, value));
  // An old value comes back exactly when the key was already there, so a replacement leaves the
  // length alone and a new key adds one.
  uint64_t length = root_->length + (out.old_value ? 0 : 1);
  BtreeHeader new_root{out.new_root, out.new_root_checksum, length};
  // The old root was split, or kept beside a new leaf, so a branch with two children and one key
  // goes on top. This is the only place where the tree gets higher.
  if (out.split_sibling) {
    BranchBuilder builder(mem_, tracker_, 2, kind_.fixed_key);
    builder.push_child(out.new_root, out.new_root_checksum);
    builder.push_key(out.split_sibling->separator);
    builder.push_child(out.split_sibling->page, out.split_sibling->checksum);
    auto page = KEL_TRY(std::move(builder).build());
    new_root = BtreeHeader{page.page_number(), PENDING_CHECKSUM, length};
  }
  root_ = new_root;
  return InsertResult{std::move(out.old_value), std::move(out.inserted_value)};
}

Result<MutationContext::InsertOutcome, StorageError> MutationContext::insert_into_subtree(PageRef page,
                                                                                          Checksum checksum,
                                                                                          Bytes key, Bytes value) {
  LevelExit exit(depth_);
  KEL_TRY_STATUS(enter_level(page.page_number()));
  uint8_t type = page_type(page.memory());
  if (type == LEAF) return insert_into_leaf(std::move(page), checksum, key, value);
  if (type == BRANCH) return insert_into_branch(std::move(page), checksum, key, value);
  return err(bad_page_type(page.page_number(), type));
}

// Tries three ways in turn: a new leaf beside an oversized single pair, an edit of the page in
// place, and a rebuild into one or two new pages. Each returns a guard on the new value's bytes,
// so the caller can still write to them.
Result<MutationContext::InsertOutcome, StorageError> MutationContext::insert_into_leaf(PageRef page,
                                                                                       Checksum checksum, Bytes key,
                                                                                       Bytes value) {
  const auto fk = kind_.fixed_key, fv = kind_.fixed_value;
  const PageNumber number = page.page_number();
  auto leaf = KEL_TRY(LeafAccessor::checked(page.memory(), number, fk, fv));
  // `pos` is the match when `found` is set, otherwise the place where the key belongs, which is
  // `n` when it sorts after all pairs.
  auto [pos, found] = leaf.search(key, kind_.compare);
  const size_t n = leaf.num_pairs();

  // A single pair of a page or more is never copied: the new pair gets a leaf of its own.
  if (n == 1 && leaf.total_length() >= mem_->get_page_size() && !found) {
    LeafBuilder builder(mem_, tracker_, 1, fk, fv);
    builder.push(key, value);
    auto fresh = KEL_TRY(std::move(builder).build());
    size_t offset = LeafAccessor(fresh.mem(), fk, fv).first_value_offset();
    PageNumber fresh_number = fresh.page_number();
    WritableValueGuard inserted(std::move(fresh), offset, value.size());
    // The new key sorts first, so the new leaf is the left node and the old page becomes its right
    // sibling. The separator is the largest key on the left, here the new key itself. The old page
    // keeps its number and checksum and is not given up.
    if (pos == 0) {
      return InsertOutcome{fresh_number, PENDING_CHECKSUM, Sibling{copy_of(key), number, checksum},
                           std::move(inserted), std::nullopt};
    }
    // The new key sorts last, so the old page stays on the left and its own last key is the
    // separator.
    return InsertOutcome{number, checksum, Sibling{copy_of(leaf.last_entry().first), fresh_number, PENDING_CHECKSUM},
                         std::move(inserted), std::nullopt};
  }

  const bool uncommitted = mem_->uncommitted(number);
  if (uncommitted && modify_uncommitted_ && LeafMutator::fits_in_place(page, pos, found, fk, fv, key, value)) {
    std::optional<ValueGuard> old;
    if (found) {
      auto e = leaf.entry(pos);
      KEL_ASSERT(e.has_value());
      // The old value is copied because the write below may overwrite its bytes in the same page.
      // This must happen before the page is released, as `leaf` only points into it.
      std::vector<uint8_t> copy = copy_of(e->second);
      size_t len = copy.size();
      old.emplace(ValueGuard::Page(std::move(copy)), 0, len);
    }
    { PageRef released = std::move(page); }  // the writer must hold the page alone
    auto writable = KEL_TRY(mem_->get_page_mut(number));
    LeafMutator(writable, fk, fv).insert(pos, found, key, value);
    // Looked up again through a new accessor: `leaf` lost its page above, and the insert may have
    // moved the value.
    auto offset = LeafAccessor(writable.mem(), fk, fv).value_offset(pos);
    KEL_ASSERT(offset.has_value());
    return InsertOutcome{number, PENDING_CHECKSUM, std::nullopt,
                         WritableValueGuard(std::move(writable), *offset, value.size()), std::move(old)};
  }

  // Room for `n + 1` pairs is the upper bound; a replacement pushes only `n`. The builder keeps
  // pointing into the old page, so that page stays held until the new ones are written.
  LeafBuilder builder(mem_, tracker_, n + 1, fk, fv);
  for (size_t i = 0; i < n; ++i) {
    // The new pair goes in just before old entry `pos`, or in its place when the key was found.
    // With three entries and `pos` 1, an insertion gives 0, new, 1, 2 and a replacement gives 0,
    // new, 2.
    if (i == pos) {
      builder.push(key, value);
      if (found) continue;
    }
    auto e = leaf.entry(i);
    KEL_ASSERT(e.has_value());
    builder.push(e->first, e->second);
  }
  // The loop never reaches `pos == n`, so a key after all the others is added here.
  if (pos == n) builder.push(key, value);

  std::optional<InsertOutcome> outcome;
  if (builder.needs_split()) {
    auto [left, separator, right] = KEL_TRY(std::move(builder).build_two_pages());
    Sibling sibling{copy_of(separator), right.page_number(), PENDING_CHECKSUM};
    LeafAccessor left_leaf(left.mem(), fk, fv);
    PageNumber left_number = left.page_number();
    size_t left_pairs = left_leaf.num_pairs();
    // Finds the half that received the new pair. If the left page took 3 pairs, `pos` 2 is its
    // last entry, while `pos` 3 is entry 0 of the right page.
    if (pos < left_pairs) {
      auto offset = left_leaf.value_offset(pos);
      KEL_ASSERT(offset.has_value());
      outcome.emplace(InsertOutcome{left_number, PENDING_CHECKSUM, std::move(sibling),
                                    WritableValueGuard(std::move(left), *offset, value.size()), std::nullopt});
    } else {
      auto offset = LeafAccessor(right.mem(), fk, fv).value_offset(pos - left_pairs);
      KEL_ASSERT(offset.has_value());
      outcome.emplace(InsertOutcome{left_number, PENDING_CHECKSUM, std::move(sibling),
                                    WritableValueGuard(std::move(right), *offset, value.size()), std::nullopt});
    }
  } else {
    auto fresh = KEL_TRY(std::move(builder).build());
    auto offset = LeafAccessor(fresh.mem(), fk, fv).value_offset(pos);
    KEL_ASSERT(offset.has_value());
    PageNumber fresh_number = fresh.page_number();
    outcome.emplace(InsertOutcome{fresh_number, PENDING_CHECKSUM, std::nullopt,
                                  WritableValueGuard(std::move(fresh), *offset, value.size()), std::nullopt});
  }

  // The old leaf is given up; a replaced value stays readable through its guard.
  if (found) {
    auto range = leaf.value_range(pos);
    KEL_ASSERT(range.has_value());
    size_t len = range->second - range->first;
    if (modify_uncommitted_ && uncommitted) {
      // The shared bytes are taken before the reference is dropped, so the old value can still be
      // read after the page number has been freed for reuse.
      SharedPageBytes bytes = page.shared_bytes();
      { PageRef released = std::move(page); }
      release_now(number);
      outcome->old_value.emplace(ValueGuard::Page(std::move(bytes)), range->first, len);
    } else {
      // This page may not be freed now, so its number is listed and the guard simply keeps the
      // page reference.
      freed_pages_.push_back(number);
      outcome->old_value.emplace(ValueGuard::Page(std::move(page)), range->first, len);
    }
  } else {
    { PageRef released = std::move(page); }
    // No old value points into the page here, so it can be given up at once.
    KEL_TRY_STATUS(discard_page(number));
  }
  return std::move(*outcome);
}

// Inserts into the child first and then repairs this node. An error from below returns before this
// page is changed. Only a split below adds a child here, and that may split this page in turn.
Result<MutationContext::InsertOutcome, StorageError> MutationContext::insert_into_branch(PageRef page,
                                                                                         Checksum checksum,
                                                                                         Bytes key, Bytes value) {
  const PageNumber number = page.page_number();
  auto branch = KEL_TRY(BranchAccessor::checked(page.memory(), number, kind_.fixed_key));
  auto [index, child_number] = branch.find_child(key, kind_.compare);
  auto child_checksum = branch.child_checksum(index);
  KEL_ASSERT(child_checksum.has_value());
  auto child = KEL_TRY(read(child_number));
  auto out = KEL_TRY(insert_into_subtree(std::move(child), *child_checksum, key, value));

  // Without a split only one child entry changes, which cannot alter the size of the node, so a
  // page of this transaction is edited in place.
  if (!out.split_sibling && modify_uncommitted_ && mem_->uncommitted(number)) {
    { PageRef released = std::move(page); }
    auto writable = KEL_TRY(mem_->get_page_mut(number));
    BranchMutator(writable).set_child(index, out.new_root, out.new_root_checksum);
    return InsertOutcome{number, PENDING_CHECKSUM, std::nullopt, std::move(out.inserted_value),
                         std::move(out.old_value)};
  }

  BranchBuilder builder(mem_, tracker_, branch.child_count() + 1, kind_.fixed_key);
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    if (i > 0) builder.push_key(*branch.key(i - 1));
    // The child's place takes the new left page, the new separator and the sibling. Children A, B,
    // C with keys x, y and a split of B become A, x, B, separator, sibling, y, C. The old key y
    // still bounds the sibling from above.
    if (i == index) {
      builder.push_child(out.new_root, out.new_root_checksum);
      if (out.split_sibling) {
        builder.push_key(out.split_sibling->separator);
        builder.push_child(out.split_sibling->page, out.split_sibling->checksum);
      }
    } else {
      builder.push_child(*branch.child_page(i), *branch.child_checksum(i));
    }
  }
  std::optional<InsertOutcome> outcome;
  if (builder.needs_split()) {
    auto [left, separator, right] = KEL_TRY(std::move(builder).build_two_pages());
    outcome.emplace(InsertOutcome{left.page_number(), PENDING_CHECKSUM,
                                  Sibling{copy_of(separator), right.page_number(), PENDING_CHECKSUM},
                                  std::move(out.inserted_value), std::move(out.old_value)});
  } else {
    auto fresh = KEL_TRY(std::move(builder).build());
    outcome.emplace(InsertOutcome{fresh.page_number(), PENDING_CHECKSUM, std::nullopt,
                                  std::move(out.inserted_value), std::move(out.old_value)});
  }
  { PageRef released = std::move(page); }
  // The builder took its keys from this page, so it is released and given up only after the new
  // pages are built.
  KEL_TRY_STATUS(discard_page(number));
  return std::move(*outcome);
}

// ---- Deletion ----

Result<std::optional<ValueGuard>, StorageError> MutationContext::remove(Bytes key) {
  // Removing from an empty tree is not an error; there is simply no old value.
  if (!root_) return std::optional<ValueGuard>();
  auto root_page = KEL_TRY(read(root_->root));
  auto [out, removed] = KEL_TRY(delete_from(std::move(root_page), root_->checksum, key));
  uint64_t length = root_->length - (removed ? 1 : 0);
  switch (out.kind) {
    case DeleteKind::Rooted:
    case DeleteKind::BranchUnderfull:
    // The root has no sibling to merge with, so an underfull branch is accepted as it is. A
    // collapsed branch hands up its only child, which becomes the root, and the tree loses a
    // level. When the key was absent the same page and checksum come back.
    case DeleteKind::BranchCollapsed:
      root_ = BtreeHeader{out.page, out.checksum, length};
      break;
    case DeleteKind::LeafEmptied:
      root_.reset();
      break;
    // The leaf below left its pairs unwritten for a parent to merge. There is no parent, so they
    // are written here as a small root leaf without the removed entry.
    case DeleteKind::LeafUnderfull: {
      LeafAccessor old_leaf(Bytes(*out.bytes), kind_.fixed_key, kind_.fixed_value);
      LeafBuilder builder(mem_, tracker_, old_leaf.num_pairs(), kind_.fixed_key, kind_.fixed_value);
      builder.push_all_except(old_leaf, out.removed);
      auto page = KEL_TRY(std::move(builder).build());
      root_ = BtreeHeader{page.page_number(), PENDING_CHECKSUM, length};
      break;
    }
  }
  return std::move(removed);
}

Result<MutationContext::DeleteStep, StorageError> MutationContext::delete_from(PageRef page, Checksum checksum,
                                                                               Bytes key) {
  LevelExit exit(depth_);
  KEL_TRY_STATUS(enter_level(page.page_number()));
  uint8_t type = page_type(page.memory());
  if (type == LEAF) return delete_from_leaf(std::move(page), checksum, key);
  if (type == BRANCH) return delete_from_branch(std::move(page), checksum, key);
  return err(bad_page_type(page.page_number(), type));
}

// Takes the entry out, or leaves that to the returned guard, and reports how full the leaf would
// be. The parent uses that kind to decide whether to drop the child, merge it or just point at a
// new page.
Result<MutationContext::DeleteStep, StorageError> MutationContext::delete_from_leaf(PageRef page, Checksum checksum,
                                                                                    Bytes key) {
  const auto fk = kind_.fixed_key, fv = kind_.fixed_value;
  const PageNumber number = page.page_number();
  auto leaf = KEL_TRY(LeafAccessor::checked(page.memory(), number, fk, fv));
  auto [r, found] = leaf.search(key, kind_.compare);
  // A missing key reports the same page and checksum with no value, which tells the branches above
  // to leave their pages alone.
  if (!found) return DeleteStep{DeleteOutcome{DeleteKind::Rooted, number, checksum}, std::nullopt};

  const size_t n = leaf.num_pairs();
  const size_t per_entry = (fk ? 0 : 4) + (fv ? 0 : 4);
  // The size of the leaf without entry `r`: 4 fixed bytes, 4 for each variable-width key and
  // value, and the data. With both widths variable, 10 pairs of 200 bytes in all and a removed
  // pair of 20, that is 4 + 72 + 200 - 20 = 256.
  const size_t remaining = 4 + (n - 1) * per_entry + leaf.pairs_length(0, n) - leaf.pairs_length(r, r + 1);
  const size_t page_size = mem_->get_page_size();
  const bool u = mem_->uncommitted(number) && modify_uncommitted_;
  auto range = leaf.value_range(r);
  KEL_ASSERT(range.has_value());
  const size_t len = range->second - range->first;

  // Only a leaf that stays at least half full is kept in place. The entry is not removed here: the
  // guard takes the writable page and the index, so the value can still be read through it. The
  // checksum is already pending because the page will change.
  if (u && n != 1 && remaining >= page_size / 2) {
    { PageRef released = std::move(page); }
    auto writable = KEL_TRY(mem_->get_page_mut(number));
    ValueGuard guard(ValueGuard::Page(std::move(writable)), range->first, len, ValueGuard::RemoveOnDrop{r, fk, fv});
    return DeleteStep{DeleteOutcome{DeleteKind::Rooted, number, PENDING_CHECKSUM}, std::move(guard)};
  }

  DeleteOutcome outcome{DeleteKind::LeafEmptied, number};
  if (n == 1) {
    // With a page size of 4096, a remainder below 1365 is left for the parent to merge and a
    // larger one is rebuilt here. In-place removal has already taken uncommitted leaves with 2048
    // or more.
    outcome.kind = DeleteKind::LeafEmptied;
  } else if (remaining < page_size / 3) {
    outcome.kind = DeleteKind::LeafUnderfull;
    // No page is written for an underfull leaf. The parent gets the old bytes and the index to
    // skip, and copies the surviving pairs straight into the merged leaf.
    outcome.bytes = page.shared_bytes();
    outcome.removed = r;
  } else {
    LeafBuilder builder(mem_, tracker_, n - 1, fk, fv);
    builder.push_all_except(leaf, r);
    auto fresh = KEL_TRY(std::move(builder).build());
    outcome = DeleteOutcome{DeleteKind::Rooted, fresh.page_number(), PENDING_CHECKSUM};
  }
  // As on replacement during insertion: the removed value outlives the page through the shared
  // bytes, or through the page reference when the number is only listed.
  if (u) {
    SharedPageBytes bytes = page.shared_bytes();
    { PageRef released = std::move(page); }
    release_now(number);
    return DeleteStep{std::move(outcome), ValueGuard(ValueGuard::Page(std::move(bytes)), range->first, len)};
  }
  freed_pages_.push_back(number);
  return DeleteStep{std::move(outcome), ValueGuard(ValueGuard::Page(std::move(page)), range->first, len)};
}

// Writes a branch after a child was dropped or merged, and classifies it for the parent. An
// underfull branch, unlike an underfull leaf, is already on a new page, which the parent gives up
// after merging it.
Result<MutationContext::DeleteOutcome, StorageError> MutationContext::finish_branch_after_removal(
    BranchBuilder builder) {
  // A single child needs no branch above it, so no page is written and the child itself is passed
  // up.
  if (auto only = builder.only_child()) return DeleteOutcome{DeleteKind::BranchCollapsed, only->first, only->second};
  auto page = KEL_TRY(std::move(builder).build());
  size_t used = BranchAccessor(page.mem(), kind_.fixed_key).total_length();
  DeleteKind kind = used < mem_->get_page_size() / 3 ? DeleteKind::BranchUnderfull : DeleteKind::Rooted;
  return DeleteOutcome{kind, page.page_number(), PENDING_CHECKSUM};
}

// Removes from the child first, then acts on the kind that comes back. A normal child needs only a
// new pointer; an emptied, underfull or collapsed one makes this node rebuild itself and perhaps
// report itself as underfull or collapsed.
Result<MutationContext::DeleteStep, StorageError> MutationContext::delete_from_branch(PageRef page,
                                                                                      Checksum checksum,
                                                                                      Bytes key) {
  const auto fk = kind_.fixed_key, fv = kind_.fixed_value;
  const PageNumber number = page.page_number();
  auto branch = KEL_TRY(BranchAccessor::checked(page.memory(), number, fk));
  // There are `k` keys and `k + 1` children, with key `j` between children `j` and `j + 1`.
  const size_t k = branch.num_keys();
  const auto found_child = branch.find_child(key, kind_.compare);
  const size_t i = found_child.first;
  const PageNumber child_number = found_child.second;
  auto child_checksum = branch.child_checksum(i);
  KEL_ASSERT(child_checksum.has_value());
  auto child = KEL_TRY(read(child_number));
  auto step = KEL_TRY(delete_from(std::move(child), *child_checksum, key));
  DeleteOutcome& out = step.first;
  std::optional<ValueGuard>& removed = step.second;
  if (!removed) return DeleteStep{DeleteOutcome{DeleteKind::Rooted, number, checksum}, std::nullopt};

  if (out.kind == DeleteKind::Rooted) {
    if (modify_uncommitted_ && mem_->uncommitted(number)) {
      { PageRef released = std::move(page); }
      auto writable = KEL_TRY(mem_->get_page_mut(number));
      BranchMutator(writable).set_child(i, out.page, out.checksum);
      return DeleteStep{DeleteOutcome{DeleteKind::Rooted, number, PENDING_CHECKSUM}, std::move(removed)};
    }
    BranchBuilder builder(mem_, tracker_, branch.child_count(), fk);
    builder.push_all(branch);
    builder.replace_child(i, out.page, out.checksum);
    auto fresh = KEL_TRY(std::move(builder).build());
    PageNumber fresh_number = fresh.page_number();
    { PageRef released = std::move(page); }
    KEL_TRY_STATUS(discard_page(number));
    return DeleteStep{DeleteOutcome{DeleteKind::Rooted, fresh_number, PENDING_CHECKSUM}, std::move(removed)};
  }

  // The merge partner is the left neighbour, or child 1 when `i` is 0. The two are always
  // adjacent, so `min(i, m)` is the key between them and `max(i, m)` the key after them.
  const size_t m = i >= 1 ? i - 1 : 1;
  const size_t page_size = mem_->get_page_size();
  BranchBuilder builder(mem_, tracker_, branch.child_count(), fk);
  // Collected first and given up only at the end, since the builders still read from these pages.
  std::vector<PageNumber> discards;
  // Pages whose bytes the builders point into stay held until the new pages are written.
  std::optional<PageRef> sibling_page, underfull_branch_page;

  auto push_others = [&](size_t j) {
    builder.push_child(*branch.child_page(j), *branch.child_checksum(j));
    // The last child has no key after it.
    if (j < k) builder.push_key(*branch.key(j));
  };
  auto read_sibling = [&](uint8_t want) -> Status<StorageError> {
    PageNumber sibling_number = *branch.child_page(m);
    // A sibling that is the child itself or this page can only come from a damaged file; using
    // it would give the same page up twice.
    if (sibling_number == child_number || sibling_number == number) {
      return err(StorageError::corrupted(
          morvane::common::format("Branch page {} corrupted. Child {} listed twice", number, sibling_number)));
    }
    auto sibling = KEL_TRY(read(sibling_number));
    uint8_t type = page_type(sibling.memory());
    if (type != want) return err(bad_page_type(sibling.page_number(), type));
    sibling_page.emplace(std::move(sibling));
    return Unit{};
  };
  // Pushes a merged node (one page, or two with their separator) in child m's place.
  auto push_merged = [&](auto merged_builder) -> Status<StorageError> {
    if (merged_builder.needs_split()) {
      auto [first, separator, second] = KEL_TRY(std::move(merged_builder).build_two_pages());
      builder.push_child(first.page_number(), PENDING_CHECKSUM);
      builder.push_key(separator);
      builder.push_child(second.page_number(), PENDING_CHECKSUM);
    } else {
      auto merged = KEL_TRY(std::move(merged_builder).build());
      builder.push_child(merged.page_number(), PENDING_CHECKSUM);
    }
    // Adds the key that followed the pair, if there is one. With `k` 3, `i` 2 and `m` 1 the result
    // is child 0, key 0, merged, key 2, child 3; key 1 is not pushed here.
    if (std::max(i, m) < k) builder.push_key(*branch.key(std::max(i, m)));
    return Unit{};
  };

  switch (out.kind) {
    case DeleteKind::LeafEmptied: {
      for (size_t j = 0; j <= k; ++j) {
        if (j != i) builder.push_child(*branch.child_page(j), *branch.child_checksum(j));
      }
      // One key goes with the child: key `i`, or the last key when the last child was dropped.
      // With `k` 2, dropping child 1 leaves children 0 and 2 with key 0, and dropping child 2
      // leaves children 0 and 1 with key 0.
      size_t b = i == k ? k - 1 : k;
      for (size_t j = 0; j < b; ++j) {
        if (j != i) builder.push_key(*branch.key(j));
      }
      break;
    }
    case DeleteKind::LeafUnderfull: {
      KEL_TRY_STATUS(read_sibling(LEAF));
      auto sibling = KEL_TRY(LeafAccessor::checked(sibling_page->memory(), sibling_page->page_number(), fk, fv));
      LeafAccessor underfull(Bytes(*out.bytes), fk, fv);
      // A sibling holding one pair of a page or more is not copied for the sake of a merge. The
      // underfull leaf is written on its own, however small, and the sibling stays in the tree and
      // off the discard list.
      if (sibling.num_pairs() == 1 && sibling.total_length() >= page_size) {
        LeafBuilder alone(mem_, tracker_, underfull.num_pairs(), fk, fv);
        alone.push_all_except(underfull, out.removed);
        auto fresh = KEL_TRY(std::move(alone).build());
        builder.push_all(branch);
        builder.replace_child(i, fresh.page_number(), PENDING_CHECKSUM);
        break;
      }
      for (size_t j = 0; j <= k; ++j) {
        if (j == i) continue;
        if (j != m) {
          push_others(j);
          continue;
        }
        LeafBuilder merged(mem_, tracker_, underfull.num_pairs() + sibling.num_pairs(), fk, fv);
        // The left node's pairs must go in first to keep the keys in order.
        if (i < m) {
          merged.push_all_except(underfull, out.removed);
          merged.push_all(sibling);
        } else {
          merged.push_all(sibling);
          merged.push_all_except(underfull, out.removed);
        }
        KEL_TRY_STATUS(push_merged(std::move(merged)));
      }
      discards.push_back(sibling_page->page_number());
      break;
    }
    case DeleteKind::BranchUnderfull:
    case DeleteKind::BranchCollapsed: {
      std::optional<BranchAccessor> underfull;
      if (out.kind == DeleteKind::BranchUnderfull) {
        auto p = KEL_TRY(read(out.page));
        underfull.emplace(KEL_TRY(BranchAccessor::checked(p.memory(), p.page_number(), fk)));
        // The accessor points into this page's memory, so the page is moved to the outer holder;
        // otherwise it would be released at the end of this block.
        underfull_branch_page.emplace(std::move(p));
      }
      KEL_TRY_STATUS(read_sibling(BRANCH));
      auto sibling = KEL_TRY(BranchAccessor::checked(sibling_page->memory(), sibling_page->page_number(), fk));
      // Merging branches brings the parent's key down between them, because the last child of the
      // left node has no key of its own. Merged leaves need no such key.
      Bytes separator = *branch.key(std::min(i, m));
      for (size_t j = 0; j <= k; ++j) {
        if (j == i) continue;
        if (j != m) {
          push_others(j);
          continue;
        }
        BranchBuilder merged(mem_, tracker_, sibling.child_count() + (underfull ? underfull->child_count() : 1), fk);
        auto push_this = [&] {
          if (underfull) {
            merged.push_all(*underfull);
          } else {
            // A collapsed branch consists of one child only, which is attached to the sibling
            // beside the separator.
            merged.push_child(out.page, out.checksum);
          }
        };
        if (i < m) {
          push_this();
          merged.push_key(separator);
          merged.push_all(sibling);
        } else {
          merged.push_all(sibling);
          merged.push_key(separator);
          push_this();
        }
        KEL_TRY_STATUS(push_merged(std::move(merged)));
      }
      discards.push_back(sibling_page->page_number());
      // The underfull branch was written one level down and is now replaced by the merged one.
      // After a collapse `out.page` is still in use as a child of the merged node, so it must not
      // be given up.
      if (underfull) discards.push_back(out.page);
      break;
    }
    case DeleteKind::Rooted:
      break;
  }
  // The new branch is built while the old pages are still held. If this fails, none of the pages
  // below has been given up.
  auto outcome = KEL_TRY(finish_branch_after_removal(std::move(builder)));
  sibling_page.reset();
  underfull_branch_page.reset();
  { PageRef released = std::move(page); }
  for (const auto& d : discards) {
    KEL_TRY_STATUS(discard_page(d));
  }
  KEL_TRY_STATUS(discard_page(number));
  return DeleteStep{std::move(outcome), std::move(removed)};
}

// ---- In-place overwrite ----

Status<StorageError> MutationContext::overwrite_in_place(Bytes key, Bytes value) {
  // The caller must make sure that in-place changes are allowed, that the key exists, that its
  // whole path is uncommitted and that the new value is no longer than the old one. Breaking any
  // of these is a fatal assertion, not an error result.
  KEL_ASSERT(modify_uncommitted_ && root_.has_value());
  auto page = KEL_TRY(mem_->get_page_mut(root_->root));
  KEL_TRY_STATUS(overwrite_in_subtree(std::move(page), key, value));
  // Page number and length stay the same; only the root's checksum is no longer valid.
  root_ = BtreeHeader{root_->root, PENDING_CHECKSUM, root_->length};
  return Unit{};
}

// Each level keeps its own page writable while the child is changed, then marks that child's
// checksum as pending on the way back up. The path therefore needs no new pages.
Status<StorageError> MutationContext::overwrite_in_subtree(WritablePage page, Bytes key, Bytes value) {
  const PageNumber number = page.page_number();
  KEL_ASSERT(mem_->uncommitted(number));
  uint8_t type = page_type(page.mem());
  if (type == LEAF) {
    auto leaf = KEL_TRY(LeafAccessor::checked(page.mem(), number, kind_.fixed_key, kind_.fixed_value));
    auto [pos, found] = leaf.search(key, kind_.compare);
    KEL_ASSERT(found);
    auto range = leaf.value_range(pos);
    // A shorter value is accepted, but a longer one might not fit, and this path has no way to
    // split the leaf.
    KEL_ASSERT(range.has_value() && value.size() <= range->second - range->first);
    LeafMutator(page, kind_.fixed_key, kind_.fixed_value).insert(pos, true, key, value);
    return Unit{};
  }
  KEL_ASSERT(type == BRANCH);
  auto branch = KEL_TRY(BranchAccessor::checked(page.mem(), number, kind_.fixed_key));
  auto [index, child_number] = branch.find_child(key, kind_.compare);
  auto child = KEL_TRY(mem_->get_page_mut(child_number));
  KEL_TRY_STATUS(overwrite_in_subtree(std::move(child), key, value));
  BranchMutator(page).set_child(index, child_number, PENDING_CHECKSUM);
  return Unit{};
}

}  // namespace halv::tree_store
