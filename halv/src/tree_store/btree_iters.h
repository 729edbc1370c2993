// Walking a tree: forward range iteration between two bounds, every page of a tree in pre-order,
// and the extracting range that removes each entry as it hands it out.
//
// Positions hold shared page handles, so an entry handed out stays readable after the iterator
// moved on or was released. Every page reached is checked when its position is made: a damaged
// page (unknown type byte, zero count, offsets outside the page, a tree deeper than
// kMaxTreeDepth) ends the walk with Corrupted.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "halv/src/tree_store/btree_base.h"
#include "halv/src/tree_store/btree_mutator.h"
#include "morvane-common/sync.h"

namespace halv::tree_store {

// No valid tree is this deep (every branch has at least two children and a file at most 2^64
// bytes); a deeper path means the pages form a cycle.
inline constexpr size_t kMaxTreeDepth = 128;
// Corrupted, naming the page at which a descent went deeper than kMaxTreeDepth.
StorageError tree_too_deep(const PageNumber& page);

// Pages replaced during the running write transaction, released only after its commit; shared by
// the trees of one transaction. `failure` holds the first storage error met inside a change: the
// change may have stopped half-way, so every later change and the finalisation refuse with it and
// only an abort remains.
struct FreedPages {
  std::vector<PageNumber> pages;
  std::optional<StorageError> failure;
};
using FreedPageList = morvane::common::Mutex<FreedPages>;
// Locks the list; a lock left poisoned by a holder that failed stops the program.
FreedPageList::Guard lock_freed_pages(FreedPageList& list);

// The root field of a writable tree, shared with the extracting ranges that rewrite it.
struct TreeRoot {
  std::optional<BtreeHeader> header;
  size_t live_extractors = 0;  // changes through the tree are refused while one is alive
};

struct IterState {
  bool leaf;
  size_t index;
  size_t count;  // pairs of a leaf, keys of a branch
  size_t depth;
  std::unique_ptr<IterState> parent;
  PageRef page;
  std::optional<uint32_t> fixed_key, fixed_value;

  // The position (index) on `page`, checked.
  static Result<IterState, StorageError> make(PageRef page, size_t index, std::unique_ptr<IterState> parent,
                                              size_t depth, std::optional<uint32_t> fixed_key,
                                              std::optional<uint32_t> fixed_value, bool last);
  static Result<std::optional<IterState>, StorageError> advance(IterState state, PageManager& mem);
};

struct RangeBounds {
  std::optional<std::vector<uint8_t>> start;  // inclusive
  std::optional<std::vector<uint8_t>> end;
  bool end_inclusive = true;

  static RangeBounds all() { return RangeBounds{}; }
  static RangeBounds below(Bytes end) { return RangeBounds{std::nullopt, std::vector<uint8_t>(end.begin(), end.end()), false}; }
  static RangeBounds between(Bytes start, Bytes end, bool end_inclusive) {
    return RangeBounds{std::vector<uint8_t>(start.begin(), start.end()), std::vector<uint8_t>(end.begin(), end.end()),
                       end_inclusive};
  }
};

struct RangeEntry {
  PageRef page;
  std::pair<size_t, size_t> key_range;
  std::pair<size_t, size_t> value_range;
  Bytes key() const { return page.memory().subspan(key_range.first, key_range.second - key_range.first); }
  Bytes value() const { return page.memory().subspan(value_range.first, value_range.second - value_range.first); }
};

class BtreeRangeIter {
 public:
  static Result<BtreeRangeIter, StorageError> make(const RangeBounds& range, std::optional<PageNumber> root,
                                                   std::shared_ptr<PageManager> mem, const TreeKind& kind);
  Result<std::optional<RangeEntry>, StorageError> next();
  Result<std::optional<std::pair<ValueGuard, ValueGuard>>, StorageError> next_guard();

 private:
  BtreeRangeIter(std::shared_ptr<PageManager> mem) : mem_(std::move(mem)) {}
  bool met(bool need_both) const;
  std::optional<IterState> left_, right_;
  std::shared_ptr<PageManager> mem_;
  bool left_pending_ = false;
  bool right_inclusive_ = false;
};

class AllPagesIter {
 public:
  static Result<AllPagesIter, StorageError> make(const PageNumber& root, std::optional<uint32_t> fixed_key,
                                                 std::optional<uint32_t> fixed_value, std::shared_ptr<PageManager> mem);
  Result<std::optional<PageNumber>, StorageError> next();

 private:
  AllPagesIter(std::shared_ptr<PageManager> mem) : mem_(std::move(mem)) {}
  std::optional<IterState> state_;
  std::shared_ptr<PageManager> mem_;
};

// Drains a range: each entry handed out has just been removed from the tree. Removals run in the
// protective mode (nothing edited in place, nothing released), so the inner range keeps reading
// the tree as it was; the pages they gave up are released or listed when the range is released.
// A key handed out that the removal cannot find again (keys out of order in a damaged page) is
// Corrupted, and like every failed removal it poisons the transaction.
class ExtractingRange {
 public:
  ExtractingRange(BtreeRangeIter inner, std::shared_ptr<TreeRoot> root, std::shared_ptr<FreedPageList> freed,
                  std::shared_ptr<PageTracker> tracker, std::shared_ptr<PageManager> mem, const TreeKind& kind);
  ExtractingRange(ExtractingRange&& other) noexcept;
  ExtractingRange& operator=(ExtractingRange&&) = delete;
  ~ExtractingRange();

  Result<std::optional<RangeEntry>, StorageError> next();

 private:
  void free_extracted_pages();
  std::optional<BtreeRangeIter> inner_;
  std::vector<PageNumber> extracted_pages_;
  std::shared_ptr<TreeRoot> root_;
  std::shared_ptr<FreedPageList> freed_;
  std::shared_ptr<PageTracker> tracker_;
  std::shared_ptr<PageManager> mem_;
  TreeKind kind_;
};

}  // namespace halv::tree_store
