// PageManager: the transactional memory of the database file.
//
// It owns the page cache over the locked file, the in-memory header with its two commit slots and
// the page allocators. It hands pages to the B-tree layer, remembers the pages allocated since the
// last commit, grows the file when no region has room, and commits (page_manager_commit.cc).
//
// Lock order: state_mu_, then uncommitted_mu_, then the page cache's locks; never the reverse.
// get_page / get_page_hinted / get_page_mut take no page-manager lock. Both locks are poisoned by a
// fatal error inside them; taking a poisoned one stops the program, except in
// get_last_committed_transaction_id, which reports StorageError::LockPoisoned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "halv/src/tree_store/page_store/backend.h"
#include "halv/src/tree_store/page_store/base.h"
#include "halv/src/tree_store/page_store/cached_file.h"
#include "halv/src/tree_store/page_store/error.h"
#include "halv/src/tree_store/page_store/header.h"
#include "halv/src/tree_store/page_store/region.h"
#include "morvane-common/byte_order.h"
#include "morvane-common/sync.h"
#include "morvane-common/thread_annotations.h"

namespace halv::tree_store::page_store {

using TransactionId = uint64_t;

// Read-only page handle: shared bytes (page_size << order of them) and the page number.
class PageRef {
 public:
  PageRef(SharedPageBytes bytes, PageNumber page) : bytes_(std::move(bytes)), page_(page) {}
  std::span<const uint8_t> memory() const { return {bytes_->data(), bytes_->size()}; }
  const PageNumber& page_number() const { return page_; }
  const SharedPageBytes& shared_bytes() const { return bytes_; }

 private:
  SharedPageBytes bytes_;
  PageNumber page_;
};

// Key of the "allocator_state" system table: tag (0 region allocator, 1 region tracker,
// 2 transaction id), then the region number (0 for tags 1 and 2). Orders by tag, then region.
struct AllocatorStateKey {
  uint8_t tag = 0;
  uint32_t region = 0;
  static AllocatorStateKey region_key(uint32_t r) { return {0, r}; }
  static AllocatorStateKey tracker_key() { return {1, 0}; }
  static AllocatorStateKey transaction_id_key() { return {2, 0}; }
  std::array<uint8_t, 5> to_bytes() const {
    std::array<uint8_t, 5> b{tag};
    morvane::common::store_le<uint32_t>(b.data() + 1, region);
    return b;
  }
  auto operator<=>(const AllocatorStateKey&) const = default;
};

// What the page manager needs of the "allocator_state" table; the table layer implements it over
// a B-tree. insert may allocate pages; insert_inplace overwrites a value of the same length and
// must neither allocate nor free.
class AllocatorStateTable {
 public:
  virtual ~AllocatorStateTable() = default;
  virtual Result<std::optional<std::vector<uint8_t>>, StorageError> get(const AllocatorStateKey& key) = 0;
  virtual Status<StorageError> insert(const AllocatorStateKey& key, std::span<const uint8_t> value) = 0;
  virtual Status<StorageError> insert_inplace(const AllocatorStateKey& key,
                                              std::span<const uint8_t> value) = 0;
  // The values of keys (0, 0) .. (0, 2^32-1), in key order.
  virtual Result<std::vector<std::vector<uint8_t>>, StorageError> region_states() = 0;
};

struct PageManagerOptions {
  uint32_t page_size = 4096;
  std::optional<uint64_t> region_size;  // none: 4 GiB; reduced to page_size x 2^20 when larger
  uint64_t read_cache_bytes = 966'367'638;
  uint64_t write_buffer_bytes = 107'374'182;
  bool new_file_format_3 = false;
};

// Holds a page-manager lock; a lock poisoned by an earlier fatal error stops the program.
class SCOPED_CAPABILITY CheckedLock {
 public:
  explicit CheckedLock(morvane::common::PoisonMutex& mu) ACQUIRE(mu);
  ~CheckedLock() RELEASE();
  CheckedLock(const CheckedLock&) = delete;
  CheckedLock& operator=(const CheckedLock&) = delete;

 private:
  morvane::common::PoisonMutex& mu_;
};

class PageManager {
 public:
  // Opens (or, for an empty file with may_initialize, creates) the database over the backend:
  // the file checks, the recovery path after an unclean close, and the allocator state.
  static Result<std::shared_ptr<PageManager>, DatabaseError> open(std::unique_ptr<StorageBackend> backend,
                                                                  bool may_initialize,
                                                                  const PageManagerOptions& options);
  // The file at `path`, created when missing (never truncated) and locked for this handle. A new
  // file is built as "<path>.creating" and renamed to `path` once complete (FileBackend):
  // "Database already open. Cannot acquire lock." while another handle, in this process or
  // another, has it open.
  static Result<std::shared_ptr<PageManager>, DatabaseError> open_path(const std::string& path,
                                                                       const PageManagerOptions& options);
  // The clean shutdown: allocator state to the region headers (version 2), recovery_required
  // cleared, all synced. Skipped while unwinding or when the state needs recovery.
  ~PageManager();
  PageManager(const PageManager&) = delete;
  PageManager& operator=(const PageManager&) = delete;

  bool needs_repair() const;
  bool needs_recovery() const { return needs_recovery_.load(std::memory_order_acquire); }
  // A commit failed after changing the allocation: the in-memory state is unsure until the next
  // open repairs it. No commit may follow and the clean shutdown writes nothing.
  void latch_needs_recovery() { needs_recovery_.store(true, std::memory_order_release); }
  bool used_two_phase_commit() const;
  uint8_t file_format_version() const { return file_format_version_; }
  uint32_t get_page_size() const { return page_size_; }
  bool io_failed() const { return storage_.io_failed(); }
  CachedFile& storage() { return storage_; }
  Status<StorageError> begin_writable();

  std::optional<BtreeHeader> get_data_root() const;
  std::optional<BtreeHeader> get_system_root() const;
  std::optional<BtreeHeader> get_freed_root() const;
  Result<TransactionId, StorageError> get_last_committed_transaction_id() const;

  // A page number outside the file (or of an impossible order) is Corrupted.
  Result<PageRef, StorageError> get_page(const PageNumber& page) const { return get_page_hinted(page, false); }
  Result<PageRef, StorageError> get_page_hinted(const PageNumber& page, bool known_clean) const;
  Result<WritablePage, StorageError> get_page_mut(const PageNumber& page);

  Result<WritablePage, StorageError> allocate_tracked_page(uint64_t size_in_bytes, PageTracker& tracker);
  Result<WritablePage, StorageError> allocate(uint64_t size_in_bytes, bool transactional);
  void free(const PageNumber& page, PageTracker& tracker);
  bool free_if_uncommitted(const PageNumber& page, PageTracker& tracker);
  // Whether a WritablePage of `page` is alive.
  bool out_for_writing(const PageNumber& page);
  // Whether `page`, which the file names for freeing (`named_by`: a page list, a replaced tree
  // page), can be given back: it must lie inside the file, be handed out, and not be one of the
  // pages allocated since the last commit. Corrupted otherwise, naming the page and its lister.
  // Commits check every such page before anything is applied, so free() never meets a bad one.
  Status<StorageError> check_freeable(const PageNumber& page, std::string_view named_by) const;
  bool uncommitted(const PageNumber& page) const;
  void rollback_uncommitted_writes();

  // Durable commit of the three roots through the secondary slot (see page_manager_commit.cc).
  Status<StorageError> commit(std::optional<BtreeHeader> data_root, std::optional<BtreeHeader> system_root,
                              std::optional<BtreeHeader> freed_root, TransactionId transaction_id,
                              bool eventual, bool two_phase);

  // Allocator-state persistence in the "allocator_state" table.
  Result<uint32_t, StorageError> reserve_allocator_state(AllocatorStateTable& table, TransactionId id);
  Result<bool, StorageError> try_save_allocator_state(AllocatorStateTable& table, uint32_t region_count);
  Result<bool, StorageError> is_valid_allocator_state(AllocatorStateTable& table) const;
  Status<StorageError> load_allocator_state(AllocatorStateTable& table);

  // Repair hooks.
  void begin_repair();
  void use_secondary_slot();
  void mark_page_allocated(const PageNumber& page);
  Status<StorageError> end_repair();

  // For tests and accounting.
  DatabaseHeader header_copy() const;
  Allocators allocators_copy() const;
  uint64_t layout_len() const { return layout_len_.load(); }

 private:
  struct Config {
    uint32_t page_size;
    uint32_t region_max_data_pages;
  };
  PageManager(std::unique_ptr<StorageBackend> backend, const PageManagerOptions& options);
  Status<DatabaseError> open_storage(bool may_initialize, const PageManagerOptions& options);
  Status<StorageError> create_file(const PageManagerOptions& options, uint64_t file_len);

  uint64_t offset_of(const PageNumber& page) const;
  uint64_t length_of(const PageNumber& page) const { return uint64_t{page_size_} << page.page_order; }
  Status<StorageError> check_page(const PageNumber& page) const;
  // Callers hold state_mu_.
  Status<StorageError> grow_locked(uint8_t order) REQUIRES(state_mu_);
  void free_in_region_locked(const PageNumber& page) REQUIRES(state_mu_);
  Status<StorageError> write_header(const DatabaseHeader& header);
  Status<StorageError> ensure_region_tracker_page();
  void release_page(const PageNumber& page, PageTracker& tracker);
  void set_layout_locked(const DatabaseLayout& layout) REQUIRES(state_mu_);
  void clean_shutdown();

  CachedFile storage_;
  uint32_t page_size_ = 0;
  uint32_t region_max_data_pages_ = 0;
  uint64_t region_size_ = 0;
  uint64_t region_header_size_ = 0;
  uint8_t file_format_version_ = FILE_FORMAT_VERSION2;

  mutable morvane::common::PoisonMutex state_mu_ ACQUIRED_BEFORE(uncommitted_mu_);
  DatabaseHeader header_ GUARDED_BY(state_mu_);
  std::optional<Allocators> allocators_ GUARDED_BY(state_mu_);

  mutable morvane::common::PoisonMutex uncommitted_mu_;
  std::unordered_set<PageNumber, PageNumberHash> allocated_since_commit_ GUARDED_BY(uncommitted_mu_);

  std::atomic<bool> needs_recovery_{false};
  std::atomic<uint64_t> layout_len_{0};  // the file length the layout covers; bounds page reads
};

}  // namespace halv::tree_store::page_store
