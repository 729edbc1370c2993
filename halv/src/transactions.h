// Read and write transactions and the table handles they give out.
//
// A read transaction sees exactly the commit that was the latest when it began: the tracker keeps
// a hold on that commit's id, and commits never free a page the oldest hold can reach. One write
// transaction exists at a time (the tracker's writer slot); it opens tables by name, creating them
// when absent, and commits durably (commit.cc) or is aborted, explicitly or by being dropped.
//
// A transaction and its table handles are used by one thread at a time. Table handles share the
// transaction's state, so a handle never dangles; a write transaction must be committed only after
// its table handles were released (a table still open then is a programming error).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halv/src/transaction_tracker.h"
#include "halv/src/tree_store/table_tree.h"
#include "halv/src/types.h"
#include "morvane-common/sync.h"

namespace halv {

using MutableBtree = tree_store::MutableBtree;
using ValueGuard = tree_store::ValueGuard;
using CodeLocation = tree_store::page_store::CodeLocation;
using CommitError = tree_store::page_store::CommitError;
using PageManager = tree_store::page_store::PageManager;
using TableError = tree_store::page_store::TableError;
using TransactionError = tree_store::page_store::TransactionError;

// Keeps a transaction registered in the tracker; the last holder's release ends it there.
class TransactionGuard {
 public:
  TransactionGuard(std::shared_ptr<TransactionTracker> tracker, TransactionId id, bool is_write)
      : tracker_(std::move(tracker)), id_(id), is_write_(is_write) {}
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  ~TransactionGuard();
  TransactionId id() const { return id_; }

 private:
  std::shared_ptr<TransactionTracker> tracker_;
  TransactionId id_;
  bool is_write_;
};

// One row of a "&str" to "&str" table, read in place; it keeps its page's bytes alive.
struct TableEntry {
  tree_store::RangeEntry entry;
  std::string_view key() const;
  std::string_view value() const;
};

// Rows of a table in key order: all of them, or those whose key begins with a prefix.
class TableRange {
 public:
  TableRange(std::string table, std::optional<tree_store::BtreeRangeIter> inner)
      : table_(std::move(table)), inner_(std::move(inner)) {}
  // The next row, the end, or a storage error (also for a row that is not UTF-8).
  morvane::common::Result<std::optional<TableEntry>, StorageError> next();

 private:
  std::string table_;
  std::optional<tree_store::BtreeRangeIter> inner_;
};

// A table of a read transaction, as of its snapshot.
class ReadOnlyTable {
 public:
  ReadOnlyTable(std::string name, tree_store::Btree tree, std::shared_ptr<TransactionGuard> guard)
      : name_(std::move(name)), tree_(std::move(tree)), guard_(std::move(guard)) {}
  morvane::common::Result<std::optional<ValueGuard>, StorageError> get(std::string_view key) const;
  morvane::common::Result<TableRange, StorageError> range() const;
  // The rows whose key begins with the bytes of `prefix`, in key order: one descent to the first
  // of them, and the walk stops at the first key past them, so the cost follows the rows found,
  // not the table. An empty prefix gives every row.
  morvane::common::Result<TableRange, StorageError> prefix_range(std::string_view prefix) const;
  uint64_t len() const { return tree_.root() ? tree_.root()->length : 0; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  tree_store::Btree tree_;
  std::shared_ptr<TransactionGuard> guard_;
};

namespace detail {
struct WriteState;
}

// A table open in the write transaction; its release stages its new root in the catalogue.
class WritableTable {
 public:
  WritableTable(std::string name, std::unique_ptr<MutableBtree> tree, std::shared_ptr<detail::WriteState> txn)
      : name_(std::move(name)), tree_(std::move(tree)), txn_(std::move(txn)) {}
  WritableTable(WritableTable&&) noexcept = default;
  WritableTable& operator=(WritableTable&&) = delete;
  ~WritableTable();

  // The previous value; ValueTooLarge for a value or key over 3 GiB or a pair over 3.75 GiB;
  // Corrupted for a key or value that is not UTF-8 (nothing is changed then).
  morvane::common::Result<std::optional<ValueGuard>, StorageError> insert(std::string_view key, std::string_view value);
  morvane::common::Result<std::optional<ValueGuard>, StorageError> remove(std::string_view key);
  uint64_t len() const;
  const std::string& name() const { return name_; }

 private:
  void check_live() const;  // fatal once the transaction was committed, aborted or dropped
  std::string name_;
  std::unique_ptr<MutableBtree> tree_;
  std::shared_ptr<detail::WriteState> txn_;
};

class ReadTransaction {
 public:
  static morvane::common::Result<ReadTransaction, StorageError> create(std::shared_ptr<PageManager> mem,
                                                                       std::shared_ptr<TransactionGuard> guard);
  morvane::common::Result<ReadOnlyTable, TableError> open_table(const std::string& name) const;
  TransactionId id() const { return guard_->id(); }

 private:
  ReadTransaction(std::shared_ptr<PageManager> mem, tree_store::TableTree catalogue,
                  std::shared_ptr<TransactionGuard> guard)
      : mem_(std::move(mem)), catalogue_(std::move(catalogue)), guard_(std::move(guard)) {}
  std::shared_ptr<PageManager> mem_;
  tree_store::TableTree catalogue_;
  std::shared_ptr<TransactionGuard> guard_;
};

class WriteTransaction {
 public:
  static WriteTransaction create(std::shared_ptr<TransactionGuard> guard, std::shared_ptr<TransactionTracker> tracker,
                                 std::shared_ptr<PageManager> mem);
  WriteTransaction(WriteTransaction&&) noexcept = default;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  // Neither committed nor aborted: rolls back (unless the file needs recovery or unwinding).
  ~WriteTransaction();

  morvane::common::Result<WritableTable, TableError> open_table(const std::string& name,
                                                                CodeLocation where = CodeLocation::here());
  // Durable: when it returns, the new state is in the file. The transaction is spent either way.
  morvane::common::Status<CommitError> commit();
  morvane::common::Status<StorageError> abort();

  TransactionId id() const;
  // Set only by the database's close: the commit then saves the allocator state.
  void set_quick_repair();

  // Savepoints found in the file (loaded at open; this system creates none).
  morvane::common::Result<std::optional<SavepointId>, StorageError> load_next_savepoint_id();
  morvane::common::Result<std::vector<SavepointId>, StorageError> list_persistent_savepoints();
  morvane::common::Result<std::optional<tree_store::page_store::SerializedSavepoint>, StorageError>
  get_persistent_savepoint(SavepointId id);
  morvane::common::Result<bool, StorageError> delete_persistent_savepoint(SavepointId id);
  // At open: the page-list tables (version 2) or the legacy freed tree (version 3) must be empty.
  morvane::common::Status<StorageError> check_page_tables_empty();

 private:
  friend struct WriteTransactionTestAccess;  // tests reach the system namespace through it
  explicit WriteTransaction(std::shared_ptr<detail::WriteState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::WriteState> s_;
};

}  // namespace halv
