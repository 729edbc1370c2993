/*
 * Keeps the catalogue, a B-tree from table names to encoded table definitions, and the roots
 * recorded in it. During a write transaction new table roots are staged in memory and overlaid on
 * lookups; a flush finalises their checksums and writes them into the catalogue, whose own
 * checksums come last. The catalogue tree and the trees opened here for page lists and allocator
 * state share one freed-page list and one allocation tracker, so a lock on that list must not be
 * held across a tree change. The in-place writers require that no update is staged, and closing
 * the tracker ends the work.
 */
#include "halv/src/tree_store/table_tree.h"

#include <exception>

#include "halv/src/multimap_table.h"
#include "morvane-common/fmt.h"

namespace halv::tree_store {

using morvane::common::err;
using morvane::common::fatal;
using morvane::common::format;

// Names and definition records both vary in length, hence no fixed width for either; keys are
// ordered as strings.
TreeKind catalogue_kind() { return TreeKind{std::nullopt, std::nullopt, str_key_compare}; }
TreeKind page_list_kind() { return kind_for<TransactionIdWithPaginationCodec, PageListCodec>(); }
TreeKind allocator_state_kind() { return kind_for<AllocatorStateKeyCodec, BytesCodec>(); }

// The definition supplies just the widths, so the caller must pass the comparison that matches the
// table's key type.
TreeKind kind_of(const StoredTableDefinition& d, KeyCompare compare) {
  return TreeKind{d.fixed_key_width, d.fixed_value_width, compare};
}

// Works from the stored widths alone, without the key and value types. A table with no root has no
// pages, so the visitor is not called.
Status<StorageError> visit_all_pages(const StoredTableDefinition& d, const std::shared_ptr<PageManager>& mem,
                                     const PageVisitor& visitor) {
  if (!d.table_root) return Unit{};
  if (d.table_type == TableType::Multimap) return multimap_visit_pages(d, mem, visitor);
  return UntypedTreeView(d.table_root, d.fixed_key_width, d.fixed_value_width, mem).visit_pages(visitor);
}

// A table with no root counts as intact. False means a checksum mismatch, while a failed read
// comes back as an error.
Result<bool, StorageError> verify_table_checksums(const StoredTableDefinition& d,
                                                  const std::shared_ptr<PageManager>& mem) {
  if (!d.table_root) return true;
  if (d.table_type == TableType::Multimap) return multimap_verify_checksums(d, mem);
  return UntypedTreeView(d.table_root, d.fixed_key_width, d.fixed_value_width, mem).verify_checksum();
}

PageSet close_page_tracker(PageTracker& tracker) {
  if (tracker.state() == PageTracker::State::Closed) fatal("Page tracker is closed");
  // The set is copied out before close(), and a second close of the same tracker is fatal.
  PageSet pages = tracker.pages();
  tracker.close();
  return pages;
}

namespace {

// A damaged definition record names its table.
Result<StoredTableDefinition, StorageError> decode_definition(Bytes record, std::string_view table) {
  auto d = StoredTableDefinition::from_bytes(record);
  // Other kinds of error pass through unchanged, so callers can still tell an I/O failure from
  // damage.
  if (!d.ok() && d.error().kind() == StorageError::Kind::Corrupted)
    return err(StorageError::corrupted(format("{} (table {})", d.error().detail(), table)));
  return d;
}

Result<std::optional<StoredTableDefinition>, StorageError> decode_found(const std::optional<ValueGuard>& found,
                                                                        std::string_view table) {
  // A missing name gives an empty optional, not an error; an error means the lookup or the
  // decoding failed.
  if (!found) return std::optional<StoredTableDefinition>();
  return std::optional<StoredTableDefinition>(KEL_TRY(decode_definition(found->value(), table)));
}

}  // namespace

// ---- TableTree ----------------------------------------------------------------------------------

Result<TableTree, StorageError> TableTree::open(std::optional<BtreeHeader> root, TransactionGuardRef guard,
                                                std::shared_ptr<PageManager> mem) {
  Btree tree = KEL_TRY(Btree::open(root, ReadHint::Committed, std::move(guard), std::move(mem), catalogue_kind()));
  return TableTree(std::move(tree));
}

Result<std::optional<StoredTableDefinition>, TableError> TableTree::get_table_untyped(const std::string& name,
                                                                                      TableType type) const {
  auto found = KEL_TRY(tree_.get(as_bytes(name)));
  auto d = KEL_TRY(decode_found(found, name));
  if (d) KEL_TRY_STATUS(d->check_table_type(type, name));
  return d;
}

Result<std::vector<std::pair<std::string, StoredTableDefinition>>, StorageError> TableTree::list() const {
  std::vector<std::pair<std::string, StoredTableDefinition>> out;
  auto it = KEL_TRY(tree_.range(RangeBounds::all()));
  while (true) {
    auto e = KEL_TRY(it.next());
    if (!e) break;
    // The name is decoded first so that a damaged definition can be reported under it.
    std::string name(KEL_TRY(str_from_bytes(e->key())));
    auto d = KEL_TRY(decode_definition(e->value(), name));
    out.emplace_back(std::move(name), std::move(d));
  }
  return out;
}

// ---- MutableTableTree ---------------------------------------------------------------------------

MutableTableTree::MutableTableTree(std::optional<BtreeHeader> root, TransactionGuardRef guard,
                                   std::shared_ptr<PageManager> mem, std::shared_ptr<FreedPageList> freed_pages,
                                   std::shared_ptr<PageTracker> allocated_pages)
    : tree_(root, guard, mem, freed_pages, allocated_pages, catalogue_kind()),
      guard_(std::move(guard)),
      mem_(std::move(mem)),
      freed_pages_(std::move(freed_pages)),
      allocated_pages_(std::move(allocated_pages)) {}

// A transaction must end through flush_and_close() or clear_root_updates_and_close(), or pages
// recorded in the tracker would be lost from view. The check is skipped while an exception
// unwinds, since the normal close may not have been reached.
MutableTableTree::~MutableTableTree() {
  if (std::uncaught_exceptions() > 0) return;
  if (allocated_pages_->state() == PageTracker::State::Track && !allocated_pages_->pages().empty())
    fatal("catalogue dropped while its page tracker still holds pages");
}

// Returns the definition as stored, without staged updates. The flush depends on this, because it
// compares the stored root with the staged one.
Result<std::optional<StoredTableDefinition>, StorageError> MutableTableTree::lookup(const std::string& name) const {
  auto found = KEL_TRY(tree_.get(as_bytes(name)));
  return decode_found(found, name);
}

// Callers see the newest root even before a flush: if the record holds length 3 and length 5 is
// staged with a new root, the result carries the new root and 5 while the record keeps 3.
Result<std::optional<StoredTableDefinition>, TableError> MutableTableTree::get_table_untyped(const std::string& name,
                                                                                             TableType type) const {
  auto d = KEL_TRY(lookup(name));
  if (!d) return d;
  KEL_TRY_STATUS(d->check_table_type(type, name));
  // A staged update never resurrects a name the catalogue lacks: it only overrides.
  if (auto it = pending_table_updates_.find(name); it != pending_table_updates_.end())
    d->set_root(it->second.first, it->second.second);
  return d;
}

Status<StorageError> MutableTableTree::insert_definition(const std::string& name, const StoredTableDefinition& d) {
  std::vector<uint8_t> bytes = d.to_bytes();
  KEL_TRY(tree_.insert(as_bytes(name), bytes));
  return Unit{};
}

// Because the lookup overlays a staged root, the pages collected are those of the newest tree, not
// of the one last written to the catalogue. Returns false when the name is absent; a table of
// another type is an error and nothing is freed.
Result<bool, TableError> MutableTableTree::delete_table(const std::string& name, TableType type) {
  auto d = KEL_TRY(get_table_untyped(name, type));
  if (!d) return false;
  {
    // The lock lives in its own block because removing the entry below can free catalogue pages
    // into this same list.
    auto freed = freed_pages_->lock();
    if (freed.poisoned()) fatal("freed-page list poisoned");
    PageVisitor collect = [&freed](const TreePath& path) -> Status<StorageError> {
      freed->pages.push_back(path.back());
      return Unit{};
    };
    KEL_TRY_STATUS(visit_all_pages(*d, mem_, collect));
  }
  // A staged update left behind would make the next flush hit its fatal check for a name missing
  // from the catalogue.
  pending_table_updates_.erase(name);
  auto removed = KEL_TRY(tree_.remove(as_bytes(name)));
  return removed.has_value();
}

// Touches memory only; a later call for the same name replaces the earlier one. The name is not
// checked here, so a wrong one shows up as a fatal error at the flush.
void MutableTableTree::stage_update_table_root(const std::string& name, std::optional<BtreeHeader> root,
                                               uint64_t length) {
  pending_table_updates_[name] = {root, length};
}

Status<StorageError> MutableTableTree::flush_table_root_updates() {
  // The updates are moved out first, so the staging map is empty even when an error ends the loop
  // early; the updates not yet written are then gone.
  auto pending = std::move(pending_table_updates_);
  pending_table_updates_.clear();
  for (auto& [name, update] : pending) {
    auto& [new_root, length] = update;
    auto d = KEL_TRY(lookup(name));
    if (!d) fatal(format("staged table {} missing from the catalogue", morvane::common::debug_str(name)));
    // An unchanged root needs no new record, which spares a rewrite of catalogue pages.
    if (d->table_root == new_root) continue;
    if (d->table_type == TableType::Multimap) {
      new_root = KEL_TRY(multimap_finalize_dirty_checksums(*d, new_root, mem_));
    } else if (new_root && mem_->uncommitted(new_root->root)) {
      UntypedMutableBtree t(new_root, d->fixed_key_width, d->fixed_value_width, mem_, freed_pages_);
      new_root = KEL_TRY(t.finalize_dirty_checksums());
    }
    // Comes after finalising, since that step returns the root header with the checksum that the
    // record must hold.
    d->set_root(new_root, length);
    KEL_TRY_STATUS(insert_definition(name, *d));
  }
  return Unit{};
}

// Table roots are flushed before the catalogue is finalised, because the flush writes into
// catalogue pages and would make their checksums stale. An error is kept in `failure` instead of
// being returned at once.
Result<MutableTableTree::Closed, StorageError> MutableTableTree::flush_and_close() {
  auto flushed = flush_table_root_updates();
  std::optional<BtreeHeader> root;
  std::optional<StorageError> failure;
  if (flushed.ok()) {
    auto r = tree_.finalize_dirty_checksums();
    if (r.ok()) root = *r;
    else failure = r.error();
  } else {
    failure = flushed.error();
  }
  // Runs on failure too, so that the destructor does not find a tracker still holding pages.
  PageSet allocated = close_page_tracker(*allocated_pages_);
  if (failure) return err(*failure);
  Closed closed{root, std::move(allocated), {}};
  auto freed = freed_pages_->lock();
  if (freed.poisoned()) return err(StorageError::lock_poisoned(page_store::CodeLocation::here()));
  // Hands the freed pages to the caller and leaves the shared list empty. After a failure this is
  // not reached and the list keeps its pages.
  closed.freed = std::move(freed->pages);
  freed->pages.clear();
  return closed;
}

// Ends the work without writing anything: staged roots are dropped and the tracker's page set is
// discarded.
void MutableTableTree::clear_root_updates_and_close() {
  pending_table_updates_.clear();
  close_page_tracker(*allocated_pages_);
}

Result<bool, StorageError> MutableTableTree::verify_checksums() const {
  // The check reads roots from the stored records, so with updates staged it would verify outdated
  // trees.
  if (!pending_table_updates_.empty()) fatal("catalogue verified with staged root updates");
  std::optional<BtreeHeader> root = tree_.root();
  // The catalogue's own pages are verified before its entries are used to find the other trees. A
  // record that cannot be decoded is returned as an error, not as false.
  if (root && !KEL_TRY(UntypedTreeView(root, std::nullopt, std::nullopt, mem_).verify_checksum())) return false;
  auto it = KEL_TRY(tree_.range(RangeBounds::all()));
  while (true) {
    auto e = KEL_TRY(it.next());
    if (!e) break;
    auto d = KEL_TRY(StoredTableDefinition::from_bytes(e->value()));
    if (!KEL_TRY(verify_table_checksums(d, mem_))) return false;
  }
  return true;
}

// Moves the whole list into the named table, in entries of up to 200 pages. The list may be the
// one that this tree frees into, so the work must cope with it growing meanwhile.
Status<StorageError> MutableTableTree::write_page_list_in_place(const std::string& name, FreedPageList& pages,
                                                                TransactionId transaction_id, uint64_t& pagination) {
  if (!pending_table_updates_.empty()) fatal("in-place write with staged root updates");
  // 1. Make sure the name is present and its catalogue entry was written in this transaction, so
  //    the final in-place write can overwrite it.
  auto empty = StoredTableDefinition::new_empty<TransactionIdWithPaginationCodec, PageListCodec>(TableType::Normal);
  std::vector<uint8_t> empty_bytes = empty.to_bytes();
  // Inserting an empty definition makes the entry writable in this transaction; if the name
  // already had one, the old definition is put back right after.
  auto replaced = KEL_TRY(tree_.insert(as_bytes(name), empty_bytes));
  if (replaced) {
    auto old = KEL_TRY(decode_definition(replaced->value(), name));
    // The guard on the replaced value is released before the tree is changed again.
    replaced.reset();
    KEL_TRY_STATUS(insert_definition(name, old));
  }
  // 2. Its definition.
  auto d = KEL_TRY(lookup(name));
  if (!d) fatal(format("page-list table {} missing after its insert", name));
  if (d->table_type == TableType::Multimap) fatal(format("page-list table {} stored as multimap", name));
  // 3-4. Reserve an entry, then fill it from the list's tail; the reserving insert may free pages
  //      into the very list (the system freed list), so the loop runs until the list is empty.
  MutableBtree table(d->table_root, guard_, mem_, freed_pages_, allocated_pages_, page_list_kind());
  constexpr size_t kChunk = 200;
  while (true) {
    {
      auto list = pages.lock();
      if (list.poisoned()) fatal("page list poisoned");
      // The lock ends with this block, as the insert below may need to lock the same list.
      if (list->pages.empty()) break;
    }
    auto key = TransactionIdWithPagination{transaction_id, pagination}.to_bytes();
    // Space for a full 200 pages is reserved whatever the list holds now, because the insert
    // itself can lengthen it before it is read again.
    WritableValueGuard value = KEL_TRY(table.insert_zeroed(key, page_list_reserved_len(kChunk)));
    {
      auto list = pages.lock();
      if (list.poisoned()) fatal("page list poisoned");
      size_t n = list->pages.size();
      // Taking the tail lets a plain resize drop what was written. With 450 pages and no growth, s
      // is 250, then 50, then 0, giving entries of 200, 200 and 50.
      size_t s = n >= kChunk ? n - kChunk : 0;
      page_list_write(value.value_mut(), std::span<const PageNumber>(list->pages.data() + s, n - s));
      list->pages.resize(s);
    }
    // Gives the next entry its own key. The caller's counter is advanced, so a later call in the
    // same transaction does not reuse a key.
    ++pagination;
  }
  // 5-6. Finalise and store the definition without allocating or freeing a page.
  auto root = KEL_TRY(table.finalize_dirty_checksums());
  d->set_root(root, root ? root->length : 0);
  std::vector<uint8_t> bytes = d->to_bytes();
  return tree_.insert_inplace(as_bytes(name), bytes);
}

namespace {

// The page manager's view of the "allocator_state" table, over a mutable tree.
class MutableAllocatorStateTable final : public page_store::AllocatorStateTable {
 public:
  explicit MutableAllocatorStateTable(MutableBtree& tree) : tree_(tree) {}

  Result<std::optional<std::vector<uint8_t>>, StorageError> get(const AllocatorStateKey& key) override {
    auto k = key.to_bytes();
    auto v = KEL_TRY(tree_.get(k));
    if (!v) return std::optional<std::vector<uint8_t>>();
    // The bytes are copied because the guard ends with this call.
    return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(v->value().begin(), v->value().end()));
  }
  Status<StorageError> insert(const AllocatorStateKey& key, std::span<const uint8_t> value) override {
    auto k = key.to_bytes();
    KEL_TRY(tree_.insert(k, value));
    return Unit{};
  }
  Status<StorageError> insert_inplace(const AllocatorStateKey& key, std::span<const uint8_t> value) override {
    auto k = key.to_bytes();
    return tree_.insert_inplace(k, value);
  }
  // The bounds select region entries alone, from region 0 up to the largest 32-bit number, and the
  // states come back in key order.
  Result<std::vector<std::vector<uint8_t>>, StorageError> region_states() override {
    auto lo = AllocatorStateKey::region_key(0).to_bytes();
    auto hi = AllocatorStateKey::region_key(0xFFFFFFFF).to_bytes();
    auto it = KEL_TRY(tree_.range(RangeBounds::between(lo, hi, true)));
    std::vector<std::vector<uint8_t>> out;
    while (true) {
      auto e = KEL_TRY(it.next());
      if (!e) break;
      out.emplace_back(e->value().begin(), e->value().end());
    }
    return out;
  }

 private:
  // Not owned: the tree must outlive this view.
  MutableBtree& tree_;
};

}  // namespace

// Saving allocator state changes what is allocated, so space is reserved first, the freed pages
// are stored next, and the state is written last into the reserved entries. Adding entries at that
// point would make the state out of date.
Status<StorageError> MutableTableTree::save_allocator_state_in_place(const std::string& name,
                                                                     TransactionId transaction_id,
                                                                     const StoreFreedPages& store_freed_pages) {
  if (!pending_table_updates_.empty()) fatal("in-place write with staged root updates");
  // The caller must have removed any earlier table of this name, because the new tree starts
  // without a root and its definition would replace the old one.
  if (KEL_TRY(lookup(name))) fatal(format("{} present when the allocator state is saved", name));
  auto d = StoredTableDefinition::new_empty<AllocatorStateKeyCodec, BytesCodec>(TableType::Normal);
  // The entry is created up front so that the final write can overwrite it without allocating a
  // page.
  KEL_TRY_STATUS(insert_definition(name, d));
  MutableBtree table(std::nullopt, guard_, mem_, freed_pages_, allocated_pages_, allocator_state_kind());
  MutableAllocatorStateTable view(table);
  while (true) {
    uint32_t regions = KEL_TRY(mem_->reserve_allocator_state(view, transaction_id));
    // Storing the freed pages may itself allocate, which is why it comes between reserving and
    // saving; it runs again on each retry, so the callback must allow repeated calls.
    KEL_TRY_STATUS(store_freed_pages());
    if (KEL_TRY(mem_->try_save_allocator_state(view, regions))) break;
    // The region count changed under the reservation: drop every entry and reserve again.
    while (true) {
      auto last = KEL_TRY(table.last());
      if (!last) break;
      // The key is copied and the guards released before the removal, which changes the page they
      // refer to.
      std::vector<uint8_t> key(last->first.value().begin(), last->first.value().end());
      last.reset();
      (void)allocator_state_key_from_bytes(key);
      KEL_TRY(table.remove(key));
    }
  }
  // Finalising waits until the state has been saved, since the checksums must cover the bytes
  // written into the reserved entries.
  auto root = KEL_TRY(table.finalize_dirty_checksums());
  d.set_root(root, root ? root->length : 0);
  std::vector<uint8_t> bytes = d.to_bytes();
  return tree_.insert_inplace(as_bytes(name), bytes);
}

}  // namespace halv::tree_store
