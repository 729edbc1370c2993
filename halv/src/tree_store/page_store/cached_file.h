// CachedFile: the page cache over the storage backend.
//
// A read cache of whole pages in 131 stripes (a page at offset o lives in stripe o mod 131, each
// behind a reader-writer lock) and a write buffer of dirty pages (one reader-writer lock) with byte
// budgets, plus an I/O-failure latch: after the first failed backend call every latched operation
// fails with StorageError::PreviousIo until the database is reopened.
//
// Page bytes are shared by reference count; a page taken out for writing is held by its
// WritablePage alone (bytes that a reader still holds are copied first).
//
// Lock order (the database's, outermost first): the page manager's state lock, its set of pages
// allocated since the last commit, then the write-buffer lock, then one stripe lock; never two
// stripe locks at once and never the reverse. The two locks here are annotated SharedMutexes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "halv/src/tree_store/page_store/backend.h"
#include "halv/src/tree_store/page_store/base.h"
#include "halv/src/tree_store/page_store/error.h"
#include "halv/src/tree_store/page_store/lru_cache.h"
#include "morvane-common/sync.h"
#include "morvane-common/thread_annotations.h"

namespace halv::tree_store::page_store {

using PageBytes = std::vector<uint8_t>;
using SharedPageBytes = std::shared_ptr<const PageBytes>;

inline constexpr size_t kReadCacheStripes = 131;

struct WriteBuffer {
  // Readers look pages up under the shared lock (the LRU mark is atomic); every change of the map
  // takes it exclusively. Taken before any stripe lock, after the page manager's locks.
  morvane::common::SharedMutex mu;
  // An empty value: the page is out for writing.
  LruCache<std::optional<std::shared_ptr<PageBytes>>> cache GUARDED_BY(mu);
  // cache.len(), written under the exclusive lock: readers skip the lock while it is 0 (a page
  // being put into the buffer at that moment is not one a reader may read).
  std::atomic<size_t> entries{0};
  void note_size() REQUIRES(mu) { entries.store(cache.len(), std::memory_order_release); }
};

// Exclusive, mutable access to one page's bytes; dropping it hands them back to the write buffer.
class WritablePage {
 public:
  WritablePage(std::shared_ptr<WriteBuffer> buffer, uint64_t offset, std::shared_ptr<PageBytes> bytes)
      : buffer_(std::move(buffer)), offset_(offset), bytes_(std::move(bytes)) {}
  WritablePage(WritablePage&&) noexcept = default;
  WritablePage& operator=(WritablePage&& other) noexcept;
  WritablePage(const WritablePage&) = delete;
  WritablePage& operator=(const WritablePage&) = delete;
  ~WritablePage() { release(); }

  std::span<uint8_t> mem() { return {bytes_->data(), bytes_->size()}; }
  std::span<const uint8_t> mem() const { return {bytes_->data(), bytes_->size()}; }
  uint64_t offset() const { return offset_; }
  const PageNumber& page_number() const { return page_; }
  void set_page_number(PageNumber p) { page_ = p; }

 private:
  void release();
  std::shared_ptr<WriteBuffer> buffer_;
  uint64_t offset_;
  std::shared_ptr<PageBytes> bytes_;
  PageNumber page_;
};

class CachedFile {
 public:
  CachedFile(std::unique_ptr<StorageBackend> backend, uint32_t page_size,
             uint64_t max_read_cache_bytes, uint64_t max_write_buffer_bytes);
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;

  Result<uint64_t, StorageError> raw_file_len();
  Result<std::vector<uint8_t>, StorageError> read_direct(uint64_t offset, size_t len);
  Result<SharedPageBytes, StorageError> read(uint64_t offset, size_t len, bool known_clean);
  Result<WritablePage, StorageError> write(uint64_t offset, size_t len, bool overwrite);
  Status<StorageError> flush();
  Status<StorageError> flush_and_sync(bool eventual);
  Status<StorageError> sync_data(bool eventual);  // the backend's sync, through the latch
  Status<StorageError> resize(uint64_t len);
  void cancel_pending_write(uint64_t offset);
  // Whether the page at `offset` is taken for writing now (a WritablePage of it is alive).
  bool is_out_for_writing(uint64_t offset);
  void invalidate_cache(uint64_t offset, size_t len);
  void invalidate_cache_all();

  bool io_failed() const { return io_failed_.load(std::memory_order_acquire); }
  uint32_t page_size() const { return page_size_; }
  uint64_t read_cache_bytes() const { return read_cache_bytes_.load(); }
  uint64_t write_buffer_bytes() const { return write_buffer_bytes_.load(); }
  // Whether the write buffer holds a page at `offset` (tests).
  bool write_buffer_holds(uint64_t offset);
  bool read_cache_holds(uint64_t offset);

 private:
  struct Stripe {
    // The innermost lock: taken last, and never together with another stripe's.
    morvane::common::SharedMutex mu;
    LruCache<std::shared_ptr<PageBytes>> cache GUARDED_BY(mu);
  };
  template <class T>
  Result<T, StorageError> latched(Result<T, IoErrorPtr> r);
  Stripe& stripe(uint64_t offset) { return stripes_[offset % kReadCacheStripes]; }
  // Writes evicted write-buffer pages until `len` bytes are freed.
  Status<StorageError> evict_write_buffer(size_t len) REQUIRES(write_buffer_->mu);

  std::unique_ptr<StorageBackend> backend_;
  std::atomic<bool> io_failed_{false};
  uint32_t page_size_;
  std::array<Stripe, kReadCacheStripes> stripes_;
  uint64_t max_read_cache_bytes_;
  std::atomic<uint64_t> read_cache_bytes_{0};
  std::shared_ptr<WriteBuffer> write_buffer_;
  uint64_t max_write_buffer_bytes_;
  std::atomic<uint64_t> write_buffer_bytes_{0};
};

}  // namespace halv::tree_store::page_store
