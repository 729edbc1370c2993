/*
 * Serves documents from a store by id and in sequence. Opening reads the footer and the skip index
 * but not the data section; a lookup then goes from id to checkpoint, from checkpoint to
 * decompressed block, and from the table at the block's end to the document's byte range. The
 * sequential walk shares the block reads and so the cache, but takes its checkpoints from layer 0
 * instead of seeking. Document reads wrap damage errors with the file name and the place they
 * concern.
 */
#include "morvane/src/store/reader.h"

#include <cstring>
#include <limits>

#include "morvane-common/byte_order.h"
#include "morvane-common/byte_reader.h"
#include "morvane-common/fmt.h"
#include "morvane/src/error/damage.h"
#include "morvane/src/store/footer.h"

namespace morvane::store {

using common::IoErrorKind;
using common::IoErrorPtr;
using common::make_io_error;
using common::OwnedBytes;

namespace {
// Does no bounds check: callers establish that pos + 4 lies within the bytes.
uint32_t u32_at(const OwnedBytes& b, size_t pos) { return common::load_le<uint32_t>(b.data() + pos); }
EngineError corrupt_block(const char* what) {
  return DataCorruption::comment_only(common::format("doc store block: {}", what));
}
}  // namespace

std::optional<OwnedBytes> StoreReader::BlockCache::get(uint64_t key) {
  common::PoisonLock lock(mu);
  auto it = index.find(key);
  if (it == index.end()) return std::nullopt;
  // Moves the node to the front without invalidating iterators, so the map's entry stays correct.
  entries.splice(entries.begin(), entries, it->second);
  return it->second->second;
}

// Needs a capacity above zero, which read_block tests: with zero, the eviction branch would take
// the back of an empty list.
void StoreReader::BlockCache::put(uint64_t key, OwnedBytes block) {
  common::PoisonLock lock(mu);
  auto it = index.find(key);
  // Two threads can miss on the same block and both decompress it; the later put replaces the
  // entry, so no second node for the key is left in the list.
  if (it != index.end()) {
    entries.erase(it->second);
    index.erase(it);
  } else if (entries.size() == capacity) {
    // The key is read from the node, so the map entry has to go before the node does.
    index.erase(entries.back().first);
    entries.pop_back();
  }
  entries.emplace_front(key, std::move(block));
  index[key] = entries.begin();
}

common::Result<StoreReader, IoErrorPtr> StoreReader::open(const common::FileSlice& file,
                                                           size_t cache_num_blocks, std::string path) {
  auto [footer, body] = KEL_TRY(DocStoreFooter::extract(file));
  if (footer.offset > body.len()) {
    return common::err(make_io_error(
        IoErrorKind::InvalidData,
        common::format("doc store skip index offset {} beyond the store ({} bytes)", footer.offset,
                       body.len())));
  }
  auto [data, skip] = body.split(footer.offset);
  const OwnedBytes skip_bytes = KEL_TRY(skip.read_bytes());
  StoreReader reader;
  reader.compressor_ = footer.compressor;
  reader.data_ = data;
  reader.skip_index_ = std::make_shared<const SkipIndex>(KEL_TRY(SkipIndex::open(skip_bytes)));
  reader.skip_index_bytes_ = skip_bytes.len();
  reader.cache_ = std::make_shared<BlockCache>(cache_num_blocks);
  reader.path_ = std::move(path);
  return reader;
}

common::Result<OwnedBytes, IoErrorPtr> StoreReader::read_data_section() const {
  return data_.read_bytes();
}

common::Result<OwnedBytes, IoErrorPtr> StoreReader::read_block(const Checkpoint& c) const {
  return read_block(c, std::numeric_limits<size_t>::max());
}

common::Result<OwnedBytes, IoErrorPtr> StoreReader::read_block(const Checkpoint& c, size_t max_cached_bytes) const {
  const uint64_t key = c.byte_start;
  if (cache_->capacity > 0) {
    if (auto hit = cache_->get(key)) {
      cache_->hits.fetch_add(1, std::memory_order_relaxed);
      return *std::move(hit);
    }
  }
  // Counted before the range check, so failed reads and reads with caching turned off are misses
  // too.
  cache_->misses.fetch_add(1, std::memory_order_relaxed);
  if (c.byte_start > c.byte_end || c.byte_end > data_.len()) {
    return common::err(make_io_error(IoErrorKind::InvalidData,
                                     common::format("doc store block {}..{} beyond the data section",
                                                    c.byte_start, c.byte_end)));
  }
  const OwnedBytes stored = KEL_TRY(data_.read_bytes_slice(c.byte_start, c.byte_end));
  OwnedBytes block = KEL_TRY(decompress_block(compressor_, stored.as_span()));
  // A block over the limit is still returned but evicts nothing. The lookup above ignores the
  // limit, so a large block cached by another read is still a hit.
  if (cache_->capacity > 0 && block.len() <= max_cached_bytes) cache_->put(key, block);
  return block;
}

// A block ends with a table of u32 start offsets and a u32 document count. Two documents of 3 and
// 5 bytes make a block of 20 bytes: 8 of data, offsets 0 and 3, count 2. The table then starts at
// 20 - 4 - 8 = 8, so position 0 gives 0..3 and position 1 gives 3..8.
common::Result<std::pair<size_t, size_t>, EngineError> StoreReader::doc_bytes_in_block(
    const OwnedBytes& block, uint32_t position) {
  if (block.len() < 4) return common::err(corrupt_block("shorter than its document count"));
  // Widened to 64 bits so that 4 + 4 * count cannot wrap for a damaged count and pass the size
  // test below.
  const uint64_t count = u32_at(block, block.len() - 4);
  if (position >= count) {
    return common::err(EngineError::internal_error("Attempted to read doc from wrong block"));
  }
  if (4 + 4 * count > block.len()) return common::err(corrupt_block("offset table does not fit"));
  const size_t table = block.len() - 4 - 4 * count;
  const size_t start = u32_at(block, table + 4 * size_t{position});
  // The last document has no following offset and ends where the table begins.
  const size_t end = position + 1 < count ? u32_at(block, table + 4 * (size_t{position} + 1)) : table;
  // Equal offsets pass, since a document may be empty.
  if (start > end || end > table) return common::err(corrupt_block("document offsets out of order"));
  return std::pair{start, end};
}

common::Result<OwnedBytes, EngineError> StoreReader::get_document_bytes(uint32_t doc) const {
  return document_bytes(doc, std::numeric_limits<size_t>::max());
}

common::Result<OwnedBytes, EngineError> StoreReader::document_bytes(uint32_t doc, size_t max_cached_bytes) const {
  const std::optional<Checkpoint> c = skip_index_->seek(doc);
  // A store without documents answers an empty block for every id: that is no document either.
  if (!c || c->byte_start == c->byte_end) return common::err(EngineError::invalid_argument(common::format("Failed to lookup Doc #{}.", doc)));
  auto block = read_block(*c, max_cached_bytes);
  if (!block.ok()) return common::err(damaged_file(block.error(), path_, document_place(doc)));
  // Positions count from the block's first document: id 5 in a block of docs 3..7 is position 2.
  auto range = doc_bytes_in_block(*block, doc - c->doc_start);
  if (!range.ok()) return common::err(damaged_file(std::move(range).error(), path_, document_place(doc)));
  return block->slice(range->first, range->second);
}

common::Result<schema::Document, EngineError> StoreReader::get_document(uint32_t doc) const {
  common::ByteReader reader(KEL_TRY(get_document_bytes(doc)));
  auto document = schema::Document::deserialize_binary(reader);
  if (!document.ok()) return common::err(damaged_file(EngineError(std::move(document).error()), path_, document_place(doc)));
  return std::move(document).value();
}

common::Result<schema::Document, EngineError> StoreReader::get_document(uint32_t doc,
                                                                       const schema::Document::TextCut& cut) const {
  common::ByteReader reader(KEL_TRY(document_bytes(doc, kCutReadCachedBlockBytes)));
  auto document = schema::Document::deserialize_binary(reader, cut);
  if (!document.ok()) return common::err(damaged_file(EngineError(std::move(document).error()), path_, document_place(doc)));
  return std::move(document).value();
}

// Keeps a bare pointer, so the reader must outlive the iterator and stay at its address. The index
// is walked to its end first, so a checkpoint block that cannot be decoded makes the first next()
// fail before a document is returned.
RawDocIter::RawDocIter(const StoreReader* reader, std::optional<common::ReadOnlyBitSet> alive)
    : reader_(reader), alive_(std::move(alive)) {
  // The last document: a full walk of layer 0.
  CheckpointScan walk = reader_->checkpoint_scan();
  for (;;) {
    auto next = walk.next();
    if (!next.ok()) {
      setup_error_ = damaged_file(next.error(), reader_->path(), "skip index");
      return;
    }
    if (!next.value()) break;
    last_doc_ = next.value()->doc_end;
  }
  // The first walk is used up, so reading the blocks needs a scan of its own.
  scan_.emplace(reader_->checkpoint_scan());
  enter_block();
}

void RawDocIter::enter_block() {
  current_.reset();
  block_.reset();
  position_ = 0;
  auto next = scan_->next();
  if (!next.ok()) {
    setup_error_ = damaged_file(next.error(), reader_->path(), "skip index");
    return;
  }
  current_ = next.value();
  if (!current_) return;
  // A failed read is kept, not raised: it surfaces when an alive document of the block is asked
  // for, and a block with none alive is passed over without an error.
  block_ = reader_->read_block(*current_);
}

bool RawDocIter::iter_alive_raw() {
  while (next_doc_ < last_doc_) {
    const uint32_t doc = next_doc_;
    // With blocks of docs 0..3 and 3..4, document 3 reaches the exclusive end and loads the second
    // block, which sets position_ back to 0.
    if (current_ && doc >= current_->doc_end) enter_block();
    if (setup_error_) return false;
    if (alive_ && !alive_->contains(doc)) {
      // Skipped documents still occupy a slot in the block's offset table, so the position moves
      // along with the id.
      ++position_;
      ++next_doc_;
      continue;
    }
    return true;
  }
  return false;
}

common::Result<OwnedBytes, EngineError> RawDocIter::iter_raw_next() {
  if (!current_ || !block_) {
    return common::err(DataCorruption::comment_only(
        "the current checkpoint in the doc store iterator is none, this should never happen"));
  }
  if (!block_->ok()) {
    return common::err(damaged_file(block_->error(), reader_->path(),
                                    common::format("{}: error when reading block in doc store", document_place(next_doc_))));
  }
  const OwnedBytes& block = block_->value();
  auto range = StoreReader::doc_bytes_in_block(block, position_);
  if (!range.ok()) return common::err(damaged_file(std::move(range).error(), reader_->path(), document_place(next_doc_)));
  return block.slice(range->first, range->second);
}

std::optional<common::Result<OwnedBytes, EngineError>> RawDocIter::next() {
  if (setup_error_) {
    // A checkpoint block that cannot be decoded ends the walk with an error, once.
    auto e = std::move(*setup_error_);
    setup_error_.reset();
    // Empties the remaining id range, so the following call returns none and does not touch scan_,
    // which is unset when the constructor failed.
    last_doc_ = next_doc_;
    return common::Result<OwnedBytes, EngineError>(common::err(std::move(e)));
  }
  if (!iter_alive_raw()) {
    // Entering a block can fail inside the search; calling again hands out that error through the
    // branch above, one level deep.
    if (setup_error_) return next();
    return std::nullopt;
  }
  auto item = iter_raw_next();
  // Advanced only after the read, whose errors name next_doc_, and on failure too, so that the end
  // set below leaves nothing to visit.
  ++position_;
  ++next_doc_;
  // A damaged store would otherwise answer one error per remaining document id, up to billions:
  // the first error ends the walk.
  if (!item.ok()) last_doc_ = next_doc_;
  return item;
}

}  // namespace morvane::store
