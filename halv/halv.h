// kel:facade
// The embedded database, as code outside it uses it. Everything a user needs is named here in
// namespace halv:
//   Database                 create(path) / create(path, options) / open_backend(backend, options),
//                            begin_read, begin_write; dropping it closes the file
//   DatabaseOptions          page size, region size, cache budgets, file format of a new file
//   RepairStatus, RepairCallback   progress of the repair after an unclean close
//   ReadTransaction, WriteTransaction (open_table, commit, abort)
//   ReadOnlyTable, WritableTable, TableRange, TableEntry, ValueGuard   "&str" tables and rows
//   DatabaseError, TransactionError, CommitError, TableError, StorageError   the closed error sets
//   StorageBackend, MemoryFile, InMemoryBackend, FaultInjectingBackend   the file seam and the
//                            stand-ins tests open a database over
// The page manager, the B-tree and the transaction tracker stay inside.
#pragma once

#include "halv/src/database.h"

namespace halv {

using DatabaseOptions = tree_store::page_store::PageManagerOptions;
using RepairStatus = tree_store::page_store::RepairStatus;
using StorageBackend = tree_store::page_store::StorageBackend;
using MemoryFile = tree_store::page_store::MemoryFile;
using InMemoryBackend = tree_store::page_store::InMemoryBackend;
using FaultInjectingBackend = tree_store::page_store::FaultInjectingBackend;

}  // namespace halv
