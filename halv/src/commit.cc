// The durable commit of a write transaction.
//
// Copy-on-write is the premise: a transaction never overwrites a page an earlier commit reaches;
// it lists replaced pages as freed. A freed page is given back only once no live read
// transaction and no savepoint can reach it. The commit files every page it freed or allocated
// into the bookkeeping tables (TABLES.md), gives back what nothing can reach any more, and then
// writes the three roots into the spare commit slot in one durable step.
//
// Freeing rule: free_before = (oldest registered read id + 1), or this transaction's id when no
// read is registered; page-list entries keyed strictly before (free_before, 0) list pages nothing
// can reach.
//
// A failed commit applies nothing: the pages it gives back are named by the file (page lists,
// replaced tree pages), so each is checked when met and all are freed only once the page
// manager's commit succeeded. The one exception is the commit that saves the allocator state,
// which must free them before taking the state: a failure after that point latches the database
// (no further commit; the next open repairs).
#include <limits>
#include <unordered_set>

#include "halv/src/write_state.h"
#include "morvane-common/fmt.h"

namespace halv::detail {

using morvane::common::err;
using morvane::common::fatal;
using morvane::common::format;
using morvane::common::PoisonLock;
using morvane::common::Result;
using morvane::common::Status;
using morvane::common::Unit;
using tree_store::RangeBounds;
using tree_store::TableType;
using tree_store::page_store::FILE_FORMAT_VERSION3;
using tree_store::page_store::PageNumberHash;

namespace {

using PageListTable = std::unique_ptr<SystemTable>;

constexpr size_t kDataChunk = 400;     // "data_pages_unreachable", "data_pages_allocated"
constexpr size_t kFreedTreeChunk = 100;  // the legacy freed tree

std::vector<PageNumber> take_pages(FreedPageList& list) {
  auto l = list.lock();
  if (l.poisoned()) fatal("page list poisoned");
  std::vector<PageNumber> out = std::move(l->pages);
  l->pages.clear();
  return out;
}

void append_pages(FreedPageList& list, const std::vector<PageNumber>& pages) {
  if (pages.empty()) return;
  auto l = list.lock();
  if (l.poisoned()) fatal("page list poisoned");
  l->pages.insert(l->pages.end(), pages.begin(), pages.end());
}

void move_pages(FreedPageList& from, FreedPageList& to) { append_pages(to, take_pages(from)); }

bool is_empty(FreedPageList& list) {
  auto l = list.lock();
  if (l.poisoned()) fatal("page list poisoned");
  return l->pages.empty();
}

// Writes `pages` as entries (id, 0), (id, 1), ... each reserved for `chunk` pages and holding the
// list's last min(chunk, remaining) pages in list order.
Status<StorageError> write_chunks(MutableBtree& tree, std::vector<PageNumber> pages, size_t chunk, TransactionId id,
                                  uint64_t& pagination) {
  while (!pages.empty()) {
    size_t n = pages.size();
    size_t s = n >= chunk ? n - chunk : 0;
    auto key = TransactionIdWithPagination{id, pagination}.to_bytes();
    auto value = KEL_TRY(tree.insert_zeroed(key, static_cast<uint32_t>(page_list_reserved_len(chunk))));
    page_list_write(value.value_mut(), std::span<const PageNumber>(pages.data() + s, n - s));
    pages.resize(s);
    ++pagination;
  }
  return Unit{};
}

}  // namespace

// Pages of earlier commits that this commit gives back, checked as they are met.
class PagesToFree {
 public:
  explicit PagesToFree(PageManager& mem) : mem_(mem) {}

  Status<StorageError> add(const PageNumber& page, std::string_view named_by) {
    KEL_TRY_STATUS(mem_.check_freeable(page, named_by));
    if (!seen_.insert(page).second)
      return err(StorageError::corrupted(format("{} names page {}, which is named twice", named_by, page.to_string())));
    pages_.push_back(page);
    return Unit{};
  }
  // The page list of one entry of a page-list tree; a damaged one names its tree and page.
  Status<StorageError> add_list(const tree_store::RangeEntry& entry, std::string_view named_by) {
    auto pages = page_list_from_bytes(entry.value());
    if (!pages.ok())
      return err(StorageError::corrupted(
          format("{} (in {}, page {})", pages.error().detail(), named_by, entry.page.page_number().to_string())));
    for (const PageNumber& p : *pages) KEL_TRY_STATUS(add(p, named_by));
    return Unit{};
  }
  void free_all() {
    auto no_tracker = tree_store::PageTracker::ignore();
    for (const PageNumber& p : pages_) mem_.free(p, *no_tracker);
    pages_.clear();
  }

 private:
  PageManager& mem_;
  std::vector<PageNumber> pages_;
  // Every page added, freed or not: a page named twice would be freed twice.
  std::unordered_set<PageNumber, PageNumberHash> seen_{0, PageNumberHash{tree_store::page_store::random_hash_seed()}};
};

Status<StorageError> WriteState::commit() {
  completed = true;
  if (quick_repair) two_phase_commit = true;
  bool v3 = mem->file_format_version() == FILE_FORMAT_VERSION3;

  // A failed change may have stopped half-way inside a user table: such a transaction can only be
  // aborted, never committed.
  {
    auto l = freed_pages->lock();
    if (l.poisoned()) fatal("freed-page list poisoned");
    if (l->failure) return err(*l->failure);
  }

  MutableTableTree::Closed closed;
  {
    PoisonLock lock(tables_mu);
    if (lock.poisoned()) fatal("write transaction lock poisoned");
    closed = KEL_TRY(table_tree->flush_and_close());
  }

  // Data pages this transaction freed.
  if (v3) {
    PageListTable t = KEL_TRY((open_system_table<TransactionIdWithPaginationCodec, PageListCodec>(*this, "data_pages_unreachable")));
    uint64_t pagination = 0;
    KEL_TRY_STATUS(write_chunks(t->tree(), std::move(closed.freed), kDataChunk, transaction_id, pagination));
  } else {
    append_pages(*legacy_freed_pages, closed.freed);
  }

  // Data pages this transaction allocated, kept from the oldest savepoint's transaction on.
  {
    PageListTable t = KEL_TRY((open_system_table<TransactionIdWithPaginationCodec, PageListCodec>(*this, "data_pages_allocated")));
    uint64_t pagination = 0;
    std::vector<PageNumber> allocated(closed.allocated.begin(), closed.allocated.end());
    KEL_TRY_STATUS(write_chunks(t->tree(), std::move(allocated), kDataChunk, transaction_id, pagination));
    auto oldest = tracker->oldest_savepoint();
    TransactionId keep_from = oldest ? oldest->second : std::numeric_limits<TransactionId>::max();
    auto end = TransactionIdWithPagination{keep_from, 0}.to_bytes();
    auto drained = KEL_TRY(t->tree().extract_range(RangeBounds::below(end)));
    while (KEL_TRY(drained.next())) {
    }
  }

  KEL_TRY_STATUS(durable_commit(closed.root));

  for (const auto& [savepoint, transaction] : deleted_persistent_savepoints)
    tracker->deallocate_savepoint(savepoint, transaction);
  deleted_persistent_savepoints.clear();

  if (!is_empty(*legacy_freed_pages) || !is_empty(*system_freed_pages) || !is_empty(*freed_pages) ||
      !is_empty(*post_commit_frees))
    fatal("a page list is not empty after commit");
  return Unit{};
}

Status<StorageError> WriteState::durable_commit(std::optional<BtreeHeader> user_root) {
  auto oldest = tracker->oldest_live_read_transaction();
  TransactionId free_before = oldest ? *oldest + 1 : transaction_id;
  auto end = TransactionIdWithPagination{free_before, 0}.to_bytes();
  PagesToFree to_free(*mem);

  // The legacy freed tree: collect what its old entries list, then remove them.
  {
    std::vector<std::vector<uint8_t>> keys;
    {
      auto it = KEL_TRY(freed_tree->range(RangeBounds::below(end)));
      while (true) {
        auto e = KEL_TRY(it.next());
        if (!e) break;
        if (e->key().size() != 16)
          return err(StorageError::corrupted(format("a freed-tree key of {} bytes", e->key().size())));
        KEL_TRY_STATUS(to_free.add_list(*e, "the freed tree"));
        keys.emplace_back(e->key().begin(), e->key().end());
      }
    }
    for (const auto& key : keys) KEL_TRY(freed_tree->remove(key));
  }

  // The unreachable-page tables, whatever the file's version.
  for (const char* name : {"data_pages_unreachable", "system_pages_unreachable"}) {
    PageListTable t = KEL_TRY((open_system_table<TransactionIdWithPaginationCodec, PageListCodec>(*this, name)));
    auto drained = KEL_TRY(t->tree().extract_range(RangeBounds::below(end)));
    while (true) {
      auto e = KEL_TRY(drained.next());
      if (!e) break;
      KEL_TRY_STATUS(to_free.add_list(*e, name));
    }
  }

  KEL_TRY_STATUS(system_tree->flush_table_root_updates());

  auto deleted = system_tree->delete_table("allocator_state", TableType::Normal);
  if (!deleted.ok()) {
    const auto& e = deleted.error();
    if (e.storage()) return err(*e.storage());
    return err(StorageError::corrupted(format("{}: {}", "Unexpected TableError", e.to_string())));
  }

  if (!quick_repair) {
    uint64_t freed_tree_pagination = 0;
    uint64_t system_pagination = 0;
    KEL_TRY_STATUS(store_freed_pages(freed_tree_pagination, system_pagination, tracker->any_savepoint_exists()));
    return write_roots(user_root, to_free);
  }

  // The saved state must show the pages given back as free, so they are freed before it is taken.
  to_free.free_all();
  auto st = [&]() -> Status<StorageError> {
    uint64_t freed_tree_pagination = 0;
    uint64_t system_pagination = 0;
    KEL_TRY_STATUS(system_tree->save_allocator_state_in_place(
        "allocator_state", transaction_id,
        [&]() { return store_freed_pages(freed_tree_pagination, system_pagination, true); }));
    return write_roots(user_root, to_free);
  }();
  if (!st.ok()) mem->latch_needs_recovery();
  return st;
}

Status<StorageError> WriteState::write_roots(std::optional<BtreeHeader> user_root, PagesToFree& to_free) {
  auto system_root = KEL_TRY(system_tree->finalize_dirty_checksums());
  auto freed_root = KEL_TRY(freed_tree->finalize_dirty_checksums());
  // Pages of the committed freed tree (and, in a version-3 file, of system tables) that this
  // commit replaced; they were reached through the file's trees, so they are checked like listed
  // pages.
  for (const PageNumber& p : take_pages(*post_commit_frees))
    KEL_TRY_STATUS(to_free.add(p, "a tree this commit changed"));
  KEL_TRY_STATUS(mem->commit(user_root, system_root, freed_root, transaction_id, false, two_phase_commit));
  to_free.free_all();
  return Unit{};
}

Status<StorageError> WriteState::store_freed_pages(uint64_t& freed_tree_pagination, uint64_t& system_pagination,
                                                   bool defer) {
  if (mem->file_format_version() == FILE_FORMAT_VERSION3) {
    if (defer) {
      KEL_TRY_STATUS(system_tree->write_page_list_in_place("system_pages_unreachable", *system_freed_pages,
                                                           transaction_id, system_pagination));
    } else {
      move_pages(*system_freed_pages, *post_commit_frees);
    }
  } else {
    move_pages(*system_freed_pages, *legacy_freed_pages);
  }
  if (defer) move_pages(*post_commit_frees, *legacy_freed_pages);

  // Each insertion may free freed-tree pages into post_commit_frees; deferred, they are filed too.
  while (!is_empty(*legacy_freed_pages)) {
    auto key = LegacyFreedKey{transaction_id, freed_tree_pagination}.to_bytes();
    auto value = KEL_TRY(freed_tree->insert_zeroed(key, static_cast<uint32_t>(page_list_reserved_len(kFreedTreeChunk))));
    {
      auto l = legacy_freed_pages->lock();
      if (l.poisoned()) fatal("page list poisoned");
      size_t n = l->pages.size();
      size_t s = n >= kFreedTreeChunk ? n - kFreedTreeChunk : 0;
      page_list_write(value.value_mut(), std::span<const PageNumber>(l->pages.data() + s, n - s));
      l->pages.resize(s);
    }
    ++freed_tree_pagination;
    if (defer) move_pages(*post_commit_frees, *legacy_freed_pages);
  }
  return Unit{};
}

}  // namespace halv::detail
