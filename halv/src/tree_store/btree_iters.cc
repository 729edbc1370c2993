// Range iteration, the all-pages walk and the extracting range.
#include "halv/src/tree_store/btree_iters.h"

#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"

namespace halv::tree_store {

using morvane::common::err;
using morvane::common::fatal;
using morvane::common::format;

// Walks a tree through chains of positions, where each position owns the parent to which the walk
// returns once its own page is used up. A range has a left position that moves forward and a right
// position that stays where it was made, and it ends when the two meet in one leaf. The all-pages
// walk steps the same kind of position from the root and reports a page when it first reaches it.
// The extracting range pulls entries from an inner range, removes each from the tree behind the
// shared root, and collects the replaced pages until it is destroyed.
StorageError tree_too_deep(const PageNumber& page) {
  return StorageError::corrupted(format("Page {} corrupted. Tree deeper than {} levels", page, kMaxTreeDepth));
}

FreedPageList::Guard lock_freed_pages(FreedPageList& list) {
  auto guard = list.lock();
  if (guard.poisoned()) fatal("freed-page list lock poisoned");
  return guard;
}

Result<IterState, StorageError> IterState::make(PageRef page, size_t index, std::unique_ptr<IterState> parent,
                                                size_t depth, std::optional<uint32_t> fixed_key,
                                                std::optional<uint32_t> fixed_value, bool last) {
  // The root has depth 0, so depth 128 still passes and 129 is refused. The test comes before the
  // page is read and is what stops a descent through pages that form a cycle.
  if (depth > kMaxTreeDepth) return err(tree_too_deep(page.page_number()));
  uint8_t type = page_type(page.memory());
  size_t count;
  bool leaf;
  if (type == LEAF) {
    auto view = KEL_TRY(LeafAccessor::checked(page.memory(), page.page_number(), fixed_key, fixed_value));
    count = view.num_pairs();
    leaf = true;
    // `last` overrides the index passed in. The checked view refuses a zero count, so the
    // subtraction cannot wrap.
    if (last) index = count - 1;
  } else if (type == BRANCH) {
    auto view = KEL_TRY(BranchAccessor::checked(page.memory(), page.page_number(), fixed_key));
    count = view.num_keys();
    leaf = false;
    // A branch with `count` keys has `count + 1` children, so 3 keys give child indexes 0 to 3 and
    // the last child is at `count`, not `count - 1`.
    if (last) index = count;
  } else {
    return err(bad_page_type(page.page_number(), type));
  }
  return IterState{leaf, index, count, depth, std::move(parent), std::move(page), fixed_key, fixed_value};
}

// Takes one step and consumes the position. In a leaf the index names the current pair; in a
// branch it names the next child to enter. A step may therefore land on a branch, which holds no
// entry, and callers loop until they reach what they want. An empty result means the walk is over.
Result<std::optional<IterState>, StorageError> IterState::advance(IterState state, PageManager& mem) {
  if (state.leaf) {
    if (state.index + 1 < state.count) {
      ++state.index;
      return std::optional<IterState>(std::move(state));
    }
    if (!state.parent) return std::optional<IterState>();
    // The parent's index was moved on before its child was entered, so it already names the next
    // child and needs no change here.
    IterState parent = std::move(*state.parent);
    return std::optional<IterState>(std::move(parent));
  }
  auto child_number = BranchAccessor(state.page.memory(), state.fixed_key).child_page(state.index);
  KEL_ASSERT(child_number.has_value());  // the view was checked when the position was made
  auto child = KEL_TRY(mem.get_page(*child_number));
  std::unique_ptr<IterState> chain;
  // Depth and widths are copied out first because `state` may be moved into the chain below. Depth
  // cannot be counted from the chain, since used-up branches are left out of it.
  size_t depth = state.depth + 1;
  auto fk = state.fixed_key, fv = state.fixed_value;
  // A branch stays in the chain only while it has a child left. With 2 keys, entering child 0
  // stores index 1 and entering child 1 stores index 2; entering child 2 drops the branch and
  // links the child to its grandparent. That is why a leaf without a parent can be taken as the
  // end of the walk.
  if (state.index + 1 <= state.count) {
    ++state.index;
    chain = std::make_unique<IterState>(std::move(state));
  } else {
    chain = std::move(state.parent);
  }
  auto next = KEL_TRY(make(std::move(child), 0, std::move(chain), depth, fk, fv, false));
  return std::optional<IterState>(std::move(next));
}

namespace {

// The leaf position of the first (forward) or last (backward) entry under `page`.
Result<IterState, StorageError> descend_to_edge(PageRef page, std::unique_ptr<IterState> chain, bool backward,
                                                PageManager& mem, const TreeKind& kind) {
  size_t depth = chain ? chain->depth + 1 : 0;
  for (;;) {
    // `backward` is passed as `last`, so the position starts at the last child or last pair
    // instead of the first.
    auto pos = KEL_TRY(IterState::make(std::move(page), 0, std::move(chain), depth, kind.fixed_key, kind.fixed_value,
                                       backward));
    if (pos.leaf) return pos;
    // The index is 0 or `count` here, and both name a child of a checked branch.
    auto child_number = BranchAccessor(pos.page.memory(), kind.fixed_key).child_page(pos.index);
    page = KEL_TRY(mem.get_page(*child_number));
    if (backward) {
      // A backward position serves as the right end of a range, which is not advanced, so it keeps
      // no parents.
      chain.reset();
    } else {
      // Child 0 is being entered now, so the stored branch must resume at child 1; leaving 0 would
      // walk the first subtree twice.
      pos.index = 1;
      chain = std::make_unique<IterState>(std::move(pos));
    }
    ++depth;
  }
}

// (include, leaf position) for an inclusive start key.
Result<std::pair<bool, IterState>, StorageError> descend_to_start(PageRef page, Bytes key, PageManager& mem,
                                                                  const TreeKind& kind) {
  std::unique_ptr<IterState> chain;
  size_t depth = 0;
  for (;;) {
    auto pos = KEL_TRY(IterState::make(std::move(page), 0, std::move(chain), depth, kind.fixed_key, kind.fixed_value,
                                       false));
    if (pos.leaf) {
      auto [at, found] = LeafAccessor(pos.page.memory(), kind.fixed_key, kind.fixed_value).search(key, kind.compare);
      if (at < pos.count) {
        pos.index = at;
        return std::pair<bool, IterState>{true, std::move(pos)};
      }
      // Each key in this leaf sorts before the start, but the next leaf may hold entries of the
      // range. The position rests on the last pair with include false, so the first step moves on:
      // with 3 pairs the search gives 3, the index becomes 2 and that pair is not handed out.
      pos.index = pos.count - 1;
      return std::pair<bool, IterState>{false, std::move(pos)};
    }
    auto [c, child_number] = BranchAccessor(pos.page.memory(), kind.fixed_key).find_child(key, kind.compare);
    page = KEL_TRY(mem.get_page(child_number));
    // The branch is kept only if a child lies to the right of `c`. With 2 keys, `c` = 1 stores
    // index 2, while `c` = 2 passes the parent chain on without this branch.
    if (c < pos.count) {
      pos.index = c + 1;
      chain = std::make_unique<IterState>(std::move(pos));
    } else {
      chain = std::move(pos.parent);
    }
    ++depth;
  }
}

// (include, leaf position) for an end key.
Result<std::pair<bool, IterState>, StorageError> descend_to_end(PageRef page, Bytes key, bool inclusive,
                                                                PageManager& mem, const TreeKind& kind) {
  size_t depth = 0;
  for (;;) {
    auto pos = KEL_TRY(IterState::make(std::move(page), 0, nullptr, depth, kind.fixed_key, kind.fixed_value, false));
    if (pos.leaf) {
      auto [at, found] = LeafAccessor(pos.page.memory(), kind.fixed_key, kind.fixed_value).search(key, kind.compare);
      if (at < pos.count) {
        pos.index = at;
        // The position is on the first key not below the end, and it counts only on an exact match
        // with an inclusive end. With keys 10, 20, 30, an inclusive end of 20 gives index 1 and
        // true; an end of 25 gives index 2 and false, which shuts out 30.
        return std::pair<bool, IterState>{inclusive && found, std::move(pos)};
      }
      pos.index = pos.count - 1;
      // The end sorts after each key of this leaf, so the last pair belongs to the range even when
      // the end is exclusive.
      return std::pair<bool, IterState>{true, std::move(pos)};
    }
    auto [c, child_number] = BranchAccessor(pos.page.memory(), kind.fixed_key).find_child(key, kind.compare);
    page = KEL_TRY(mem.get_page(child_number));
    ++depth;
  }
}

}  // namespace

Result<BtreeRangeIter, StorageError> BtreeRangeIter::make(const RangeBounds& range, std::optional<PageNumber> root,
                                                          std::shared_ptr<PageManager> mem, const TreeKind& kind) {
  BtreeRangeIter it(mem);
  if (range.start && range.end) {
    auto c = kind.compare(*range.start, *range.end);
    // Returns an iterator without positions, which yields nothing. Reversed bounds must stop here:
    // the ends are compared only inside one leaf, so a left end starting in a later leaf would run
    // on to the end of the tree. Equal bounds survive only if inclusive, giving at most that one
    // key.
    if (c > 0 || (c == 0 && !range.end_inclusive)) return it;
  }
  if (!root) return it;
  {
    auto page = KEL_TRY(mem->get_page(*root));
    if (range.start) {
      auto [include, pos] = KEL_TRY(descend_to_start(std::move(page), *range.start, *mem, kind));
      it.left_pending_ = include;
      it.left_.emplace(std::move(pos));
    } else {
      it.left_.emplace(KEL_TRY(descend_to_edge(std::move(page), nullptr, false, *mem, kind)));
      it.left_pending_ = true;
    }
  }
  auto page = KEL_TRY(mem->get_page(*root));
  if (range.end) {
    auto [include, pos] = KEL_TRY(descend_to_end(std::move(page), *range.end, range.end_inclusive, *mem, kind));
    it.right_inclusive_ = include;
    it.right_.emplace(std::move(pos));
  } else {
    it.right_.emplace(KEL_TRY(descend_to_edge(std::move(page), nullptr, true, *mem, kind)));
    it.right_inclusive_ = true;
  }
  return it;
}

// Whether the left end has met or passed the right end. On entry an entry at the same index
// still counts when it is pending and the right end is inclusive; after a step, when the right
// end is inclusive.
bool BtreeRangeIter::met(bool after_step) const {
  if (!left_ || !right_ || !left_->leaf || !right_->leaf) return false;
  // Different leaves count as not met; the left end walks leaf by leaf until it enters the right
  // end's leaf.
  if (!(left_->page.page_number() == right_->page.page_number())) return false;
  if (left_->index > right_->index) return true;
  if (left_->index < right_->index) return false;
  return after_step ? !right_inclusive_ : !(left_pending_ && right_inclusive_);
}

Result<std::optional<RangeEntry>, StorageError> BtreeRangeIter::next() {
  // Also catches ranges that are empty from the start. If start and end both fall after the last
  // key of one leaf, both positions rest on its last pair, the left one is not pending, and
  // nothing is handed out.
  if (met(false)) return std::optional<RangeEntry>();
  if (left_pending_ && !left_) return std::optional<RangeEntry>();
  bool step = !left_pending_;
  for (;;) {
    if (step) {
      if (!left_) return std::optional<RangeEntry>();
      if (left_->leaf && left_->index + 1 < left_->count) {
        // The common step: the next pair of the same leaf, checked when the walk entered it.
        ++left_->index;
      } else {
        IterState taken = std::move(*left_);
        // Emptied before the step, so that after an error or the end of the tree a later call
        // finds no position and reports the end instead of using a moved-from one.
        left_.reset();
        auto stepped = KEL_TRY(IterState::advance(std::move(taken), *mem_));
        if (!stepped) return std::optional<RangeEntry>();
        left_.emplace(std::move(*stepped));
      }
    }
    if (met(true)) return std::optional<RangeEntry>();
    // The entry under the left end now counts as used, so the next call steps before it reads.
    left_pending_ = false;
    if (left_->leaf) {
      auto ranges = LeafAccessor(left_->page.memory(), left_->fixed_key, left_->fixed_value).entry_ranges(left_->index);
      if (ranges) return std::optional<RangeEntry>(RangeEntry{left_->page, ranges->first, ranges->second});
    }
    step = true;
  }
}

Result<std::optional<std::pair<ValueGuard, ValueGuard>>, StorageError> BtreeRangeIter::next_guard() {
  auto e = KEL_TRY(next());
  using Out = std::optional<std::pair<ValueGuard, ValueGuard>>;
  if (!e) return Out();
  auto [ks, ke] = e->key_range;
  auto [vs, ve] = e->value_range;
  // The key guard copies the page handle and the value guard then takes the original, so this
  // order matters. Each guard keeps the page by itself and may outlive the other.
  ValueGuard key(ValueGuard::Page(e->page), ks, ke > ks ? ke - ks : 0);
  ValueGuard value(ValueGuard::Page(std::move(e->page)), vs, ve > vs ? ve - vs : 0);
  return Out(std::in_place, std::move(key), std::move(value));
}

// ---- AllPagesIter ----

Result<AllPagesIter, StorageError> AllPagesIter::make(const PageNumber& root, std::optional<uint32_t> fixed_key,
                                                      std::optional<uint32_t> fixed_value,
                                                      std::shared_ptr<PageManager> mem) {
  auto page = KEL_TRY(mem->get_page(root));
  AllPagesIter it(mem);
  it.state_.emplace(KEL_TRY(IterState::make(std::move(page), 0, nullptr, 0, fixed_key, fixed_value, false)));
  return it;
}

Result<std::optional<PageNumber>, StorageError> AllPagesIter::next() {
  for (;;) {
    if (!state_) return std::optional<PageNumber>();
    IterState taken = std::move(*state_);
    state_.reset();
    PageNumber number = taken.page.page_number();
    // Number and index are saved first because the step consumes the position.
    size_t index = taken.index;
    auto stepped = KEL_TRY(IterState::advance(std::move(taken), *mem_));
    if (stepped) state_.emplace(std::move(*stepped));
    // Index 0 marks the first visit. A leaf of 5 pairs is passed five times but reported once, and
    // a branch coming back from the chain has index 1 or more, so it is not reported again.
    if (index == 0) return std::optional<PageNumber>(number);
  }
}

// ---- ExtractingRange ----

ExtractingRange::ExtractingRange(BtreeRangeIter inner, std::shared_ptr<TreeRoot> root,
                                 std::shared_ptr<FreedPageList> freed, std::shared_ptr<PageTracker> tracker,
                                 std::shared_ptr<PageManager> mem, const TreeKind& kind)
    : inner_(std::move(inner)),
      root_(std::move(root)),
      freed_(std::move(freed)),
      tracker_(std::move(tracker)),
      mem_(std::move(mem)),
      kind_(kind) {
  ++root_->live_extractors;
}

// The count of live extractors is left alone: the claim moves along with `root_`, and the source,
// left with a null root, skips its destructor's work.
ExtractingRange::ExtractingRange(ExtractingRange&& other) noexcept
    : inner_(std::move(other.inner_)),
      extracted_pages_(std::move(other.extracted_pages_)),
      root_(std::move(other.root_)),
      freed_(std::move(other.freed_)),
      tracker_(std::move(other.tracker_)),
      mem_(std::move(other.mem_)),
      kind_(other.kind_) {}

ExtractingRange::~ExtractingRange() {
  if (!root_) return;  // moved from
  free_extracted_pages();
  --root_->live_extractors;
}

Result<std::optional<RangeEntry>, StorageError> ExtractingRange::next() {
  // The guard lives only for this statement. It has to be gone before the failure path below locks
  // the same list again.
  if (auto list = lock_freed_pages(*freed_); list->failure) return err(*list->failure);
  auto e = KEL_TRY(inner_->next());
  if (!e) return e;
  MutationContext ctx(root_->header, mem_, extracted_pages_, tracker_, false, kind_);
  // The key is a view into the page held by `e`; it stays readable because the removal does not
  // edit that page in place.
  auto removed = ctx.remove(e->key());
  std::optional<StorageError> failure;
  if (!removed.ok()) {
    failure = removed.error();
  } else if (!removed.value()) {
    // The walk read the key from this tree a moment ago; a descent that cannot find it again
    // means keys or separators out of order in a damaged page.
    failure = StorageError::corrupted(
        format("Page {} corrupted. Key handed out by a range is missing from its tree", e->page.page_number()));
  }
  if (failure) {
    auto list = lock_freed_pages(*freed_);
    // The first failure is the one kept for the transaction, though the caller gets the one met
    // here.
    if (!list->failure) list->failure = *failure;
    return err(*failure);
  }
  return e;
}

void ExtractingRange::free_extracted_pages() {
  auto list = lock_freed_pages(*freed_);
  // After a failed removal the list may name pages the tree still reaches; the transaction can
  // only be aborted, which rolls its pages back, so none is released here.
  if (list->failure) {
    extracted_pages_.clear();
    return;
  }
  for (const auto& page : extracted_pages_) {
    // A page written by this transaction can be released at once; one that is already committed is
    // refused and goes on the list to wait for the commit.
    if (!mem_->free_if_uncommitted(page, *tracker_)) list->pages.push_back(page);
  }
  extracted_pages_.clear();
}

}  // namespace halv::tree_store
