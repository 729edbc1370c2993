// StoreReader: reads a document store (FORMAT.md): finds a document's block through the skip
// index, keeps recently used decompressed blocks in an LRU cache, and walks all documents raw.
//
// Thread safety: get_document_bytes() and read_block() may run on many threads at once; the cache
// map is guarded by its mutex (never held while reading or decompressing), the counters are atomic
// and everything else is immutable after open().
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "morvane-common/bitset.h"
#include "morvane-common/file_slice.h"
#include "morvane-common/sync.h"
#include "morvane-common/thread_annotations.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/schema/value.h"
#include "morvane/src/store/compressor.h"
#include "morvane/src/store/index/skip_index.h"

namespace morvane::store {

class StoreReader;

// Layer-0 checkpoints of a store in document order. A block of checkpoints that cannot be decoded
// is an error (a walk that stopped there would silently drop the documents after it).
class CheckpointScan {
 public:
  explicit CheckpointScan(LayerCursor cursor) : cursor_(std::move(cursor)) {}
  common::Result<std::optional<Checkpoint>, common::IoErrorPtr> next() { return cursor_.next(); }

 private:
  LayerCursor cursor_;
};

// Every alive document's bytes in id order. next() answers none at the end; an error item ends
// the walk.
class RawDocIter {
 public:
  std::optional<common::Result<common::OwnedBytes, EngineError>> next();

 private:
  friend class StoreReader;
  RawDocIter(const StoreReader* reader, std::optional<common::ReadOnlyBitSet> alive);

  // Moves to the next alive document: its block and its position in the block.
  bool iter_alive_raw();
  common::Result<common::OwnedBytes, EngineError> iter_raw_next();
  void enter_block();

  const StoreReader* reader_;
  std::optional<common::ReadOnlyBitSet> alive_;
  std::optional<CheckpointScan> scan_;
  std::optional<Checkpoint> current_;
  std::optional<common::Result<common::OwnedBytes, common::IoErrorPtr>> block_;
  std::optional<EngineError> setup_error_;
  uint32_t position_ = 0;
  uint32_t next_doc_ = 0;
  uint32_t last_doc_ = 0;
};

class StoreReader {
 public:
  // `path`, the store's file name (empty: none), is named by the errors of the document reads
  // below: damaged bytes are DataCorruption in that file at the document (error/damage.h).
  static common::Result<StoreReader, common::IoErrorPtr> open(const common::FileSlice& file,
                                                              size_t cache_num_blocks, std::string path = {});

  Compressor compressor() const { return compressor_; }
  // The store's file name given to open() (empty: none).
  const std::string& path() const { return path_; }
  // Every byte before the skip index.
  common::Result<common::OwnedBytes, common::IoErrorPtr> read_data_section() const;
  CheckpointScan checkpoint_scan() const { return CheckpointScan(skip_index_->layer0()); }

  // The decompressed block of a checkpoint, from the cache when it is there.
  common::Result<common::OwnedBytes, common::IoErrorPtr> read_block(const Checkpoint& c) const;

  // The byte range [start, end) of the document at `position` of a decompressed block.
  static common::Result<std::pair<size_t, size_t>, EngineError> doc_bytes_in_block(
      const common::OwnedBytes& block, uint32_t position);

  // A document's stored bytes, a view sharing its block. An id past the store is InvalidArgument.
  common::Result<common::OwnedBytes, EngineError> get_document_bytes(uint32_t doc) const;

  // The document, read from its stored bytes by the binary document reader (bytes that are not a
  // document are DataCorruption).
  common::Result<schema::Document, EngineError> get_document(uint32_t doc) const;
  // The same with the texts of one field cut (schema::Document::TextCut). Such a read wants the
  // beginning of a document, often of many long ones in turn (a page of hits): a block it
  // decompresses is kept in the cache only when it holds at most kCutReadCachedBlockBytes, since
  // a larger one holds a long document that is rarely read again soon, and keeping a hundred of
  // them per segment held their megabytes and left every later block to fresh pages of memory.
  common::Result<schema::Document, EngineError> get_document(uint32_t doc, const schema::Document::TextCut& cut) const;
  static constexpr size_t kCutReadCachedBlockBytes = 64 * 1024;

  // Every alive document's bytes in id order (all documents without a set).
  RawDocIter iter_raw(std::optional<common::ReadOnlyBitSet> alive) const {
    return RawDocIter(this, std::move(alive));
  }

  uint64_t cache_hits() const { return cache_->hits.load(std::memory_order_relaxed); }
  uint64_t cache_misses() const { return cache_->misses.load(std::memory_order_relaxed); }
  uint64_t data_section_bytes() const { return data_.len(); }
  uint64_t skip_index_bytes() const { return skip_index_bytes_; }

 private:
  StoreReader() = default;

  // read_block and get_document_bytes, keeping in the cache only blocks of at most
  // `max_cached_bytes`.
  common::Result<common::OwnedBytes, common::IoErrorPtr> read_block(const Checkpoint& c, size_t max_cached_bytes) const;
  common::Result<common::OwnedBytes, EngineError> document_bytes(uint32_t doc, size_t max_cached_bytes) const;

  // Least-recently-used map from a block's start offset to its decompressed bytes.
  struct BlockCache {
    explicit BlockCache(size_t capacity) : capacity(capacity) {}
    const size_t capacity;
    common::PoisonMutex mu;  // guards entries and index; never held while reading or decompressing
    std::list<std::pair<uint64_t, common::OwnedBytes>> entries GUARDED_BY(mu);  // front = newest
    std::unordered_map<uint64_t, std::list<std::pair<uint64_t, common::OwnedBytes>>::iterator>
        index GUARDED_BY(mu);
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> misses{0};

    std::optional<common::OwnedBytes> get(uint64_t key);
    void put(uint64_t key, common::OwnedBytes block);
  };

  Compressor compressor_ = Compressor::None;
  common::FileSlice data_ = common::FileSlice::empty();
  std::shared_ptr<const SkipIndex> skip_index_;
  std::shared_ptr<BlockCache> cache_;
  uint64_t skip_index_bytes_ = 0;
  std::string path_;
};

}  // namespace morvane::store
