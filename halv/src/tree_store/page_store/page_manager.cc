#include "halv/src/tree_store/page_store/page_manager.h"

#include <bit>
#include <cerrno>
#include <cstring>

#include "morvane-common/fmt.h"

namespace halv::tree_store::page_store {

using morvane::common::err;
using morvane::common::io_error_from_errno;
using morvane::common::fatal;
using morvane::common::format;

namespace {

uint32_t checked_page_size(const PageManagerOptions& o) {
  KEL_ASSERT(std::has_single_bit(o.page_size) && o.page_size >= DB_HEADER_SIZE && o.page_size <= (1u << 28));
  return o.page_size;
}

uint8_t order_for(uint64_t size, uint32_t page_size) {
  uint64_t pages = (size + page_size - 1) / page_size;
  uint8_t k = 0;
  while ((uint64_t{1} << k) < pages) ++k;
  return k;
}

}  // namespace

CheckedLock::CheckedLock(morvane::common::PoisonMutex& mu) : mu_(mu) {
  mu_.lock();
  if (mu_.is_poisoned()) {
    mu_.unlock();
    fatal("page manager lock poisoned by an earlier failure");
  }
}

CheckedLock::~CheckedLock() { mu_.unlock(); }

PageManager::PageManager(std::unique_ptr<StorageBackend> backend, const PageManagerOptions& o)
    : storage_(std::move(backend), checked_page_size(o), o.read_cache_bytes, o.write_buffer_bytes),
      allocated_since_commit_(0, PageNumberHash{random_hash_seed()}) {}

Result<std::shared_ptr<PageManager>, DatabaseError> PageManager::open(std::unique_ptr<StorageBackend> backend,
                                                                      bool may_initialize,
                                                                      const PageManagerOptions& options) {
  std::shared_ptr<PageManager> pm(new PageManager(std::move(backend), options));
  auto st = pm->open_storage(may_initialize, options);
  if (!st.ok()) {
    // Nothing may be written back by the shutdown of a manager that never opened.
    pm->needs_recovery_.store(true);
    return err(std::move(st).error());
  }
  return pm;
}

Result<std::shared_ptr<PageManager>, DatabaseError> PageManager::open_path(const std::string& path,
                                                                           const PageManagerOptions& options) {
  // A missing database is built under a temporary name and renamed into place once its header
  // (with the magic) is synced, so a process killed while creating it leaves no file that every
  // later open would refuse. An existing file, empty ones included, is opened in place.
  for (int attempt = 0;; ++attempt) {
    auto existing = KEL_TRY(FileBackend::open_existing(path));
    if (existing) return open(std::move(existing), true, options);
    auto fresh = KEL_TRY(FileBackend::open_creation_file(path));
    auto pm = KEL_TRY(open(std::move(fresh), true, options));
    if (KEL_TRY(FileBackend::move_creation_file_into_place(path))) return pm;
    // Another process created the database meanwhile: open its file instead (a file that keeps
    // vanishing again is not chased forever).
    if (attempt == 2) return err(DatabaseError(StorageError::io(io_error_from_errno(EEXIST))));
  }
}

Status<StorageError> PageManager::create_file(const PageManagerOptions& o, uint64_t file_len) {
  uint32_t ps = page_size_;
  uint64_t tracker_pages =
      (RegionTracker::make(kInitialTrackerRegions).serialized_len() + ps - 1) / ps;
  uint64_t desired = tracker_pages * ps + std::max<uint64_t>(1'048'576, 10 * uint64_t{ps});
  DatabaseLayout layout = KEL_TRY(DatabaseLayout::calculate(desired, region_max_data_pages_, ps));
  if (layout.len() > file_len) KEL_TRY_STATUS(storage_.resize(layout.len()));

  Allocators allocators = Allocators::make(layout);
  uint64_t rec_pages = (allocators.region_tracker().serialized_len() + ps - 1) / ps;
  uint8_t k = 0;
  while ((uint64_t{1} << k) < rec_pages) ++k;
  auto index = allocators.region_allocators()[0].alloc(k);
  KEL_ASSERT(index.has_value());
  PageNumber tracker_page{0, *index, k};

  DatabaseHeader header = DatabaseHeader::make(
      layout, tracker_page, o.new_file_format_3 ? FILE_FORMAT_VERSION3 : FILE_FORMAT_VERSION2);
  // First without the magic: a file whose first 9 bytes are not the magic is never taken for a
  // finished database, so a crash before the second header write leaves a file that is refused.
  {
    auto page = KEL_TRY(storage_.write(0, DB_HEADER_SIZE, true));
    auto bytes = header.to_bytes(false);
    std::memcpy(page.mem().data(), bytes.data(), bytes.size());
  }
  KEL_TRY_STATUS(allocators.flush_to(tracker_page, layout, storage_));
  KEL_TRY_STATUS(storage_.flush_and_sync(false));
  KEL_TRY_STATUS(write_header(header));
  KEL_TRY_STATUS(storage_.flush_and_sync(false));
  return Unit{};
}

Status<DatabaseError> PageManager::open_storage(bool may_initialize, const PageManagerOptions& o) {
  uint32_t ps = page_size_ = o.page_size;
  uint64_t region_size = o.region_size.value_or(uint64_t{1} << 32);
  region_size = std::min(region_size, uint64_t{ps} << 20);
  KEL_ASSERT(std::has_single_bit(region_size) && region_size >= ps);
  region_max_data_pages_ = static_cast<uint32_t>(region_size / ps);

  uint64_t file_len = KEL_TRY(storage_.raw_file_len());
  bool has_magic = false;
  if (file_len >= kMagic.size()) {
    auto magic = KEL_TRY(storage_.read_direct(0, kMagic.size()));
    has_magic = std::memcmp(magic.data(), kMagic.data(), kMagic.size()) == 0;
  }
  if (!has_magic) {
    if (file_len != 0 || !may_initialize) return err(DatabaseError(StorageError::io(invalid_data_error())));
    KEL_TRY_STATUS(create_file(o, file_len));
    file_len = KEL_TRY(storage_.raw_file_len());
  }

  auto raw = KEL_TRY(storage_.read_direct(0, DB_HEADER_SIZE));
  auto [header, repair_info] = KEL_TRY(DatabaseHeader::from_bytes(raw));
  auto corrupted = [](std::string text) { return err(DatabaseError(StorageError::corrupted(std::move(text)))); };
  if (header.page_size != ps)
    return corrupted(format("page size {} of the file differs from the configured {}", header.page_size, ps));
  if (header.region_header_pages < region_header_pages(ps, header.region_max_data_pages))
    return corrupted("region header pages too few for the region allocator");
  if (header.layout().len() > file_len)
    return corrupted(format("file of {} bytes shorter than its layout ({} bytes)", file_len, header.layout().len()));

  // A primary slot that fails its checksum is not taken as it is, even in a cleanly closed file:
  // its roots cannot be trusted (a torn version byte even parses as an empty slot), so the slot
  // choice and the repair decide, as after a crash.
  bool recovery = header.recovery_required || header.layout().len() != file_len ||
                  repair_info.primary_slot_corrupt;
  if (recovery) {
    DatabaseLayout layout = KEL_TRY(DatabaseLayout::recalculate(
        file_len, header.region_header_pages, header.region_max_data_pages, ps));
    header.set_layout(layout);
    KEL_TRY(header.choose_primary_slot(repair_info));
    // The allocator state on disk does not match a re-derived layout: keep the file marked so that
    // the state is loaded or rebuilt before any commit (and again after a crash before that).
    header.recovery_required = true;
    KEL_TRY_STATUS(write_header(header));
    KEL_TRY_STATUS(storage_.flush_and_sync(false));
  }
  if (header.layout().len() != file_len)
    return corrupted(format("file of {} bytes does not end at a region boundary", file_len));

  DatabaseLayout layout = header.layout();
  file_format_version_ = header.primary().version;
  // Only a version-2 file keeps its region-tracker page: allocated, inside the file, rewritten at
  // close. A version-3 file keeps its allocator state in the "allocator_state" table alone; the
  // tracker page its header names was written once, at creation, is never read again and is free
  // in the saved state, so a commit may shrink the file past it.
  const PageNumber& tp = header.region_tracker;
  if (file_format_version_ != FILE_FORMAT_VERSION3 && !layout_holds(layout, tp))
    return corrupted(format("region tracker page {} outside the file", tp.to_string()));

  region_size_ = layout.full_region().len();
  region_header_size_ = uint64_t{header.region_header_pages} * ps;
  region_max_data_pages_ = header.region_max_data_pages;
  std::optional<Allocators> allocators;
  if (file_format_version_ > FILE_FORMAT_VERSION2 || header.recovery_required) {
    allocators = Allocators::make(layout);
  } else {
    allocators = KEL_TRY(Allocators::from_bytes(header, storage_));
  }
  {
    CheckedLock lock(state_mu_);
    allocators_ = std::move(allocators);
    header_ = header;
  }
  layout_len_.store(layout.len());
  needs_recovery_.store(recovery);
  return Unit{};
}

bool PageManager::needs_repair() const {
  CheckedLock lock(state_mu_);
  return header_.recovery_required;
}

bool PageManager::used_two_phase_commit() const {
  CheckedLock lock(state_mu_);
  return header_.two_phase_commit;
}

Status<StorageError> PageManager::begin_writable() {
  CheckedLock lock(state_mu_);
  KEL_ASSERT(!header_.recovery_required);
  header_.recovery_required = true;
  KEL_TRY_STATUS(write_header(header_));
  return storage_.flush_and_sync(false);
}

std::optional<BtreeHeader> PageManager::get_data_root() const {
  CheckedLock lock(state_mu_);
  return header_.primary().data_root;
}
std::optional<BtreeHeader> PageManager::get_system_root() const {
  CheckedLock lock(state_mu_);
  return header_.primary().system_root;
}
std::optional<BtreeHeader> PageManager::get_freed_root() const {
  CheckedLock lock(state_mu_);
  return header_.primary().freed_root;
}
Result<TransactionId, StorageError> PageManager::get_last_committed_transaction_id() const {
  morvane::common::PoisonLock lock(state_mu_);
  if (lock.poisoned()) return err(StorageError::lock_poisoned(CodeLocation::here()));
  return header_.primary().transaction_id;
}

DatabaseHeader PageManager::header_copy() const {
  CheckedLock lock(state_mu_);
  return header_;
}
Allocators PageManager::allocators_copy() const {
  CheckedLock lock(state_mu_);
  return *allocators_;
}

uint64_t PageManager::offset_of(const PageNumber& page) const {
  return uint64_t{page_size_} + uint64_t{page.region} * region_size_ + region_header_size_ +
         uint64_t{page.page_index} * (uint64_t{page_size_} << page.page_order);
}

Status<StorageError> PageManager::check_page(const PageNumber& page) const {
  // Page numbers come from pages of the file: they must name a block inside one region's data
  // pages and inside the file, or the offset arithmetic would read elsewhere.
  bool ok = page.page_order <= kMaxOrder &&
            ((uint64_t{page.page_index} + 1) << page.page_order) <= region_max_data_pages_;
  if (ok) {
    unsigned __int128 end = static_cast<unsigned __int128>(page_size_) + 
                            static_cast<unsigned __int128>(page.region) * region_size_ +
                            region_header_size_ +
                            static_cast<unsigned __int128>(page.page_index + 1ull) *
                                (uint64_t{page_size_} << page.page_order);
    ok = end <= layout_len_.load(std::memory_order_acquire);
  }
  if (!ok) return err(StorageError::corrupted(format("page {} lies outside the database file", page.to_string())));
  return Unit{};
}

Result<PageRef, StorageError> PageManager::get_page_hinted(const PageNumber& page, bool known_clean) const {
  KEL_TRY_STATUS(check_page(page));
  auto bytes = KEL_TRY(const_cast<CachedFile&>(storage_).read(offset_of(page), length_of(page), known_clean));
  return PageRef(std::move(bytes), page);
}

Result<WritablePage, StorageError> PageManager::get_page_mut(const PageNumber& page) {
  KEL_TRY_STATUS(check_page(page));
  auto w = KEL_TRY(storage_.write(offset_of(page), length_of(page), false));
  w.set_page_number(page);
  return w;
}

Result<WritablePage, StorageError> PageManager::allocate_tracked_page(uint64_t size, PageTracker& tracker) {
  auto page = KEL_TRY(allocate(size, true));
  tracker.on_allocate(page.page_number());
  return page;
}

void PageManager::set_layout_locked(const DatabaseLayout& layout) {
  header_.set_layout(layout);
  layout_len_.store(layout.len(), std::memory_order_release);
}

Status<StorageError> PageManager::grow_locked(uint8_t order) {
  DatabaseLayout current = header_.layout();
  uint64_t desired = growth_target_bytes(region_max_data_pages_, page_size_, header_.full_region_count,
                                         header_.trailing_region_data_pages, order);
  DatabaseLayout next = KEL_TRY(DatabaseLayout::calculate(desired, region_max_data_pages_, page_size_));
  KEL_ASSERT(next.len() >= current.len());
  auto r = storage_.resize(next.len());
  if (!r.ok()) {
    needs_recovery_.store(true);
    return r;
  }
  allocators_->resize_to(next);
  set_layout_locked(next);
  return Unit{};
}

Result<WritablePage, StorageError> PageManager::allocate(uint64_t size, bool transactional) {
  uint8_t order = order_for(size, page_size_);
  if (order > kMaxOrder) return err(StorageError::value_too_large(size));
  // No region has a block of a higher order than its capacity allows, however far the file grows
  // (the region size comes from the file's header).
  if ((uint64_t{1} << order) > region_max_data_pages_)
    return err(StorageError::corrupted(format("a page of {} bytes does not fit in a region of {} pages", size,
                                              region_max_data_pages_)));
  CheckedLock lock(state_mu_);
  auto page = allocators_->allocate(order);
  if (!page) {
    KEL_TRY_STATUS(grow_locked(order));
    page = allocators_->allocate(order);
    KEL_ASSERT(page.has_value());
  }
  if (transactional) {
    CheckedLock ulock(uncommitted_mu_);
    allocated_since_commit_.insert(*page);
  }
  auto w = KEL_TRY(storage_.write(offset_of(*page), length_of(*page), true));
  w.set_page_number(*page);
  return w;
}

void PageManager::free_in_region_locked(const PageNumber& page) {
  KEL_ASSERT(allocators_->contains(page));
  BuddyAllocator& a = allocators_->region_allocators()[page.region];
  // Freeing a page that is not handed out would let it be handed out twice.
  if (!a.is_allocated(page.page_index, page.page_order))
    fatal(format("page {} freed but not allocated", page.to_string()));
  a.free(page.page_index, page.page_order);
  allocators_->release(page);
  storage_.invalidate_cache(offset_of(page), length_of(page));
  storage_.cancel_pending_write(offset_of(page));
}

void PageManager::release_page(const PageNumber& page, PageTracker& tracker) {
  tracker.on_release(page);
  CheckedLock lock(state_mu_);
  free_in_region_locked(page);
}

void PageManager::free(const PageNumber& page, PageTracker& tracker) {
  {
    CheckedLock lock(uncommitted_mu_);
    allocated_since_commit_.erase(page);
  }
  release_page(page, tracker);
}

bool PageManager::out_for_writing(const PageNumber& page) { return storage_.is_out_for_writing(offset_of(page)); }

bool PageManager::free_if_uncommitted(const PageNumber& page, PageTracker& tracker) {
  bool was;
  {
    CheckedLock lock(uncommitted_mu_);
    was = allocated_since_commit_.erase(page) == 1;
  }
  if (was) release_page(page, tracker);
  return was;
}

Status<StorageError> PageManager::check_freeable(const PageNumber& page, std::string_view named_by) const {
  auto refuse = [&](const char* why) {
    return err(StorageError::corrupted(format("{} names page {}, which {}", named_by, page.to_string(), why)));
  };
  if (!check_page(page).ok()) return refuse("lies outside the database file");
  {
    CheckedLock lock(state_mu_);
    if (!allocators_->contains(page) ||
        !allocators_->region_allocators()[page.region].is_allocated(page.page_index, page.page_order))
      return refuse("is not an allocated page");
  }
  if (uncommitted(page)) return refuse("the transaction being committed allocated");
  return Unit{};
}

bool PageManager::uncommitted(const PageNumber& page) const {
  CheckedLock lock(uncommitted_mu_);
  return allocated_since_commit_.count(page) != 0;
}

void PageManager::rollback_uncommitted_writes() {
  KEL_ASSERT(!needs_recovery());
  CheckedLock lock(state_mu_);
  CheckedLock ulock(uncommitted_mu_);
  for (const PageNumber& page : allocated_since_commit_) free_in_region_locked(page);
  allocated_since_commit_.clear();
}

Status<StorageError> PageManager::write_header(const DatabaseHeader& header) {
  auto page = KEL_TRY(storage_.write(0, DB_HEADER_SIZE, true));
  auto bytes = header.to_bytes(true);
  std::memcpy(page.mem().data(), bytes.data(), bytes.size());
  return Unit{};
}

}  // namespace halv::tree_store::page_store
