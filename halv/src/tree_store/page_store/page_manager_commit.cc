// The commit protocol, the clean shutdown, allocator-state persistence and the repair hooks.
#include <cstring>
#include <exception>

#include "halv/src/tree_store/page_store/page_manager.h"
#include "morvane-common/byte_order.h"
#include "morvane-common/fmt.h"

namespace halv::tree_store::page_store {

using morvane::common::err;
using morvane::common::fatal;
using morvane::common::format;


// Publishes the three roots by filling the secondary slot of a header copy and then making that
// slot primary. Callers must not run two commits at once, since state_mu_ is released during the
// disk writes and header_ is replaced as a whole at the end. Until then the root getters still
// return the previous roots.
Status<StorageError> PageManager::commit(std::optional<BtreeHeader> data_root,
                                         std::optional<BtreeHeader> system_root,
                                         std::optional<BtreeHeader> freed_root, TransactionId transaction_id,
                                         bool eventual, bool two_phase) {
  KEL_ASSERT(!needs_recovery());
  std::optional<DatabaseLayout> shrunk;
  DatabaseHeader copy;
  {
    CheckedLock lock(state_mu_);
    DatabaseLayout layout = header_.layout();
    // Only free pages at the tail of the last region can shorten the file. Allocators and layout
    // shrink before the disk writes, so no page in the cut tail can be handed out while the commit
    // runs.
    if (auto next = shrunk_layout(layout, free_tail_pages(allocators_->region_allocators().back()))) {
      allocators_->resize_to(*next);
      KEL_ASSERT(next->len() <= layout.len());
      set_layout_locked(*next);
      shrunk = next;
    }
    copy = header_;
  }

  copy.secondary().version = file_format_version_;
  copy.secondary().data_root = data_root;
  copy.secondary().system_root = system_root;
  copy.secondary().freed_root = freed_root;
  TransactionId previous_secondary = header_copy().secondary().transaction_id;
  copy.secondary().transaction_id = transaction_id;

  auto durable = [&]() -> Status<StorageError> {
    KEL_TRY_STATUS(write_header(copy));
    // With two_phase, the new slot is synced while the old one is still primary, so the later swap
    // never names a slot that has not reached the disk. Without it, one sync covers both the slot
    // and the swap.
    if (two_phase) {
      KEL_TRY_STATUS(storage_.flush());
      KEL_TRY_STATUS(storage_.sync_data(eventual));
    }
    copy.swap_primary_slot();
    copy.two_phase_commit = two_phase;
    KEL_TRY_STATUS(write_header(copy));
    KEL_TRY_STATUS(storage_.flush());
    KEL_TRY_STATUS(storage_.sync_data(eventual));
    // The file is cut only after the header with the shorter layout is durable. A crash in between
    // leaves a file longer than its layout, which open_storage recovers; cutting first could leave
    // a file shorter than its layout, which it refuses.
    if (shrunk) KEL_TRY_STATUS(storage_.resize(shrunk->len()));
    return Unit{};
  }();
  if (!durable.ok()) {
    // The allocators and layout may already have shrunk and the disk may hold either header, so
    // the latch blocks later commits and makes the destructor write nothing.
    needs_recovery_.store(true, std::memory_order_release);
    return durable;
  }
  {
    CheckedLock lock(uncommitted_mu_);
    // These pages now belong to the committed state, so free_if_uncommitted and
    // rollback_uncommitted_writes must no longer release them.
    allocated_since_commit_.clear();
  }
  CheckedLock lock(state_mu_);
  // A changed id means another commit replaced the header meanwhile, and assigning the copy would
  // discard its result.
  KEL_ASSERT(header_.secondary().transaction_id == previous_secondary);
  header_ = copy;
  return Unit{};
}

PageManager::~PageManager() {
  // After a fatal error (unwinding now, or a lock poisoned earlier) nothing is written: the next
  // open recovers.
  if (std::uncaught_exceptions() > 0 || needs_recovery()) return;
  // Taking a poisoned lock in clean_shutdown would stop the program, so poisoning is tested first.
  if (state_mu_.is_poisoned() || uncommitted_mu_.is_poisoned()) return;
  clean_shutdown();
}

void PageManager::clean_shutdown() {
  // Every error ends the shutdown silently: recovery_required stays set on disk and the next open
  // recovers.
  if (file_format_version_ != FILE_FORMAT_VERSION3) {
    PageNumber tracker_page;
    {
      CheckedLock lock(state_mu_);
      tracker_page = header_.region_tracker;
    }
    auto ignore = PageTracker::ignore();
    {
      CheckedLock lock(state_mu_);
      // The tracker page is released first because ensure_region_tracker_page reuses it only when
      // it is free; if it were still allocated, a second page would be taken and the first one
      // leaked.
      BuddyAllocator& a = allocators_->region_allocators()[tracker_page.region];
      // A fresh state (never loaded) does not hold the tracker page as allocated; nothing to free.
      if (a.is_allocated(tracker_page.page_index, tracker_page.page_order)) free_in_region_locked(tracker_page);
    }
    if (!ensure_region_tracker_page().ok()) return;
  }
  CheckedLock lock(state_mu_);
  if (file_format_version_ != FILE_FORMAT_VERSION3) {
    if (!allocators_->flush_to(header_.region_tracker, header_.layout(), storage_).ok()) return;
  }
  // The allocator state must be durable before the flag is cleared, because the next open of a
  // version-2 file without the flag loads that state as it stands.
  if (!storage_.flush().ok() || !storage_.sync_data(false).ok()) return;
  header_.recovery_required = false;
  if (!write_header(header_).ok()) return;
  if (!storage_.flush().ok()) return;
  (void)storage_.sync_data(false);
}

Status<StorageError> PageManager::ensure_region_tracker_page() {
  uint64_t len;
  {
    CheckedLock lock(state_mu_);
    len = allocators_->region_tracker().serialized_len();
    const PageNumber p = header_.region_tracker;
    // The old page is reused only if it lies in the current layout and can hold the serialized
    // tracker: with 4096-byte pages, an order-2 page serves up to 16384 bytes.
    if (allocators_->contains(p) && (uint64_t{page_size_} << p.page_order) >= len) {
      BuddyAllocator& a = allocators_->region_allocators()[p.region];
      if (!a.is_allocated(p.page_index, p.page_order)) {
        a.record_alloc(p.page_index, p.page_order);
        return Unit{};
      }
    }
  }
  PageNumber fresh;
  {
    // The lock is released here because allocate takes it itself. Passing false keeps the page out
    // of allocated_since_commit_, so a rollback does not free it.
    auto page = KEL_TRY(allocate(len, false));
    fresh = page.page_number();
  }
  CheckedLock lock(state_mu_);
  header_.region_tracker = fresh;
  KEL_TRY_STATUS(write_header(header_));
  return storage_.flush_and_sync(false);
}

// Inserts zero-filled values of the final lengths, because inserting may allocate pages and so
// change the very state being saved. try_save_allocator_state later overwrites them in place.
Result<uint32_t, StorageError> PageManager::reserve_allocator_state(AllocatorStateTable& table,
                                                                    TransactionId id) {
  std::vector<size_t> region_lens;
  size_t tracker_len;
  {
    CheckedLock lock(state_mu_);
    for (const auto& a : allocators_->region_allocators()) region_lens.push_back(a.serialized_len());
    tracker_len = allocators_->region_tracker().serialized_len();
  }
  uint32_t n = static_cast<uint32_t>(region_lens.size());
  for (uint32_t i = 0; i < n; ++i) {
    std::vector<uint8_t> zeros(region_lens[i], 0);
    KEL_TRY_STATUS(table.insert(AllocatorStateKey::region_key(i), zeros));
  }
  std::vector<uint8_t> zeros(tracker_len, 0);
  KEL_TRY_STATUS(table.insert(AllocatorStateKey::tracker_key(), zeros));
  uint8_t idb[8];
  morvane::common::store_le<uint64_t>(idb, id);
  KEL_TRY_STATUS(table.insert(AllocatorStateKey::transaction_id_key(), std::span<const uint8_t>(idb, 8)));
  return n;
}

Result<bool, StorageError> PageManager::try_save_allocator_state(AllocatorStateTable& table,
                                                                 uint32_t region_count) {
  std::optional<PageNumber> tracker_page;
  {
    CheckedLock lock(state_mu_);
    // If the inserts grew the file from 2 regions to 3, the third has no reserved entry, so
    // nothing is saved and the result is false.
    if (allocators_->region_allocators().size() != region_count) return false;
    if (file_format_version_ != FILE_FORMAT_VERSION3) tracker_page = header_.region_tracker;
  }
  if (tracker_page) {
    // The saved state shows the tracker page as free: a load re-takes it (ensure_region_tracker_page).
    CheckedLock lock(state_mu_);
    BuddyAllocator& a = allocators_->region_allocators()[tracker_page->region];
    if (a.is_allocated(tracker_page->page_index, tracker_page->page_order)) free_in_region_locked(*tracker_page);
  }
  auto write_in_place = [&]() -> Status<StorageError> {
    for (uint32_t i = 0; i < region_count; ++i) {
      std::vector<uint8_t> rec;
      {
        CheckedLock lock(state_mu_);
        allocators_->region_allocators()[i].to_bytes(rec);
      }
      KEL_TRY_STATUS(table.insert_inplace(AllocatorStateKey::region_key(i), rec));
    }
    std::vector<uint8_t> rec;
    {
      CheckedLock lock(state_mu_);
      allocators_->region_tracker().to_bytes(rec);
    }
    return table.insert_inplace(AllocatorStateKey::tracker_key(), rec);
  };
  auto st = write_in_place();
  // The page is taken back even when a write failed. It cannot have been handed out in between, as
  // insert_inplace does not allocate.
  if (tracker_page) mark_page_allocated(*tracker_page);
  if (!st.ok()) return err(std::move(st).error());
  return true;
}

Result<bool, StorageError> PageManager::is_valid_allocator_state(AllocatorStateTable& table) const {
  auto v = KEL_TRY(table.get(AllocatorStateKey::transaction_id_key()));
  if (!v || v->size() != 8) return false;
  TransactionId last = KEL_TRY(get_last_committed_transaction_id());
  // State saved under id 41 is stale once transaction 42 is the last committed one.
  return morvane::common::load_le<uint64_t>(v->data()) == last;
}

// Callers check is_valid_allocator_state first, as stale state is an assertion failure here.
// Everything is parsed and checked before allocators_ is replaced, so a corrupted table leaves the
// current allocators untouched.
Status<StorageError> PageManager::load_allocator_state(AllocatorStateTable& table) {
  bool valid = KEL_TRY(is_valid_allocator_state(table));
  KEL_ASSERT(valid);
  auto states = KEL_TRY(table.region_states());
  std::vector<BuddyAllocator> regions;
  for (const auto& s : states) regions.push_back(KEL_TRY(BuddyAllocator::from_bytes(s)));
  auto tracker_bytes = KEL_TRY(table.get(AllocatorStateKey::tracker_key()));
  if (!tracker_bytes) return err(StorageError::corrupted("allocator state without a region tracker"));
  RegionTracker tracker = KEL_TRY(RegionTracker::from_bytes(*tracker_bytes));
  {
    CheckedLock lock(state_mu_);
    // The saved state must fit the file's region shape, or resize_to would break its invariants.
    if (regions.empty() || tracker.capacity() < regions.size())
      return err(StorageError::corrupted("allocator state of no region"));
    for (const auto& a : regions) {
      if (a.free_bitmaps()[0].capacity() != region_max_data_pages_)
        return err(StorageError::corrupted("allocator state of another region size"));
    }
    DatabaseLayout layout = header_.layout();
    // The last saved region is exempt, since a commit may shrink it after the state was saved;
    // resize_to then fits it to the layout.
    for (uint32_t r = 0; r + 1 < regions.size() && r < layout.num_regions(); ++r) {
      if (regions[r].len() > layout.region_layout(r).num_pages)
        return err(StorageError::corrupted("allocator state larger than the file"));
    }
    allocators_ = Allocators(std::move(tracker), std::move(regions));
    allocators_->resize_to(layout);
  }
  if (file_format_version_ != FILE_FORMAT_VERSION3) KEL_TRY_STATUS(ensure_region_tracker_page());
  {
    CheckedLock lock(state_mu_);
    // Cleared in memory only, which lets begin_writable proceed.
    header_.recovery_required = false;
  }
  needs_recovery_.store(false, std::memory_order_release);
  return Unit{};
}

// Starts from allocators with every page free; the pages in use must then be reported through
// mark_page_allocated before end_repair.
void PageManager::begin_repair() {
  CheckedLock lock(state_mu_);
  allocators_ = Allocators::make(header_.layout());
}

void PageManager::use_secondary_slot() {
  CheckedLock lock(state_mu_);
  // Changes only the header in memory; the file keeps its slot choice until the header is next
  // written.
  header_.swap_primary_slot();
}

void PageManager::mark_page_allocated(const PageNumber& page) {
  CheckedLock lock(state_mu_);
  // Callers must pass a page inside the layout, since one outside it fails this assertion.
  KEL_ASSERT(allocators_->contains(page));
  allocators_->region_allocators()[page.region].record_alloc(page.page_index, page.page_order);
}

Status<StorageError> PageManager::end_repair() {
  // Taking the tracker page comes after the marking, or allocate could hand out a page that is in
  // use.
  if (file_format_version_ != FILE_FORMAT_VERSION3) KEL_TRY_STATUS(ensure_region_tracker_page());
  CheckedLock lock(state_mu_);
  if (file_format_version_ != FILE_FORMAT_VERSION3)
    KEL_TRY_STATUS(allocators_->flush_to(header_.region_tracker, header_.layout(), storage_));
  header_.recovery_required = false;
  KEL_TRY_STATUS(write_header(header_));
  auto st = storage_.flush();
  if (st.ok()) st = storage_.sync_data(false);
  // The latch falls only after a successful sync; if it was set and the sync fails, it keeps
  // blocking commits and the shutdown writes.
  if (st.ok()) needs_recovery_.store(false, std::memory_order_release);
  return st;
}

}  // namespace halv::tree_store::page_store
