/*
 * Serves page reads and writes from memory and goes to the backend on a miss, under budget
 * pressure, or at a flush. A page taken with write leaves the read cache, and an empty slot stands
 * for it in the write buffer until its WritablePage hands the bytes back. From there it reaches
 * the backend through eviction or flush, and flush also moves written pages into the read cache
 * while the budget lasts. Two atomic counters track the bytes of each cache, so whoever adds or
 * removes a page must adjust the matching one.
 */
#include "halv/src/tree_store/page_store/cached_file.h"

#include "morvane-common/fmt.h"

namespace halv::tree_store::page_store {

using morvane::common::err;
using morvane::common::ExclusiveLock;
using morvane::common::fatal;
using morvane::common::format;
using morvane::common::SharedLock;

// The page held so far goes back to its buffer first, while offset_ still names its slot. Moving
// buffer_ out leaves other without a buffer, so its destructor returns nothing a second time.
WritablePage& WritablePage::operator=(WritablePage&& other) noexcept {
  if (this != &other) {
    release();
    buffer_ = std::move(other.buffer_);
    offset_ = other.offset_;
    bytes_ = std::move(other.bytes_);
    page_ = other.page_;
  }
  return *this;
}

// Puts the bytes into the empty slot that CachedFile::write left at this offset. The byte counter
// and the entry count stay as they are, because write already counted the page when it handed it
// out. A null buffer_ marks a moved-from or already released page.
void WritablePage::release() {
  if (!buffer_) return;
  ExclusiveLock lock(buffer_->mu);
  auto* slot = buffer_->cache.get_mut(offset_);
  KEL_ASSERT(slot != nullptr && !slot->has_value());
  *slot = std::move(bytes_);
  buffer_.reset();
}

// The write buffer is shared rather than owned outright because each WritablePage keeps a
// reference to it, so a page can still be released after the CachedFile is gone.
CachedFile::CachedFile(std::unique_ptr<StorageBackend> backend, uint32_t page_size,
                       uint64_t max_read_cache_bytes, uint64_t max_write_buffer_bytes)
    : backend_(std::move(backend)),
      page_size_(page_size),
      max_read_cache_bytes_(max_read_cache_bytes),
      write_buffer_(std::make_shared<WriteBuffer>()),
      max_write_buffer_bytes_(max_write_buffer_bytes) {}

namespace {

// A page cached with another length than the one asked for: the file names two overlapping pages
// of different orders, which only damage (or a hostile file) produces.
StorageError inconsistency(size_t wanted, size_t cached, uint64_t offset) {
  return StorageError::corrupted(format("cache inconsistency {} != {} for offset {}", wanted, cached, offset));
}

}  // namespace

// Passes a backend result through and sets the latch on failure. Only backend failures set it: a
// Corrupted error built in this class leaves later I/O possible.
template <class T>
Result<T, StorageError> CachedFile::latched(Result<T, IoErrorPtr> r) {
  if (!r.ok()) {
    io_failed_.store(true, std::memory_order_release);
    return err(StorageError::io(std::move(r).error()));
  }
  return std::move(r).value();
}

// Returns from the enclosing function or lambda. Callers that must undo something on failure wrap
// the check and the backend call in a lambda, so that the return ends only the lambda and the
// cleanup after it still runs.
#define KEL_CHECK_LATCH() \
  if (io_failed_.load(std::memory_order_acquire)) return err(StorageError::previous_io())

Result<uint64_t, StorageError> CachedFile::raw_file_len() {
  KEL_CHECK_LATCH();
  return latched(backend_->len());
}

// Bypasses both caches: pages still waiting in the write buffer are not seen, and the result is
// not cached.
Result<std::vector<uint8_t>, StorageError> CachedFile::read_direct(uint64_t offset, size_t len) {
  KEL_CHECK_LATCH();
  return latched(backend_->read(offset, len));
}

// Looks in the write buffer, then in the page's stripe, then in the backend. known_clean skips the
// first step, so the caller must be sure that no newer bytes for this offset are buffered.
Result<SharedPageBytes, StorageError> CachedFile::read(uint64_t offset, size_t len, bool known_clean) {
  if (!known_clean && write_buffer_->entries.load(std::memory_order_acquire) != 0) {
    SharedLock lock(write_buffer_->mu);
    if (auto* slot = write_buffer_->cache.get(offset)) {
      // A page out for writing is never read: its holder alone may touch it.
      if (!slot->has_value()) fatal(format("page at offset {} read while out for writing", offset));
      // Shares the buffered bytes without copying. The raised reference count is what makes a
      // later write copy them before changing them.
      return SharedPageBytes(**slot);
    }
  }
  Stripe& s = stripe(offset);
  {
    SharedLock lock(s.mu);
    if (auto* hit = s.cache.get(offset)) {
      // Pages of two orders can start at one offset only when a damaged file names both.
      if ((*hit)->size() != len) return err(inconsistency(len, (*hit)->size(), offset));
      return SharedPageBytes(*hit);
    }
  }
  // Checked only after both lookups, so pages in memory stay readable once the latch is set.
  KEL_CHECK_LATCH();
  auto bytes = latched(backend_->read(offset, len));
  if (!bytes.ok()) return err(std::move(bytes).error());
  auto page = std::make_shared<PageBytes>(std::move(bytes).value());
  // No stripe lock is held during the backend read, so two readers can miss on the same page and
  // both load it. Each adds len here, and the later insert subtracts the copy it replaces, which
  // leaves the page counted once.
  uint64_t total = read_cache_bytes_.fetch_add(len) + len;
  ExclusiveLock lock(s.mu);
  if (auto old = s.cache.insert(offset, page)) read_cache_bytes_.fetch_sub((*old)->size());
  if (len > 0 && total > max_read_cache_bytes_) {
    uint64_t removed = 0;
    // Eviction looks only at this stripe and frees at least len bytes unless the stripe runs
    // empty. For len 8192 and victims of 4096 bytes, it removes two. The page just inserted may
    // itself be a victim; the local reference keeps it alive for the caller.
    while (removed < len) {
      auto victim = s.cache.pop_lowest_priority();
      if (!victim) break;
      removed += victim->second->size();
    }
    read_cache_bytes_.fetch_sub(removed);
  }
  return SharedPageBytes(page);
}

// Success does not promise that len bytes were freed: if the remaining pages are all out for
// writing, the buffer is allowed to exceed its budget.
Status<StorageError> CachedFile::evict_write_buffer(size_t len) {
  auto& cache = write_buffer_->cache;
  uint64_t written = 0;
  size_t put_back_in_a_row = 0;
  while (written < len && cache.len() > 0 && put_back_in_a_row < cache.len()) {
    auto victim = cache.pop_lowest_priority();
    if (!victim) break;
    if (!victim->second.has_value()) {
      // The empty slot has to go back, since release asserts that it finds one. The run counter
      // ends the loop once as many slots in a row were put back as there are entries, for example
      // after three when three pages are left and all are out.
      cache.insert(victim->first, std::nullopt);
      ++put_back_in_a_row;
      continue;
    }
    put_back_in_a_row = 0;
    std::shared_ptr<PageBytes> page = *victim->second;
    auto w = [&]() -> Status<StorageError> {
      KEL_CHECK_LATCH();
      return latched(backend_->write(victim->first, *page));
    }();
    if (!w.ok()) {
      // The backend did not take the page, so it returns to the buffer and stays counted. The
      // entry count is refreshed because earlier rounds may have removed pages.
      cache.insert(victim->first, std::move(page));
      write_buffer_->note_size();
      return w;
    }
    write_buffer_bytes_.fetch_sub(page->size());
    written += page->size();
  }
  write_buffer_->note_size();
  return Unit{};
}

// Hands out a page as its only writable copy. overwrite merely saves the backend read on a miss: a
// page found in either cache comes with its old bytes, so the caller cannot count on zeros.
Result<WritablePage, StorageError> CachedFile::write(uint64_t offset, size_t len, bool overwrite) {
  KEL_ASSERT(offset % page_size_ == 0);
  ExclusiveLock lock(write_buffer_->mu);
  std::shared_ptr<PageBytes> from_cache;
  {
    Stripe& s = stripe(offset);
    ExclusiveLock slock(s.mu);
    // Taken out of the read cache so that no reader finds the old version there while the new one
    // is being written.
    if (auto cached = s.cache.remove(offset)) {
      read_cache_bytes_.fetch_sub((*cached)->size());
      if ((*cached)->size() != len) return err(inconsistency(len, (*cached)->size(), offset));
      from_cache = std::move(*cached);
    }
  }
  auto& cache = write_buffer_->cache;
  if (auto* slot = cache.get_mut(offset)) {
    // Only a damaged file gets here: a branch naming one of its ancestors, or a page handed out
    // while the tree still uses it. The write in progress keeps its bytes; this one is refused.
    if (!slot->has_value()) {
      return err(StorageError::corrupted(format("page at offset {} taken for writing twice", offset)));
    }
    // This page was counted when it first entered the buffer, so no budget is reserved on this
    // path.
    std::shared_ptr<PageBytes> bytes = std::move(**slot);
    slot->reset();
    // A reader still holding these bytes must not see them change.
    if (bytes.use_count() > 1) bytes = std::make_shared<PageBytes>(*bytes);
    return WritablePage(write_buffer_, offset, std::move(bytes));
  }
  // The bytes are reserved before evicting, and both failure paths below give them back.
  uint64_t total = write_buffer_bytes_.fetch_add(len) + len;
  if (len > 0 && total > max_write_buffer_bytes_) {
    auto ev = evict_write_buffer(len);
    if (!ev.ok()) {
      write_buffer_bytes_.fetch_sub(len);
      return err(std::move(ev).error());
    }
  }
  std::shared_ptr<PageBytes> bytes;
  if (from_cache) {
    bytes = from_cache.use_count() > 1 ? std::make_shared<PageBytes>(*from_cache) : std::move(from_cache);
  } else if (overwrite) {
    bytes = std::make_shared<PageBytes>(len, 0);
  } else {
    auto r = [&]() -> Result<std::vector<uint8_t>, StorageError> {
      KEL_CHECK_LATCH();
      return latched(backend_->read(offset, len));
    }();
    if (!r.ok()) {
      write_buffer_bytes_.fetch_sub(len);
      return err(std::move(r).error());
    }
    bytes = std::make_shared<PageBytes>(std::move(r).value());
  }
  // The lookup above found no entry and the lock has been held since, so the insert cannot replace
  // one. The empty slot makes reads and second writes of this offset fail until release fills it.
  KEL_ASSERT(!cache.insert(offset, std::nullopt).has_value());
  cache.get_mut(offset);  // marked, as a page just taken is in use
  write_buffer_->note_size();
  return WritablePage(write_buffer_, offset, std::move(bytes));
}

// Works in two passes: first every page is written, then the pages move to the read cache. No page
// may be out for writing.
Status<StorageError> CachedFile::flush() {
  ExclusiveLock lock(write_buffer_->mu);
  auto& cache = write_buffer_->cache;
  Status<StorageError> result = Unit{};
  // The page at offset 0 (the database header) goes last: a process that dies during the flush
  // never leaves a header naming pages that were not written yet.
  auto write_one = [&](uint64_t offset, std::optional<std::shared_ptr<PageBytes>>& slot) {
    if (!result.ok()) return;
    if (!slot.has_value()) fatal(format("flush while the page at offset {} is out for writing", offset));
    result = [&]() -> Status<StorageError> {
      KEL_CHECK_LATCH();
      return latched(backend_->write(offset, **slot));
    }();
  };
  cache.for_each([&](uint64_t offset, std::optional<std::shared_ptr<PageBytes>>& slot) {
    if (offset != 0) write_one(offset, slot);
  });
  if (auto* header = cache.get_mut(0)) write_one(0, *header);
  // After a failure the buffer still holds all its pages, including those already written, so
  // reads keep finding them.
  if (!result.ok()) return result;
  bool moving = true;
  cache.for_each([&](uint64_t offset, std::optional<std::shared_ptr<PageBytes>>& slot) {
    if (!moving) return;
    // All pages are on the backend by now, so once the read budget is reached the rest can simply
    // be dropped with the clear below.
    std::shared_ptr<PageBytes> page = std::move(*slot);
    uint64_t total = read_cache_bytes_.fetch_add(page->size()) + page->size();
    if (total > max_read_cache_bytes_) {
      read_cache_bytes_.fetch_sub(page->size());
      moving = false;
      return;
    }
    Stripe& s = stripe(offset);
    ExclusiveLock slock(s.mu);
    if (auto old = s.cache.insert(offset, std::move(page))) read_cache_bytes_.fetch_sub((*old)->size());
  });
  write_buffer_bytes_.store(0);
  cache.clear();
  write_buffer_->note_size();
  return Unit{};
}

Status<StorageError> CachedFile::sync_data(bool eventual) {
  KEL_CHECK_LATCH();
  return latched(backend_->sync_data(eventual));
}

Status<StorageError> CachedFile::flush_and_sync(bool eventual) {
  KEL_TRY_STATUS(flush());
  return sync_data(eventual);
}

// Cached pages are dropped first, so none from beyond a shortened end can be served. Pages in the
// write buffer are left alone.
Status<StorageError> CachedFile::resize(uint64_t len) {
  invalidate_cache_all();
  KEL_CHECK_LATCH();
  return latched(backend_->set_len(len));
}

void CachedFile::cancel_pending_write(uint64_t offset) {
  KEL_ASSERT(offset % page_size_ == 0);
  ExclusiveLock lock(write_buffer_->mu);
  auto* slot = write_buffer_->cache.get_mut(offset);
  // No entry is an ordinary case: the page was not written since the last flush, or it was already
  // evicted to the backend.
  if (slot == nullptr) return;
  if (!slot->has_value()) fatal(format("page at offset {} freed while out for writing", offset));
  write_buffer_bytes_.fetch_sub((**slot)->size());
  write_buffer_->cache.erase(offset);
  write_buffer_->note_size();
}

bool CachedFile::is_out_for_writing(uint64_t offset) {
  ExclusiveLock lock(write_buffer_->mu);
  auto* slot = write_buffer_->cache.get_mut(offset);
  return slot != nullptr && !slot->has_value();
}

void CachedFile::invalidate_cache(uint64_t offset, size_t len) {
  Stripe& s = stripe(offset);
  ExclusiveLock lock(s.mu);
  // A cached length other than `len` (a damaged file naming pages of two orders at one offset) is
  // reported by the next read or write of that offset; here the page just goes.
  (void)len;
  if (auto removed = s.cache.remove(offset)) read_cache_bytes_.fetch_sub((*removed)->size());
}

// Locks one stripe at a time, so a concurrent read may refill a stripe that was already cleared.
void CachedFile::invalidate_cache_all() {
  for (Stripe& s : stripes_) {
    ExclusiveLock lock(s.mu);
    uint64_t removed = 0;
    s.cache.for_each([&](uint64_t, std::shared_ptr<PageBytes>& page) { removed += page->size(); });
    s.cache.clear();
    read_cache_bytes_.fetch_sub(removed);
  }
}

// Also true for a page that is out for writing, since its empty slot counts as an entry.
bool CachedFile::write_buffer_holds(uint64_t offset) {
  SharedLock lock(write_buffer_->mu);
  return write_buffer_->cache.contains(offset);
}

bool CachedFile::read_cache_holds(uint64_t offset) {
  Stripe& s = stripe(offset);
  SharedLock lock(s.mu);
  return s.cache.contains(offset);
}

}  // namespace halv::tree_store::page_store
