// Changes to one B-tree inside the running write transaction: insertion with page splits,
// deletion with merging, and the in-place overwrite of a value the transaction wrote itself.
//
// Copy-on-write: a page of the last commit is never written; it is replaced by a new page and its
// number goes to `freed_pages`. A page the transaction allocated may be edited in place, and is
// released at once when replaced, only while `modify_uncommitted` is set. Every page written gets
// PENDING_CHECKSUM in its parent (or the root descriptor) until finalisation. The root slot is
// written only after the whole descent succeeded.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "halv/src/tree_store/btree_base.h"

namespace halv::tree_store {

struct InsertResult {
  std::optional<ValueGuard> old_value;
  WritableValueGuard inserted;
};

class MutationContext {
 public:
  MutationContext(std::optional<BtreeHeader>& root, std::shared_ptr<PageManager> mem,
                  std::vector<PageNumber>& freed_pages, std::shared_ptr<PageTracker> tracker,
                  bool modify_uncommitted, const TreeKind& kind);

  Result<InsertResult, StorageError> insert(Bytes key, Bytes value);
  Result<std::optional<ValueGuard>, StorageError> remove(Bytes key);
  Status<StorageError> overwrite_in_place(Bytes key, Bytes value);
  Status<StorageError> discard_page(const PageNumber& page);

 private:
  struct Sibling {
    std::vector<uint8_t> separator;
    PageNumber page;
    Checksum checksum;
  };
  struct InsertOutcome {
    PageNumber new_root;
    Checksum new_root_checksum;
    std::optional<Sibling> split_sibling;
    WritableValueGuard inserted_value;
    std::optional<ValueGuard> old_value;
  };
  enum class DeleteKind { Rooted, LeafEmptied, LeafUnderfull, BranchUnderfull, BranchCollapsed };
  struct DeleteOutcome {
    DeleteKind kind;
    PageNumber page;          // Rooted, BranchUnderfull, BranchCollapsed
    Checksum checksum = 0;    // idem
    SharedPageBytes bytes;    // LeafUnderfull: the old leaf's bytes
    size_t removed = 0;       // LeafUnderfull: the removed entry
  };
  using DeleteStep = std::pair<DeleteOutcome, std::optional<ValueGuard>>;

  Result<PageRef, StorageError> read(const PageNumber& page) const;
  Result<InsertOutcome, StorageError> insert_into_subtree(PageRef page, Checksum checksum, Bytes key, Bytes value);
  Result<InsertOutcome, StorageError> insert_into_leaf(PageRef page, Checksum checksum, Bytes key, Bytes value);
  Result<InsertOutcome, StorageError> insert_into_branch(PageRef page, Checksum checksum, Bytes key, Bytes value);
  Result<DeleteStep, StorageError> delete_from(PageRef page, Checksum checksum, Bytes key);
  Result<DeleteStep, StorageError> delete_from_leaf(PageRef page, Checksum checksum, Bytes key);
  Result<DeleteStep, StorageError> delete_from_branch(PageRef page, Checksum checksum, Bytes key);
  Result<DeleteOutcome, StorageError> finish_branch_after_removal(BranchBuilder builder);
  Status<StorageError> overwrite_in_subtree(WritablePage page, Bytes key, Bytes value);
  void release_now(const PageNumber& page);
  // Corrupted when the descent is deeper than any valid tree (pages forming a cycle).
  Status<StorageError> enter_level(const PageNumber& page);

  std::optional<BtreeHeader>& root_;
  std::shared_ptr<PageManager> mem_;
  std::vector<PageNumber>& freed_pages_;
  std::shared_ptr<PageTracker> tracker_;
  bool modify_uncommitted_;
  TreeKind kind_;
  size_t depth_ = 0;  // levels of the running descent
};

}  // namespace halv::tree_store
