/*
 * Opens a database over a path or a storage backend, begins its transactions, and saves the
 * allocator state when it is dropped. Both ways of opening meet in one open(), which runs
 * recovery, builds the transaction tracker from the last committed id, and then loads the
 * savepoints through a write transaction that it aborts. Recovery reads the file through a
 * RepairSource, which walks the data, system and freed trees to verify checksums and to report the
 * pages in use. The page manager and the tracker are shared with the transactions, so the ids
 * registered in the tracker decide which pages a commit may give back.
 */
#include "halv/src/database.h"

#include <exception>

#include "morvane-common/fmt.h"

namespace halv {

using morvane::common::err;
using morvane::common::fatal;
using morvane::common::format;
using morvane::common::Result;
using morvane::common::Status;
using morvane::common::Unit;
using tree_store::Btree;
using tree_store::ReadHint;
using tree_store::StoredTableDefinition;
using tree_store::TableTree;
using tree_store::TableType;
using tree_store::TreePath;
using tree_store::UntypedTreeView;
using tree_store::page_store::AllocatorStateTable;
using tree_store::page_store::PageVisitor;
using tree_store::page_store::RepairSource;

namespace {

// The page manager's read-only view of a committed "allocator_state" table.
class CommittedAllocatorStateTable final : public AllocatorStateTable {
 public:
  explicit CommittedAllocatorStateTable(Btree tree) : tree_(std::move(tree)) {}
  // The value is copied out of the tree's entry, so the result does not depend on the entry's
  // lifetime. A missing key gives an empty optional, which is distinct from a stored value of zero
  // length.
  Result<std::optional<std::vector<uint8_t>>, StorageError> get(const AllocatorStateKey& key) override {
    auto k = key.to_bytes();
    auto v = KEL_TRY(tree_.get(k));
    if (!v) return std::optional<std::vector<uint8_t>>();
    return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(v->value().begin(), v->value().end()));
  }
  Status<StorageError> insert(const AllocatorStateKey&, std::span<const uint8_t>) override {
    fatal("the committed allocator state is read-only");
  }
  Status<StorageError> insert_inplace(const AllocatorStateKey&, std::span<const uint8_t>) override {
    fatal("the committed allocator state is read-only");
  }
  // Collects the values between the keys of region 0 and region 0xFFFFFFFF in the order the range
  // yields them. The keys are dropped, so a caller cannot tell from the result which key a state
  // was stored under.
  Result<std::vector<std::vector<uint8_t>>, StorageError> region_states() override {
    auto lo = AllocatorStateKey::region_key(0).to_bytes();
    auto hi = AllocatorStateKey::region_key(0xFFFFFFFF).to_bytes();
    auto it = KEL_TRY(tree_.range(tree_store::RangeBounds::between(lo, hi, true)));
    std::vector<std::vector<uint8_t>> out;
    while (true) {
      auto e = KEL_TRY(it.next());
      if (!e) break;
      out.emplace_back(e->value().begin(), e->value().end());
    }
    return out;
  }

 private:
  Btree tree_;
};

// Key width in bytes of the freed tree, passed wherever that tree is walked without its types. The
// commit holds to the same width and reports a freed-tree key of another length as corruption.
std::optional<uint32_t> kPageListKeyWidth = 16;

class TreesRepairSource final : public RepairSource {
 public:
  explicit TreesRepairSource(std::shared_ptr<PageManager> mem) : mem_(std::move(mem)) {}

  // There are three outcomes: an error, a null pointer when the committed system tree has no such
  // table, and the opened table. Storage errors pass through unchanged, while other table errors
  // are reported as a corrupted system table.
  Result<std::unique_ptr<AllocatorStateTable>, StorageError> open_allocator_state(PageManager&) override {
    auto catalogue = KEL_TRY(TableTree::open(mem_->get_system_root(), nullptr, mem_));
    auto d = catalogue.get_table<AllocatorStateKeyCodec, BytesCodec>("allocator_state", TableType::Normal);
    if (!d.ok()) {
      if (d.error().storage()) return err(*d.error().storage());
      return err(StorageError::corrupted(format("{}: {}", "Internal error. System table is corrupted", d.error().to_string())));
    }
    if (!*d) return std::unique_ptr<AllocatorStateTable>();
    auto tree = KEL_TRY(Btree::open((*d)->table_root, ReadHint::Any, nullptr, mem_, tree_store::allocator_state_kind()));
    return std::unique_ptr<AllocatorStateTable>(std::make_unique<CommittedAllocatorStateTable>(std::move(tree)));
  }

  // Each catalogue's own checksums are verified before it is opened and listed, so table roots are
  // taken from verified pages. The freed tree is not in a catalogue and is checked by itself at
  // the end. A mismatch returns false; an error means the check could not be completed.
  Result<bool, StorageError> verify_primary(PageManager&) override {
    for (auto root : {mem_->get_data_root(), mem_->get_system_root()}) {
      if (!KEL_TRY(UntypedTreeView(root, std::nullopt, std::nullopt, mem_).verify_checksum())) return false;
      if (!root) continue;
      auto catalogue = KEL_TRY(TableTree::open(root, nullptr, mem_));
      for (const auto& [name, d] : KEL_TRY(catalogue.list()))
        if (!KEL_TRY(tree_store::verify_table_checksums(d, mem_))) return false;
    }
    return UntypedTreeView(mem_->get_freed_root(), kPageListKeyWidth, std::nullopt, mem_).verify_checksum();
  }

  Status<StorageError> visit_data_pages(PageManager&, const PageVisitor& mark) override {
    return visit_catalogue(mem_->get_data_root(), mark, false);
  }

  // Marks the pages of the freed tree and also the pages its entries list. A listed page stays
  // allocated until a later commit gives it back, so leaving it out would make it look free while
  // its entry still names it.
  Status<StorageError> visit_freed_pages(PageManager&, const PageVisitor& mark) override {
    auto root = mem_->get_freed_root();
    KEL_TRY_STATUS(UntypedTreeView(root, kPageListKeyWidth, std::nullopt, mem_).visit_pages(marker(mark)));
    return mark_listed(root, "the freed tree", mark);
  }

  Status<StorageError> visit_system_pages(PageManager&, const PageVisitor& mark) override {
    return visit_catalogue(mem_->get_system_root(), mark, true);
  }

 private:
  // The returned visitor keeps a reference to mark, so it must not outlive the call it is made
  // for. It marks just the last page of each path.
  static tree_store::PageVisitor marker(const PageVisitor& mark) {
    return [&mark](const TreePath& path) -> Status<StorageError> {
      mark(path.back());
      return Unit{};
    };
  }

  // Every page the entries of a page-list tree name; a damaged list names its tree and page.
  Status<StorageError> mark_listed(std::optional<BtreeHeader> root, std::string_view tree_name,
                                   const PageVisitor& mark) {
    auto tree = KEL_TRY(Btree::open(root, ReadHint::Any, nullptr, mem_, tree_store::page_list_kind()));
    auto it = KEL_TRY(tree.range(tree_store::RangeBounds::all()));
    while (true) {
      auto e = KEL_TRY(it.next());
      if (!e) break;
      auto pages = page_list_from_bytes(e->value());
      if (!pages.ok())
        return err(StorageError::corrupted(
            format("{} (in {}, page {})", pages.error().detail(), tree_name, e->page.page_number().to_string())));
      for (const PageNumber& p : *pages) KEL_TRY_STATUS(mark_checked(p, mark));
    }
    return Unit{};
  }

  // A listed page must lie inside the file, or marking it would break the allocator's invariants.
  Status<StorageError> mark_checked(const PageNumber& p, const PageVisitor& mark) {
    KEL_TRY(mem_->get_page(p));
    mark(p);
    return Unit{};
  }

  // Visits the catalogue's pages, then each table's pages and, for the system catalogue, the pages
  // that the page-list tables name. A page in data_pages_allocated can also belong to a user
  // table, so mark must accept the same page more than once.
  Status<StorageError> visit_catalogue(std::optional<BtreeHeader> root, const PageVisitor& mark, bool system) {
    if (!root) return Unit{};
    KEL_TRY_STATUS(UntypedTreeView(root, std::nullopt, std::nullopt, mem_).visit_pages(marker(mark)));
    auto catalogue = KEL_TRY(TableTree::open(root, nullptr, mem_));
    for (const auto& [name, d] : KEL_TRY(catalogue.list())) {
      KEL_TRY_STATUS(tree_store::visit_all_pages(d, mem_, marker(mark)));
      bool lists_pages = name == "data_pages_allocated" || name == "data_pages_unreachable" ||
                         name == "system_pages_unreachable";
      // The system flag matters because a user table could carry one of these names, and its rows
      // must not be read as page lists.
      if (system && lists_pages) KEL_TRY_STATUS(mark_listed(d.table_root, name, mark));
    }
    return Unit{};
  }

  std::shared_ptr<PageManager> mem_;
};

}  // namespace

std::unique_ptr<RepairSource> make_repair_source(std::shared_ptr<PageManager> mem) {
  return std::make_unique<TreesRepairSource>(std::move(mem));
}

Result<Database, DatabaseError> Database::create(const std::string& path) {
  return create(path, PageManagerOptions{});
}

Result<Database, DatabaseError> Database::create(const std::string& path, const PageManagerOptions& options,
                                                 const RepairCallback& repair_callback) {
  auto mem = KEL_TRY(PageManager::open_path(path, options));
  return open(std::move(mem), repair_callback);
}

Result<Database, DatabaseError> Database::open_backend(std::unique_ptr<tree_store::page_store::StorageBackend> backend,
                                                       const PageManagerOptions& options,
                                                       const RepairCallback& repair_callback) {
  auto mem = KEL_TRY(PageManager::open(std::move(backend), true, options));
  return open(std::move(mem), repair_callback);
}

// Recovery comes first because the last committed id and the savepoint tables are read from the
// state it settles on. With a last id of 41, the tracker starts at 42.
Result<Database, DatabaseError> Database::open(std::shared_ptr<PageManager> mem, const RepairCallback& repair_callback) {
  auto source = make_repair_source(mem);
  KEL_TRY_STATUS(tree_store::page_store::recover_and_begin_writable(*mem, *source, repair_callback));
  TransactionId last = KEL_TRY(mem->get_last_committed_transaction_id());
  auto tracker = std::make_shared<TransactionTracker>(last + 1);
  Database db(mem, tracker);
  // The open-time transaction loads the savepoints and checks the page-list tables; nothing of it
  // is committed.
  auto load = [&]() -> Status<StorageError> {
    auto txn = db.begin_write();
    if (!txn.ok()) return err(*txn.error().storage());
    if (auto next = KEL_TRY(txn->load_next_savepoint_id())) tracker->restore_savepoint_counter(*next);
    for (SavepointId id : KEL_TRY(txn->list_persistent_savepoints())) {
      auto savepoint = KEL_TRY(txn->get_persistent_savepoint(id));
      // Listed by a walk of the table yet not found by a lookup: the table's pages are damaged.
      if (!savepoint)
        return err(StorageError::corrupted(format("persistent_savepoints lists savepoint {}, which has no record", id)));
      // Registering the savepoint lets later commits see it: a commit drops data_pages_allocated
      // entries older than the oldest savepoint's transaction, or all of them if no savepoint is
      // known.
      tracker->register_persistent_savepoint(savepoint->savepoint_id, savepoint->transaction_id);
    }
    KEL_TRY_STATUS(txn->check_page_tables_empty());
    return txn->abort();
  };
  KEL_TRY_STATUS(load());
  return db;
}

// A commit that saves the state always turns on two-phase commit, so a latest commit without it
// cannot have saved one. Every commit also deletes the old table before writing its roots, so a
// missing table means the latest commit did not save it.
Result<bool, StorageError> Database::has_current_allocator_state() const {
  if (!mem_->used_two_phase_commit()) return false;
  auto table = KEL_TRY(make_repair_source(mem_)->open_allocator_state(*mem_));
  if (!table) return false;
  return mem_->is_valid_allocator_state(*table);
}

Database::~Database() {
  if (!mem_) return;  // moved from
  // While an exception is unwinding, the extra commit is skipped and the allocator state is left
  // unsaved.
  if (std::uncaught_exceptions() > 0) return;
  // The allocator state goes into "allocator_state" with a commit of its own, whatever the file's
  // version, unless the latest commit already saved it (or looking fails): an open after a crash
  // that comes later then loads it instead of walking every table.
  auto current = has_current_allocator_state();
  if (!current.ok() || *current) return;
  if (mem_->needs_recovery() || mem_->io_failed()) return;
  auto txn = begin_write();
  if (txn.ok()) {
    // Quick repair makes commit() give back the unreachable pages first and then store the
    // allocator state, so that the saved state shows them as free. It also forces the two-phase
    // commit that has_current_allocator_state() looks for.
    txn->set_quick_repair();
    (void)txn->commit();
  }
}

// True under the same two conditions that make begin_write() refuse.
bool Database::needs_reopen() const { return mem_->io_failed() || mem_->needs_recovery(); }

Result<WriteTransaction, TransactionError> Database::begin_write() {
  if (mem_->io_failed()) return err(TransactionError(StorageError::previous_io()));
  // A commit failed after changing the page allocation (or the file needs recovery): only a
  // reopen, which repairs, makes writing safe again.
  if (mem_->needs_recovery())
    return err(TransactionError(StorageError::corrupted(
        "an earlier commit failed and left the page allocation unsure: close and re-open the database to repair it")));
  TransactionId id = tracker_->start_write_transaction();
  auto guard = std::make_shared<TransactionGuard>(tracker_, id, true);
  return WriteTransaction::create(std::move(guard), tracker_, mem_);
}

// The read is registered before the transaction is created, so a commit already counts it when
// choosing what to free. If the oldest registered id is 7, a commit gives back pages from entries
// keyed before (8, 0) and keeps those filed by transaction 8 or later, which this reader may still
// reach.
Result<ReadTransaction, TransactionError> Database::begin_read() {
  auto id = tracker_->register_read_transaction(*mem_);
  if (!id.ok()) return err(TransactionError(std::move(id).error()));
  auto guard = std::make_shared<TransactionGuard>(tracker_, *id, false);
  auto txn = ReadTransaction::create(mem_, std::move(guard));
  if (!txn.ok()) return err(TransactionError(std::move(txn).error()));
  return std::move(txn).value();
}

}  // namespace halv
