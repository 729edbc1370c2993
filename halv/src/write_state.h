// The state of the one write transaction, shared by the transaction object and its table handles.
// Internal to the transaction and commit code.
//
// Page lists (all FreedPageList, i.e. mutex-guarded):
//   freed_pages          pages user tables and the user catalogue replaced
//   system_freed_pages   pages system tables and the system catalogue replaced
//   post_commit_frees    pages freed right after a successful commit (the freed tree's own list)
//   legacy_freed_pages   pages waiting to be written into the legacy freed tree
// Lock order: tables_mu before any page list; page lists are taken briefly and one at a time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "halv/src/transactions.h"
#include "morvane-common/fmt.h"
#include "morvane-common/thread_annotations.h"

namespace halv::detail {

class PagesToFree;

using FreedPageList = tree_store::FreedPageList;
using MutableTableTree = tree_store::MutableTableTree;

struct WriteState {
  // The user namespace: table handles close themselves from their destructors.
  morvane::common::PoisonMutex tables_mu;
  std::unique_ptr<MutableTableTree> table_tree GUARDED_BY(tables_mu);
  std::map<std::string, CodeLocation> open_tables GUARDED_BY(tables_mu);
  std::shared_ptr<tree_store::PageTracker> allocated_pages;
  std::shared_ptr<FreedPageList> freed_pages;

  // The system namespace and the legacy freed tree: used only by the owning thread.
  std::unique_ptr<MutableTableTree> system_tree;
  std::shared_ptr<FreedPageList> system_freed_pages;
  std::unique_ptr<MutableBtree> freed_tree;
  std::shared_ptr<FreedPageList> post_commit_frees;
  std::shared_ptr<FreedPageList> legacy_freed_pages;

  std::vector<std::pair<SavepointId, TransactionId>> deleted_persistent_savepoints;
  std::set<SavepointId> created_persistent_savepoints;

  TransactionId transaction_id = 0;
  std::shared_ptr<TransactionTracker> tracker;
  std::shared_ptr<PageManager> mem;
  std::shared_ptr<TransactionGuard> guard;
  bool completed = false;
  bool two_phase_commit = false;
  bool quick_repair = false;

  void close_table(const std::string& name, std::optional<BtreeHeader> root, uint64_t length);

  // Commit and its parts (commit.cc).
  morvane::common::Status<StorageError> commit();
  morvane::common::Status<StorageError> durable_commit(std::optional<BtreeHeader> user_root);
  // Finalises the system and freed trees, commits the three roots, then gives the pages back.
  morvane::common::Status<StorageError> write_roots(std::optional<BtreeHeader> user_root, PagesToFree& to_free);
  morvane::common::Status<StorageError> store_freed_pages(uint64_t& freed_tree_pagination,
                                                          uint64_t& system_pagination, bool defer);
  // Aborting: staged roots dropped, created savepoints deleted, uncommitted pages given back.
  morvane::common::Status<StorageError> rollback(bool give_back_pages);
  // After commit or abort: lets go of the trees and of this state's hold on the guard, so the
  // writer slot frees once the caller's table handles are gone too.
  void release();
};

// A system table open for writing; its release stages its root in the system catalogue.
class SystemTable {
 public:
  SystemTable(std::string name, std::unique_ptr<MutableBtree> tree, MutableTableTree& catalogue)
      : name_(std::move(name)), tree_(std::move(tree)), catalogue_(catalogue) {}
  SystemTable(const SystemTable&) = delete;
  SystemTable& operator=(const SystemTable&) = delete;
  ~SystemTable() {
    auto root = tree_->root();
    catalogue_.stage_update_table_root(name_, root, root ? root->length : 0);
  }
  MutableBtree& tree() { return *tree_; }

 private:
  std::string name_;
  std::unique_ptr<MutableBtree> tree_;
  MutableTableTree& catalogue_;
};

// Opens (creating when missing) a system table of key codec K and value codec V. A table error
// other than a storage failure means a damaged system catalogue: Corrupted.
template <class K, class V>
morvane::common::Result<std::unique_ptr<SystemTable>, StorageError> open_system_table(WriteState& s,
                                                                                     const std::string& name) {
  auto found = s.system_tree->get_or_create_table<K, V>(name, tree_store::TableType::Normal);
  if (!found.ok()) {
    const TableError& e = found.error();
    if (e.storage()) return morvane::common::err(*e.storage());
    return morvane::common::err(StorageError::corrupted(
        morvane::common::format("{}: {}", "Internal error. System table is corrupted", e.to_string())));
  }
  auto tree = std::make_unique<MutableBtree>(found->first, s.guard, s.mem, s.system_freed_pages,
                                             tree_store::PageTracker::ignore(), tree_store::kind_for<K, V>());
  return std::make_unique<SystemTable>(name, std::move(tree), *s.system_tree);
}

}  // namespace halv::detail
