// Tree handles: the read view `Btree`, the shape-only walks of `UntypedTreeView`, the writable
// `MutableBtree` of the running write transaction and the checksum finalisation of
// `UntypedMutableBtree`.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halv/src/tree_store/btree_base.h"
#include "halv/src/tree_store/btree_iters.h"
#include "halv/src/tree_store/btree_mutator.h"

namespace halv::tree_store {

// An opaque shared handle that keeps the owning transaction registered while a view lives.
using TransactionGuardRef = std::shared_ptr<void>;

enum class ReadHint : uint8_t { Any = 0, Committed = 1 };

// Length limits of a user-table insert, in encoded bytes.
inline constexpr uint64_t kMaxValueLength = 0xC0000000;
inline constexpr uint64_t kMaxKeyLength = 0xC0000000;
inline constexpr uint64_t kMaxPairLength = 0xF0000000;
// ValueTooLarge for the first limit broken (value, then key, then both together).
Status<StorageError> check_insert_lengths(uint64_t key_length, uint64_t value_length);

class Btree {
 public:
  static Result<Btree, StorageError> open(std::optional<BtreeHeader> root, ReadHint hint, TransactionGuardRef guard,
                                          std::shared_ptr<PageManager> mem, const TreeKind& kind);
  Result<std::optional<ValueGuard>, StorageError> get(Bytes key) const;
  Result<std::optional<std::pair<ValueGuard, ValueGuard>>, StorageError> last() const;
  Result<BtreeRangeIter, StorageError> range(const RangeBounds& range) const;
  const std::optional<BtreeHeader>& root() const { return root_; }

 private:
  Btree() = default;
  std::optional<BtreeHeader> root_;
  std::optional<PageRef> root_page_;
  std::shared_ptr<PageManager> mem_;
  TransactionGuardRef guard_;
  ReadHint hint_ = ReadHint::Any;
  TreeKind kind_;
};

using TreePath = std::vector<PageNumber>;
using PageVisitor = std::function<Status<StorageError>(const TreePath&)>;

class UntypedTreeView {
 public:
  UntypedTreeView(std::optional<BtreeHeader> root, std::optional<uint32_t> fixed_key,
                  std::optional<uint32_t> fixed_value, std::shared_ptr<PageManager> mem)
      : root_(root), fixed_key_(fixed_key), fixed_value_(fixed_value), mem_(std::move(mem)) {}
  // False for any page that does not match the checksum its parent keeps, that the checksum
  // routine rejects or whose type byte is unknown; only page reads fail.
  Result<bool, StorageError> verify_checksum() const;
  // Pre-order, each page visited before it is read.
  Status<StorageError> visit_pages(const PageVisitor& visitor) const;

 private:
  Result<bool, StorageError> verify(const PageNumber& page, Checksum expected, size_t depth) const;
  Status<StorageError> walk(TreePath& path, const PageVisitor& visitor) const;
  std::optional<BtreeHeader> root_;
  std::optional<uint32_t> fixed_key_, fixed_value_;
  std::shared_ptr<PageManager> mem_;
};

class MutableBtree {
 public:
  MutableBtree(std::optional<BtreeHeader> root, TransactionGuardRef guard, std::shared_ptr<PageManager> mem,
               std::shared_ptr<FreedPageList> freed_pages, std::shared_ptr<PageTracker> tracker, const TreeKind& kind);
  // One handle per open tree: a copy would share the root field.
  MutableBtree(const MutableBtree&) = delete;
  MutableBtree& operator=(const MutableBtree&) = delete;
  MutableBtree(MutableBtree&&) = default;
  MutableBtree& operator=(MutableBtree&&) = default;

  // The previous value, absent for a new key.
  Result<std::optional<ValueGuard>, StorageError> insert(Bytes key, Bytes value);
  // The removed value; its guard may finish an in-place removal when released.
  Result<std::optional<ValueGuard>, StorageError> remove(Bytes key);
  // Inserts `length` zero bytes (at least 8) and hands them out for writing.
  Result<WritableValueGuard, StorageError> insert_zeroed(Bytes key, uint32_t length);
  // Overwrites, without allocating or freeing, the value of a key this transaction wrote with a
  // value that is not longer.
  Status<StorageError> insert_inplace(Bytes key, Bytes value);
  Result<std::optional<BtreeHeader>, StorageError> finalize_dirty_checksums();

  Result<std::optional<ValueGuard>, StorageError> get(Bytes key) const;
  Result<std::optional<std::pair<ValueGuard, ValueGuard>>, StorageError> last() const;
  Result<BtreeRangeIter, StorageError> range(const RangeBounds& range) const;
  Result<ExtractingRange, StorageError> extract_range(const RangeBounds& range);

  std::optional<BtreeHeader> root() const { return root_->header; }
  const TreeKind& kind() const { return kind_; }

 private:
  // Runs one change under the freed-page lock; its first error poisons the transaction.
  template <class F>
  auto change(F&& body) -> decltype(body(std::declval<std::vector<PageNumber>&>()));
  Result<Btree, StorageError> open_view() const;
  void check_no_extractor() const;
  std::shared_ptr<TreeRoot> root_;
  TransactionGuardRef guard_;
  std::shared_ptr<PageManager> mem_;
  std::shared_ptr<FreedPageList> freed_;
  std::shared_ptr<PageTracker> tracker_;
  TreeKind kind_;
};

class UntypedMutableBtree {
 public:
  UntypedMutableBtree(std::optional<BtreeHeader> root, std::optional<uint32_t> fixed_key,
                      std::optional<uint32_t> fixed_value, std::shared_ptr<PageManager> mem,
                      std::shared_ptr<FreedPageList> freed_pages)
      : root_(root), fixed_key_(fixed_key), fixed_value_(fixed_value), mem_(std::move(mem)), freed_(std::move(freed_pages)) {}

  Result<std::optional<BtreeHeader>, StorageError> finalize_dirty_checksums();
  Result<Checksum, StorageError> finalize_page_checksum(const PageNumber& page);
  using LeafVisitor = std::function<Status<StorageError>(WritablePage)>;
  Status<StorageError> visit_dirty_leaves(const LeafVisitor& visitor);
  Status<StorageError> visit_dirty_leaves_below(const PageNumber& page, const LeafVisitor& visitor);
  const std::optional<BtreeHeader>& root() const { return root_; }

 private:
  // Corrupted when `page` is already on the path being walked: a damaged page copied into a
  // rebuilt branch can name a page this transaction allocated since, even an ancestor. Such a
  // page that is no node at all (a type byte other than leaf or branch) is Corrupted as well.
  Status<StorageError> enter(const PageNumber& page);
  std::optional<BtreeHeader> root_;
  std::optional<uint32_t> fixed_key_, fixed_value_;
  std::shared_ptr<PageManager> mem_;
  std::shared_ptr<FreedPageList> freed_;
  std::vector<PageNumber> path_;
};

// The 33-byte value that references a subtree: kind byte 3, then the stored root descriptor.
std::array<uint8_t, 33> header_entry_to_bytes(const BtreeHeader& header);

// A visitor for visit_dirty_leaves over a multimap table: finalises every dirty subtree that the
// leaf's values reference and rewrites those references in place. A value that is neither an
// inline collection (kind byte 1) nor a 33-byte subtree reference (kind byte 3) is Corrupted: a
// dirty leaf may hold entries copied from a damaged committed one.
UntypedMutableBtree::LeafVisitor finalize_subtree_references(std::optional<uint32_t> outer_fixed_key,
                                                             std::optional<uint32_t> subtree_fixed_key,
                                                             std::shared_ptr<PageManager> mem,
                                                             std::shared_ptr<FreedPageList> freed_pages);

}  // namespace halv::tree_store
