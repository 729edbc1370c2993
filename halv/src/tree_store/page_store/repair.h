// Bringing a database back after an unclean close: load the saved allocator state when it belongs
// to the latest commit, else rebuild it by walking every reachable page (the repair), then mark
// the file as open for writing.
//
// The walk itself belongs to the tree and table layers; they give it through RepairSource.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "halv/src/tree_store/page_store/page_manager.h"

namespace halv::tree_store::page_store {

struct RepairStatus {
  double progress = 0.0;
  bool aborted = false;  // set by the callback to stop the repair
};
using RepairCallback = std::function<void(RepairStatus&)>;

using PageVisitor = std::function<void(const PageNumber&)>;

class RepairSource {
 public:
  virtual ~RepairSource() = default;
  // The "allocator_state" table of the latest commit when the latest commit used two-phase commit
  // and the table exists; none otherwise. (The caller checks that it is current.)
  virtual Result<std::unique_ptr<AllocatorStateTable>, StorageError> open_allocator_state(PageManager& pm) = 0;
  // Whether every tree reachable from the page manager's current primary roots verifies.
  virtual Result<bool, StorageError> verify_primary(PageManager& pm) = 0;
  // Every page of the user-table catalogue and its tables.
  virtual Status<StorageError> visit_data_pages(PageManager& pm, const PageVisitor& mark) = 0;
  // Every page of the freed tree and every page its entries list.
  virtual Status<StorageError> visit_freed_pages(PageManager& pm, const PageVisitor& mark) = 0;
  // Every page of the system-table catalogue, its tables, and the pages the page-list tables list.
  virtual Status<StorageError> visit_system_pages(PageManager& pm, const PageVisitor& mark) = 0;
};

struct RepairedRoots {
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;
  std::optional<BtreeHeader> freed_root;
};

// The repair: verify the primary (else the secondary) slot's trees, rebuild the allocators from
// the reachable pages, write them and clear recovery_required. Progress 0.3 (only when the slot is
// switched), 0.6, 0.9.
Result<RepairedRoots, DatabaseError> repair(PageManager& pm, RepairSource& source, const RepairCallback& callback);

// The first steps of opening a database once the page manager exists: when the file needs
// recovery (or is of version 3), load a current allocator state or run the repair and commit its
// result durably; then set recovery_required on disk (begin_writable).
Status<DatabaseError> recover_and_begin_writable(PageManager& pm, RepairSource& source,
                                                 const RepairCallback& callback);

}  // namespace halv::tree_store::page_store
