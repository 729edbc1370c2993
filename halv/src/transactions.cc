/*
 * Implements read and write transactions and the string tables opened through them. A read
 * transaction opens the catalogue at the data root and shares its guard with its tables. A write
 * transaction keeps its trees, page lists and guard in a WriteState that its writable tables
 * share. Each table changes its own tree and hands the root back through close_table when
 * destroyed, so tables must be gone before commit. Commit, abort and the destructor of an
 * unfinished transaction all finish in release, which lets go of the trees and then the guard.
 */
#include "halv/src/transactions.h"

#include <exception>

#include "halv/src/write_state.h"
#include "morvane-common/fmt.h"

namespace halv {

using morvane::common::err;
using morvane::common::fatal;
using morvane::common::format;
using morvane::common::PoisonLock;
using morvane::common::Result;
using morvane::common::Status;
using morvane::common::Unit;
using tree_store::FreedPageList;
using tree_store::MutableTableTree;
using tree_store::PageTracker;
using tree_store::RangeBounds;
using tree_store::TableType;
using tree_store::page_store::FILE_FORMAT_VERSION3;
using tree_store::page_store::SerializedSavepoint;

namespace {
// These names are the keys under which the tables are looked up in the file; with another name,
// savepoints in existing files would not be found.
const char* const kPersistentSavepoints = "persistent_savepoints";
const char* const kNextSavepointId = "next_savepoint_id";

// A holder that failed midway may have left the open-table map and the table tree out of step, so
// work does not go on from there.
void check_lock(const PoisonLock& lock) {
  if (lock.poisoned()) fatal("write transaction lock poisoned");
}
}  // namespace

// Runs when the last shared owner lets go, so a ReadOnlyTable that outlives its ReadTransaction
// still keeps its snapshot's pages from being freed.
TransactionGuard::~TransactionGuard() {
  if (is_write_) tracker_->end_write_transaction(id_);
  else tracker_->deallocate_read_transaction(id_);
}

// ---- Rows and read-only tables ---------------------------------------------------------------------

namespace {
// Borrows the bytes without copying: the view is valid only while their owner is.
std::string_view text_of(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
// Rows are checked on insert; a row that is not text when read comes from a damaged file.
StorageError not_text(const std::string& table) {
  return StorageError::corrupted(format("a row of table {} that is not UTF-8", table));
}
}  // namespace

std::string_view TableEntry::key() const { return text_of(entry.key()); }
std::string_view TableEntry::value() const { return text_of(entry.value()); }

Result<std::optional<TableEntry>, StorageError> TableRange::next() {
  // A range without an inner iterator acts as an empty one.
  if (!inner_) return std::optional<TableEntry>();
  auto r = inner_->next();
  if (!r.ok()) return err(std::move(r).error());
  auto& e = r.value();  // used in place: one move of the entry fewer per row
  if (!e) return std::optional<TableEntry>();
  if (!is_utf8(e->key()) || !is_utf8(e->value())) return err(not_text(table_));
  return std::optional<TableEntry>(TableEntry{std::move(*e)});
}

Result<std::optional<ValueGuard>, StorageError> ReadOnlyTable::get(std::string_view key) const {
  auto found = KEL_TRY(tree_.get(as_bytes(key)));
  if (found && !is_utf8(found->value())) return err(not_text(name_));
  return found;
}

Result<TableRange, StorageError> ReadOnlyTable::range() const {
  auto it = KEL_TRY(tree_.range(RangeBounds::all()));
  return TableRange(name_, std::move(it));
}

namespace {
// The bounds of the keys that begin with `prefix` in byte order: from the prefix itself to the
// first byte string above all of them (the prefix without its trailing 0xFF bytes, its last byte
// raised by one), exclusive. A prefix of 0xFF bytes only has no such end.
RangeBounds prefix_bounds(std::string_view prefix) {
  RangeBounds bounds;
  bounds.start = std::vector<uint8_t>(prefix.begin(), prefix.end());
  // Prefix "ab" gives the end "ac"; the bytes 61 FF (hex) give 62. FF FF, like an empty prefix,
  // leaves nothing, so the range runs to the end of the table.
  std::vector<uint8_t> end(prefix.begin(), prefix.end());
  while (!end.empty() && end.back() == 0xFF) end.pop_back();
  if (!end.empty()) {
    // Cannot wrap round, since the loop has removed every trailing 0xFF.
    ++end.back();
    bounds.end = std::move(end);
    bounds.end_inclusive = false;
  }
  return bounds;
}
}  // namespace

Result<TableRange, StorageError> ReadOnlyTable::prefix_range(std::string_view prefix) const {
  auto it = KEL_TRY(tree_.range(prefix_bounds(prefix)));
  return TableRange(name_, std::move(it));
}

Result<ReadTransaction, StorageError> ReadTransaction::create(std::shared_ptr<PageManager> mem,
                                                              std::shared_ptr<TransactionGuard> guard) {
  // The root is read once, here; tables opened later are looked up in this catalogue and so belong
  // to the same snapshot.
  auto catalogue = KEL_TRY(tree_store::TableTree::open(mem->get_data_root(), guard, mem));
  return ReadTransaction(std::move(mem), std::move(catalogue), std::move(guard));
}

Result<ReadOnlyTable, TableError> ReadTransaction::open_table(const std::string& name) const {
  auto d = KEL_TRY((catalogue_.get_table<StrCodec, StrCodec>(name, TableType::Normal)));
  // A read cannot create anything, so an absent name is an error here, whereas
  // WriteTransaction::open_table creates the table.
  if (!d) return err(TableError::does_not_exist(name));
  if (d->table_type != TableType::Normal) fatal("a multimap table passed the type check");
  auto tree = KEL_TRY(tree_store::Btree::open(d->table_root, tree_store::ReadHint::Committed, guard_, mem_,
                                              tree_store::kind_for<StrCodec, StrCodec>()));
  return ReadOnlyTable(name, std::move(tree), guard_);
}

// ---- Writable tables --------------------------------------------------------------------------------

WritableTable::~WritableTable() {
  if (!txn_) return;  // moved from
  // Done for unchanged tables too, since the name must leave open_tables before commit. A tree
  // without a root is passed on as no root and length 0.
  auto root = tree_->root();
  txn_->close_table(name_, root, root ? root->length : 0);
}

void WritableTable::check_live() const {
  // Its pages went back to the allocator when the transaction ended: writing now would write
  // into pages that may be handed out again.
  if (txn_->completed) fatal(format("table {} used after its transaction ended", name_));
}

Result<std::optional<ValueGuard>, StorageError> WritableTable::insert(std::string_view key, std::string_view value) {
  check_live();
  KEL_TRY_STATUS(tree_store::check_insert_lengths(key.size(), value.size()));
  // "&str" rows are text: bytes that are not UTF-8 are refused here, before anything changes, so
  // no reader ever meets them.
  if (!is_utf8(as_bytes(key)) || !is_utf8(as_bytes(value)))
    return err(StorageError::corrupted(format("a row of table {} that is not UTF-8", name_)));
  return tree_->insert(as_bytes(key), as_bytes(value));
}

Result<std::optional<ValueGuard>, StorageError> WritableTable::remove(std::string_view key) {
  check_live();
  return tree_->remove(as_bytes(key));
}

uint64_t WritableTable::len() const {
  auto root = tree_->root();
  return root ? root->length : 0;
}

void detail::WriteState::close_table(const std::string& name, std::optional<BtreeHeader> root, uint64_t length) {
  PoisonLock lock(tables_mu);
  check_lock(lock);
  // The name is removed even after the transaction has ended, but the completed test must come
  // before table_tree is used, because release has reset that pointer.
  if (open_tables.erase(name) != 1) fatal(format("closing table {} that is not open", name));
  // A handle released after its transaction ended has nowhere to stage its root.
  if (completed) return;
  // The root is only staged in the table tree; rollback can still discard it.
  table_tree->stage_update_table_root(name, root, length);
}

// ---- Write transactions -------------------------------------------------------------------------------

WriteTransaction WriteTransaction::create(std::shared_ptr<TransactionGuard> guard,
                                          std::shared_ptr<TransactionTracker> tracker,
                                          std::shared_ptr<PageManager> mem) {
  auto s = std::make_shared<detail::WriteState>();
  s->transaction_id = guard->id();
  s->guard = guard;
  s->tracker = std::move(tracker);
  s->mem = mem;
  // Pages allocated for user tables are recorded only for savepoints, which only a version-3
  // file can hold; savepoints are registered once at open and never change while it is open, so
  // deciding here is deciding at every table open.
  bool track = mem->file_format_version() == FILE_FORMAT_VERSION3 && s->tracker->any_savepoint_exists();
  s->allocated_pages = track ? PageTracker::track() : PageTracker::ignore();
  // Freed pages are collected by origin: user tables and their catalogue share this list, while
  // the system tree and the freed tree each report to their own.
  s->freed_pages = std::make_shared<FreedPageList>();
  {
    // Nobody else knows this state yet; the lock keeps to the rule that table_tree is touched
    // under tables_mu.
    PoisonLock lock(s->tables_mu);
    s->table_tree = std::make_unique<MutableTableTree>(mem->get_data_root(), guard, mem, s->freed_pages,
                                                       s->allocated_pages);
  }
  s->system_freed_pages = std::make_shared<FreedPageList>();
  s->system_tree = std::make_unique<MutableTableTree>(mem->get_system_root(), guard, mem, s->system_freed_pages,
                                                      PageTracker::ignore());
  s->post_commit_frees = std::make_shared<FreedPageList>();
  s->freed_tree = std::make_unique<MutableBtree>(mem->get_freed_root(), guard, mem, s->post_commit_frees,
                                                 PageTracker::ignore(), tree_store::page_list_kind());
  s->legacy_freed_pages = std::make_shared<FreedPageList>();
  return WriteTransaction(std::move(s));
}

TransactionId WriteTransaction::id() const { return s_->transaction_id; }

void WriteTransaction::set_quick_repair() { s_->quick_repair = true; }

Result<WritableTable, TableError> WriteTransaction::open_table(const std::string& name, CodeLocation where) {
  KEL_ASSERT(!s_->completed);
  PoisonLock lock(s_->tables_mu);
  check_lock(lock);
  // Two handles on one table would each grow their own root, and the one closed last would
  // overwrite the other's changes. The error carries the place of the first open.
  if (auto it = s_->open_tables.find(name); it != s_->open_tables.end())
    return err(TableError::already_open(name, it->second));
  auto [root, length] = KEL_TRY((s_->table_tree->get_or_create_table<StrCodec, StrCodec>(name, TableType::Normal)));
  (void)length;
  // Registered only after the lookup succeeded: a failed open returns no handle, so nothing would
  // ever take the name out again.
  s_->open_tables.emplace(name, where);
  auto tree = std::make_unique<MutableBtree>(root, s_->guard, s_->mem, s_->freed_pages, s_->allocated_pages,
                                             tree_store::kind_for<StrCodec, StrCodec>());
  return WritableTable(name, std::move(tree), s_);
}

// With give_back_pages false, only the staged table roots are dropped. With true, the savepoint
// rows this transaction added are removed as well, and its uncommitted pages go back to the page
// manager.
Status<StorageError> detail::WriteState::rollback(bool give_back_pages) {
  {
    PoisonLock lock(tables_mu);
    check_lock(lock);
    table_tree->clear_root_updates_and_close();
  }
  if (!give_back_pages) return Unit{};
  // Loops over a copy, so a change to the member set while the system table is in use cannot
  // invalidate the iterator.
  for (SavepointId id : std::set<SavepointId>(created_persistent_savepoints)) {
    auto table = KEL_TRY((detail::open_system_table<SavepointIdCodec, SerializedSavepointCodec>(*this, kPersistentSavepoints)));
    auto key = savepoint_id_to_bytes(id);
    KEL_TRY(table->tree().remove(key));
  }
  // Comes last so that pages written by the removals above are given back too.
  mem->rollback_uncommitted_writes();
  return Unit{};
}

// The guard goes after the trees: once its last copy is gone, its destructor ends the write
// transaction and a waiting writer may start. The lock is taken without check_lock, so this also
// works when it is poisoned.
void detail::WriteState::release() {
  {
    PoisonLock lock(tables_mu);
    table_tree.reset();
  }
  system_tree.reset();
  freed_tree.reset();
  guard.reset();
}

Status<StorageError> WriteTransaction::abort() {
  // Set before the rollback, so the destructor will not roll back again and a table closed later
  // stages nothing.
  s_->completed = true;
  auto st = s_->rollback(true);
  // Runs even if the rollback failed; the error is returned only after the writer slot has been
  // let go.
  s_->release();
  return st;
}

WriteTransaction::~WriteTransaction() {
  // A moved-from transaction has no state, and a completed one has nothing left to undo.
  if (!s_ || s_->completed) return;
  s_->completed = true;
  // During unwinding no rollback is tried: the failure may have poisoned tables_mu, and check_lock
  // would then end in fatal. If the database needs recovery, pages are left for the repair and
  // only staged roots are dropped.
  bool unwinding = std::uncaught_exceptions() > 0;
  if (s_->mem->needs_recovery()) {
    (void)s_->rollback(false);
  } else if (!unwinding) {
    (void)s_->rollback(true);
  }
  s_->release();
}

Status<CommitError> WriteTransaction::commit() {
  KEL_ASSERT(!s_->completed);
  {
    PoisonLock lock(s_->tables_mu);
    check_lock(lock);
    // A table still open has not staged its root, so committing now would leave its changes out.
    KEL_ASSERT(s_->open_tables.empty());
  }
  auto st = s_->commit();
  // Nothing of a failed commit was applied but its own new pages: give them back. (A commit that
  // failed past that point latched the database for repair instead.)
  if (!st.ok() && !s_->mem->needs_recovery()) s_->mem->rollback_uncommitted_writes();
  // Must follow the return of pages above, because letting go of the guard can admit the next
  // writer, whose own uncommitted pages must not be caught up in it.
  s_->release();
  if (!st.ok()) return err(CommitError(std::move(st).error()));
  return Unit{};
}

// ---- Savepoints found in the file -----------------------------------------------------------------------

Result<std::optional<SavepointId>, StorageError> WriteTransaction::load_next_savepoint_id() {
  auto table = KEL_TRY((detail::open_system_table<UnitCodec, SavepointIdCodec>(*s_, kNextSavepointId)));
  // The table has a single row, stored under the empty key. Its absence is reported as no value,
  // which the caller can tell apart from a stored id of 0.
  auto v = KEL_TRY(table->tree().get(Bytes()));
  if (!v) return std::optional<SavepointId>();
  if (v->value().size() != 8)
    return err(StorageError::corrupted(format("{} holds an id of {} bytes", kNextSavepointId, v->value().size())));
  return std::optional<SavepointId>(savepoint_id_from_bytes(v->value()));
}

Result<std::vector<SavepointId>, StorageError> WriteTransaction::list_persistent_savepoints() {
  auto table = KEL_TRY((detail::open_system_table<SavepointIdCodec, SerializedSavepointCodec>(*s_, kPersistentSavepoints)));
  auto it = KEL_TRY(table->tree().range(RangeBounds::all()));
  std::vector<SavepointId> ids;
  while (true) {
    auto e = KEL_TRY(it.next());
    if (!e) break;
    // The width is checked before decoding, so a damaged key of, say, 7 bytes becomes an error and
    // is not read past its end.
    if (e->key().size() != 8)
      return err(StorageError::corrupted(format("{} holds an id of {} bytes", kPersistentSavepoints, e->key().size())));
    ids.push_back(savepoint_id_from_bytes(e->key()));
  }
  return ids;
}

Result<std::optional<SerializedSavepoint>, StorageError> WriteTransaction::get_persistent_savepoint(SavepointId id) {
  auto table = KEL_TRY((detail::open_system_table<SavepointIdCodec, SerializedSavepointCodec>(*s_, kPersistentSavepoints)));
  auto key = savepoint_id_to_bytes(id);
  auto v = KEL_TRY(table->tree().get(key));
  if (!v) return std::optional<SerializedSavepoint>();
  auto record = SerializedSavepoint::from_bytes(v->value());
  // The error is wrapped again to say which savepoint's record could not be decoded.
  if (!record.ok())
    return err(StorageError::corrupted(format("{} (savepoint {})", record.error().detail(), id)));
  return std::optional<SerializedSavepoint>(std::move(record).value());
}

Result<bool, StorageError> WriteTransaction::delete_persistent_savepoint(SavepointId id) {
  auto table = KEL_TRY((detail::open_system_table<SavepointIdCodec, SerializedSavepointCodec>(*s_, kPersistentSavepoints)));
  auto key = savepoint_id_to_bytes(id);
  auto removed = KEL_TRY(table->tree().remove(key));
  if (!removed) return false;
  auto record = KEL_TRY(SerializedSavepoint::from_bytes(removed->value()));
  // The tracker is not told here. The pair is only noted in the state, so after an abort the
  // savepoint and its hold on the transaction still stand.
  s_->deleted_persistent_savepoints.emplace_back(id, record.transaction_id);
  return true;
}

Status<StorageError> WriteTransaction::check_page_tables_empty() {
  if (s_->mem->file_format_version() == FILE_FORMAT_VERSION3) {
    auto root = s_->freed_tree->root();
    // A root with length 0 passes: what counts is the entries, not whether the tree exists.
    if (root && root->length != 0)
      return err(StorageError::corrupted("the legacy freed tree of a version-3 file holds entries at open"));
    return Unit{};
  }
  for (const char* name : {"data_pages_allocated", "data_pages_unreachable", "system_pages_unreachable"}) {
    auto table = KEL_TRY((detail::open_system_table<TransactionIdWithPaginationCodec, PageListCodec>(*s_, name)));
    auto it = KEL_TRY(table->tree().range(RangeBounds::all()));
    // Asking for the first row is enough to tell whether a table is empty, so the rest is not
    // walked.
    if (KEL_TRY(it.next())) return err(StorageError::corrupted(format("page-list table {} holds entries at open", name)));
  }
  return Unit{};
}

}  // namespace halv
