/*
 * Finds a commit slot whose trees verify, rebuilds the allocator state from the pages reachable
 * there, and opens the file for writing. recover_and_begin_writable prefers a saved allocator
 * state that is still valid; otherwise it calls repair and commits the roots that repair returns.
 * KEL_TRY and KEL_TRY_STATUS hand an error straight to the caller, so later steps rely on the
 * earlier ones having succeeded.
 */
#include "halv/src/tree_store/page_store/repair.h"

namespace halv::tree_store::page_store {

using morvane::common::err;

namespace {

bool aborted_at(const RepairCallback& callback, double progress) {
  RepairStatus status{progress, false};
  if (callback) callback(status);
  return status.aborted;
}

}  // namespace

Result<RepairedRoots, DatabaseError> repair(PageManager& pm, RepairSource& source,
                                            const RepairCallback& callback) {
  bool sound = KEL_TRY(source.verify_primary(pm));
  if (!sound) {
    // After a two-phase commit a broken primary is reported at once, without trying the secondary
    // slot.
    if (pm.used_two_phase_commit())
      return err(DatabaseError(StorageError::corrupted("Primary is corrupted despite 2-phase commit")));
    if (aborted_at(callback, 0.3)) return err(DatabaseError::repair_aborted());
    pm.use_secondary_slot();
    // Drops what the first verification left in the cache before the other slot is verified.
    pm.storage().invalidate_cache_all();
    sound = KEL_TRY(source.verify_primary(pm));
    if (!sound)
      return err(DatabaseError(StorageError::corrupted("Failed to repair database. All roots are corrupted")));
  }
  if (aborted_at(callback, 0.6)) return err(DatabaseError::repair_aborted());
  // The page marking has to happen between begin_repair and end_repair.
  pm.begin_repair();
  PageVisitor mark = [&pm](const PageNumber& p) { pm.mark_page_allocated(p); };
  if (pm.get_data_root()) KEL_TRY_STATUS(source.visit_data_pages(pm, mark));
  if (pm.get_freed_root()) KEL_TRY_STATUS(source.visit_freed_pages(pm, mark));
  if (aborted_at(callback, 0.9)) return err(DatabaseError::repair_aborted());
  KEL_TRY_STATUS(source.visit_system_pages(pm, mark));
  KEL_TRY_STATUS(pm.end_repair());
  pm.storage().invalidate_cache_all();
  return RepairedRoots{pm.get_data_root(), pm.get_system_root(), pm.get_freed_root()};
}

Status<DatabaseError> recover_and_begin_writable(PageManager& pm, RepairSource& source,
                                                 const RepairCallback& callback) {
  if (pm.needs_repair() || pm.file_format_version() == FILE_FORMAT_VERSION3) {
    std::unique_ptr<AllocatorStateTable> table;
    if (pm.used_two_phase_commit()) {
      table = KEL_TRY(source.open_allocator_state(pm));
      // A stale table is dropped here, and the null pointer then leads to the full repair.
      if (table && !KEL_TRY(pm.is_valid_allocator_state(*table))) table.reset();
    }
    if (table) {
      KEL_TRY_STATUS(pm.load_allocator_state(*table));
    } else {
      if (aborted_at(callback, 0.0)) return err(DatabaseError::repair_aborted());
      RepairedRoots roots = KEL_TRY(repair(pm, source, callback));
      // The repaired state gets a new id: a last committed id of 41 gives 42.
      TransactionId next = KEL_TRY(pm.get_last_committed_transaction_id()) + 1;
      KEL_TRY_STATUS(pm.commit(roots.data_root, roots.system_root, roots.freed_root, next, false, true));
    }
  }
  // An abort or error above has already returned, so the file is not marked as open for writing in
  // that case.
  KEL_TRY_STATUS(pm.begin_writable());
  return Unit{};
}

}  // namespace halv::tree_store::page_store
