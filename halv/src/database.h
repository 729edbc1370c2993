// Database: the handle over one database file ("state.halv").
//
// Opening locks the file, repairs it when it was not closed cleanly (walking every table to
// rebuild the page allocators), creates the transaction tracker and loads the savepoints the file
// holds. Dropping the handle closes the database: it first commits the allocator state (unless
// the latest commit already did), so an open after a later crash need not walk the tables.
#pragma once

#include <memory>
#include <string>

#include "halv/src/transactions.h"
#include "halv/src/tree_store/page_store/backend.h"
#include "halv/src/tree_store/page_store/repair.h"

namespace halv {

using DatabaseError = tree_store::page_store::DatabaseError;
using PageManagerOptions = tree_store::page_store::PageManagerOptions;
using RepairCallback = tree_store::page_store::RepairCallback;

class Database {
 public:
  // Opens the file, creating it when absent, with the default settings.
  static morvane::common::Result<Database, DatabaseError> create(const std::string& path);
  static morvane::common::Result<Database, DatabaseError> create(const std::string& path,
                                                                 const PageManagerOptions& options,
                                                                 const RepairCallback& repair_callback = {});
  // Over any storage backend (in-memory and fault-injecting ones in tests).
  static morvane::common::Result<Database, DatabaseError> open_backend(
      std::unique_ptr<tree_store::page_store::StorageBackend> backend, const PageManagerOptions& options,
      const RepairCallback& repair_callback = {});

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) = delete;
  ~Database();

  // Waits while another write transaction is live. PreviousIo after an earlier failed file write.
  morvane::common::Result<WriteTransaction, TransactionError> begin_write();
  // Never waits: a snapshot of the latest commit.
  morvane::common::Result<ReadTransaction, TransactionError> begin_read();
  // Whether only closing and opening the file again makes it writable: a file write failed (every
  // later write, and every read of a page not cached, fails with PreviousIo), or a commit failed
  // after changing the page allocation. The open repairs the file back to its last commit.
  bool needs_reopen() const;

 private:
  friend struct DatabaseTestAccess;  // tests look at the page manager and the tracker
  Database(std::shared_ptr<PageManager> mem, std::shared_ptr<TransactionTracker> tracker)
      : mem_(std::move(mem)), tracker_(std::move(tracker)) {}
  static morvane::common::Result<Database, DatabaseError> open(std::shared_ptr<PageManager> mem,
                                                               const RepairCallback& repair_callback);
  // Whether the latest commit saved the allocator state in "allocator_state".
  morvane::common::Result<bool, StorageError> has_current_allocator_state() const;
  std::shared_ptr<PageManager> mem_;
  std::shared_ptr<TransactionTracker> tracker_;
};

// The repair's walk over a file's trees: every table of both catalogues, the legacy freed tree,
// and the pages the page-list tables and the freed tree list.
std::unique_ptr<tree_store::page_store::RepairSource> make_repair_source(std::shared_ptr<PageManager> mem);

}  // namespace halv
