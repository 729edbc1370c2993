/*
 * Turns an increasing list of documents that have a value into a block index and answers rank and
 * select on it. serialize_optional_index gathers positions block by block and writes the metas and
 * their count after the block data; open reads the count from the end, validates the blocks and
 * builds in-memory metas with running ranks and byte offsets. rank and rank_if_exists use
 * find_block and then search inside the block, while SelectCursor moves forward over blocks and
 * dense words and keeps its place between calls. The lookups do not check block bytes again, so
 * they depend on open having done so.
 */
#include "morvane-columnar/src/column_index/optional_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "morvane-common/byte_order.h"
#include "morvane-common/byte_reader.h"
#include "morvane-common/vint.h"

namespace morvane::columnar {

namespace {

IoErrorPtr damaged(const char* what) { return invalid_data(std::string("optional index: ") + what); }

// Rounds up in 64 bits, since adding 0xFFFF to a row count near 2^32 would wrap in 32 bits. 70,000
// rows give 135,535 >> 16 = 2 blocks.
uint32_t block_count(uint32_t num_rows) { return static_cast<uint32_t>((uint64_t{num_rows} + 0xFFFF) >> 16); }

}  // namespace

uint16_t OptionalIndex::sparse_pos(const uint8_t* block, uint32_t i) { return common::load_le<uint16_t>(block + 2 * i); }
uint64_t OptionalIndex::dense_mask(const uint8_t* block, uint32_t w) {
  return common::load_le<uint64_t>(block + kDenseWordBytes * w);
}
uint16_t OptionalIndex::dense_rank(const uint8_t* block, uint32_t w) {
  return common::load_le<uint16_t>(block + kDenseWordBytes * w + 8);
}

common::Result<OptionalIndex, IoErrorPtr> OptionalIndex::open(common::OwnedBytes bytes) {
  if (bytes.len() < 2) return common::err(damaged("shorter than its block count"));
  const size_t body_len = bytes.len() - 2;
  // The block count is the last two bytes, so parsing works from both ends: the row count is read
  // from the front, the metas are sized from the back, and what lies between is block data.
  const uint32_t stored = common::load_le<uint16_t>(bytes.data() + body_len);
  std::span<const uint8_t> rest = bytes.as_span().first(body_len);
  auto d = std::make_shared<Data>();
  d->num_rows = static_cast<uint32_t>(KEL_TRY(common::vint::read_u64_checked(rest)));
  const size_t data_start = body_len - rest.size();
  const size_t metas_len = size_t{4} * stored;
  if (metas_len > rest.size()) return common::err(damaged("block metas reach before its row count"));
  const size_t data_len = rest.size() - metas_len;
  d->block_data = bytes.slice(data_start, data_start + data_len);
  const uint8_t* metas = bytes.data() + data_start + data_len;

  const uint32_t num_blocks = block_count(d->num_rows);
  d->metas.reserve(stored);  // four bytes of the file each
  uint64_t rank = 0;
  uint64_t offset = 0;
  for (uint32_t i = 0; i < stored; ++i) {
    const uint32_t id = common::load_le<uint16_t>(metas + 4 * i);
    // The count is stored less one, so a full block of 65,536 fits in 16 bits and an empty block
    // cannot be expressed.
    const uint32_t n = uint32_t{common::load_le<uint16_t>(metas + 4 * i + 2)} + 1;
    // An id below num_blocks also means first_doc < num_rows, so the subtraction for limit cannot
    // wrap. find_block's direct lookup and binary search both rely on strictly rising ids.
    if ((i > 0 && id <= d->metas.back().block_id) || id >= num_blocks)
      return common::err(damaged("block ids out of order"));
    // The kind is not stored but follows from the count, so reader and writer must use the same
    // threshold.
    const bool dense = n >= kDenseBlockThreshold;
    const uint64_t len = dense ? kDenseBlockBytes : 2 * uint64_t{n};
    if (offset + len > data_len) return common::err(damaged("block beyond its data"));
    const uint8_t* block = d->block_data.data() + offset;
    const uint64_t first_doc = uint64_t{id} << kOptionalBlockShift;
    // Positions at or above `limit` lie beyond num_rows.
    const uint64_t limit = std::min<uint64_t>(kOptionalBlockDocs, d->num_rows - first_doc);
    if (dense) {
      uint32_t running = 0;
      for (uint32_t w = 0; w < kDenseWords; ++w) {
        if (dense_rank(block, w) != running) return common::err(damaged("dense word rank differs from its count"));
        uint64_t mask = dense_mask(block, w);
        const uint64_t base = uint64_t{64} * w;
        // The shift is reached only when fewer than 64 positions remain, as shifting by 64 or more
        // is undefined. With 70,700 rows, block 1 has limit 5,164: word 80 starts at 5,120, so its
        // bits from 44 up must be clear, and the words from 81 on must be zero.
        if (base >= limit) {
          if (mask != 0) return common::err(damaged("document beyond its row count"));
        } else if (limit - base < 64 && (mask >> (limit - base)) != 0) {
          return common::err(damaged("document beyond its row count"));
        }
        running += static_cast<uint32_t>(std::popcount(mask));
      }
      if (running != n) return common::err(damaged("dense block count differs from its meta"));
    } else {
      for (uint32_t k = 0; k < n; ++k) {
        const uint32_t p = sparse_pos(block, k);
        if ((k > 0 && p <= sparse_pos(block, k - 1)) || p >= limit)
          return common::err(damaged("sparse positions out of order or beyond its row count"));
      }
    }
    // At most 65,535 stored blocks of at most 10,240 bytes keep offset below 2^32, so the cast
    // loses nothing.
    d->metas.push_back({id, dense ? BlockKind::Dense : BlockKind::Sparse, n, static_cast<uint32_t>(rank),
                        static_cast<uint32_t>(offset)});
    rank += n;
    offset += len;
  }
  d->num_non_null_rows = static_cast<uint32_t>(rank);  // distinct documents below num_rows: fits
  return OptionalIndex(std::move(d));
}

// Writes the index to memory and opens the result, so it has the same layout and passes the same
// checks as one read from a file. A list that open rejects is fatal here, not a returned error.
OptionalIndex OptionalIndex::from_docs(std::span<const uint32_t> docs, uint32_t num_rows) {
  fst::raw::VecSink sink;
  const SpanValueSource<uint32_t> src(docs);
  const auto written = serialize_optional_index(src, num_rows, sink);
  KEL_ASSERT(written.ok());
  auto index = open(common::OwnedBytes(sink.take()));
  if (!index.ok()) common::fatal("optional index built from documents that are not increasing or not below num_rows");
  return std::move(index).value();
}

// For a block that is not stored, the next stored block supplies the rank, or the total does when
// none follows. With blocks 0 and 2 stored, holding 10 and 5 documents, block 1 gives null with
// rank_before 10, and block 3 gives null with 15.
const OptionalIndex::BlockMeta* OptionalIndex::find_block(uint32_t block_id, uint32_t& rank_before) const {
  const std::vector<BlockMeta>& metas = d_->metas;
  // Ids increase strictly from 0, so block b sits at index b exactly when every block before it is
  // stored (the common case).
  if (block_id < metas.size() && metas[block_id].block_id == block_id) {
    rank_before = metas[block_id].non_null_rows_before_block;
    return &metas[block_id];
  }
  const auto it = std::lower_bound(metas.begin(), metas.end(), block_id,
                                   [](const BlockMeta& m, uint32_t id) { return m.block_id < id; });
  if (it == metas.end()) {
    rank_before = d_->num_non_null_rows;
    return nullptr;
  }
  rank_before = it->non_null_rows_before_block;
  return it->block_id == block_id ? &*it : nullptr;
}

uint32_t OptionalIndex::rank(uint32_t doc) const {
  if (doc >= d_->num_rows) return d_->num_non_null_rows;
  uint32_t before = 0;
  const BlockMeta* m = find_block(doc >> kOptionalBlockShift, before);
  if (m == nullptr) return before;
  const uint32_t p = doc & (kOptionalBlockDocs - 1);
  const uint8_t* block = block_bytes(*m);
  if (m->kind == BlockKind::Dense) {
    const uint32_t w = p >> 6;
    // Keeps the bits strictly below the document; at bit 0 the mask is empty, so the document
    // itself is never counted.
    const uint64_t below = dense_mask(block, w) & ((uint64_t{1} << (p & 63)) - 1);
    return before + dense_rank(block, w) + static_cast<uint32_t>(std::popcount(below));
  }
  uint32_t lo = 0, hi = m->num_vals;  // first stored position >= p
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (sparse_pos(block, mid) < p) lo = mid + 1; else hi = mid;
  }
  return before + lo;
}

// Takes the same path as rank, but the document itself must be present: its bit must be set in a
// dense block, or the search must land exactly on its position in a sparse one.
std::optional<uint32_t> OptionalIndex::rank_if_exists(uint32_t doc) const {
  if (doc >= d_->num_rows) return std::nullopt;
  uint32_t before = 0;
  const BlockMeta* m = find_block(doc >> kOptionalBlockShift, before);
  if (m == nullptr) return std::nullopt;
  const uint32_t p = doc & (kOptionalBlockDocs - 1);
  const uint8_t* block = block_bytes(*m);
  if (m->kind == BlockKind::Dense) {
    const uint32_t w = p >> 6;
    const uint64_t mask = dense_mask(block, w);
    if (((mask >> (p & 63)) & 1) == 0) return std::nullopt;
    const uint64_t below = mask & ((uint64_t{1} << (p & 63)) - 1);
    return before + dense_rank(block, w) + static_cast<uint32_t>(std::popcount(below));
  }
  uint32_t lo = 0, hi = m->num_vals;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (sparse_pos(block, mid) < p) lo = mid + 1; else hi = mid;
  }
  // lo equals num_vals when every stored position is below p, so that is tested before sparse_pos
  // reads the entry.
  if (lo == m->num_vals || sparse_pos(block, lo) != p) return std::nullopt;
  return before + lo;
}

// Moves forward from the current block to the last one whose first rank is not above the wanted
// rank. It does not go back, which is why ranks must not decrease.
void OptionalIndex::SelectCursor::enter_block(uint32_t rank) {
  const std::vector<BlockMeta>& metas = index_->d_->metas;
  size_t b = block_;
  while (b + 1 < metas.size() && metas[b + 1].non_null_rows_before_block <= rank) ++b;
  block_ = b;
  // The last block gets the largest uint32_t as its end, so ordinary ranks do not enter it again.
  // The word position restarts at 0 because it belongs to the block just left.
  next_block_rank_start_ =
      b + 1 < metas.size() ? metas[b + 1].non_null_rows_before_block : std::numeric_limits<uint32_t>::max();
  dense_word_ = 0;
  entered_ = true;
}

uint32_t OptionalIndex::SelectCursor::select(uint32_t rank) {
  if (!entered_ || rank >= next_block_rank_start_) enter_block(rank);
  const std::vector<BlockMeta>& metas = index_->d_->metas;
  if (metas.empty()) return 0;  // no document has a value: a caller error
  const BlockMeta& m = metas[block_];
  const uint32_t first_doc = m.block_id << kOptionalBlockShift;
  const uint8_t* block = index_->block_bytes(m);
  // A rank beyond the stored documents (a caller error) answers the block's last document.
  uint32_t r = rank - m.non_null_rows_before_block;
  if (r >= m.num_vals) r = m.num_vals - 1;
  if (m.kind == BlockKind::Sparse) return first_doc + sparse_pos(block, r);
  // Stops at the last word whose rank is at most r, which also steps over empty words. With word
  // ranks 0, 3, 3, 5 and r = 3 it passes the empty word 1 and stops at word 2.
  uint32_t w = dense_word_;
  while (w + 1 < kDenseWords && dense_rank(block, w + 1) <= r) ++w;
  dense_word_ = w;
  uint64_t mask = dense_mask(block, w);
  // Clears one lowest set bit for each value of this word that comes before r, so the lowest bit
  // left is the wanted document.
  for (uint32_t k = dense_rank(block, w); k < r; ++k) mask &= mask - 1;
  return first_doc + 64 * w + static_cast<uint32_t>(std::countr_zero(mask));
}

std::vector<uint32_t> OptionalIndex::docs() const {
  std::vector<uint32_t> out;
  out.reserve(d_->num_non_null_rows);
  for (const BlockMeta& m : d_->metas) {
    const uint32_t first = m.block_id << kOptionalBlockShift;
    const uint8_t* block = block_bytes(m);
    if (m.kind == BlockKind::Sparse) {
      for (uint32_t k = 0; k < m.num_vals; ++k) out.push_back(first + sparse_pos(block, k));
      continue;
    }
    // Takes the lowest set bit and then clears it, so the documents of a word come out in
    // increasing order and empty words cost one test.
    for (uint32_t w = 0; w < kDenseWords; ++w)
      for (uint64_t mask = dense_mask(block, w); mask != 0; mask &= mask - 1)
        out.push_back(first + 64 * w + static_cast<uint32_t>(std::countr_zero(mask)));
  }
  return out;
}

// Holds only the positions of the current block plus the metas, and hands finished bytes to the
// sink between pieces. An error from the source or the sink ends the write early, with part of the
// index possibly already passed on.
common::Result<uint64_t, IoErrorPtr> serialize_optional_index(const ColumnValueSource<uint32_t>& docs, uint32_t num_rows,
                                                              ByteSink& sink) {
  fst::raw::CountingSink out(sink);
  std::vector<uint8_t> buf;
  common::vint::append_u64(num_rows, buf);
  std::vector<uint16_t> positions;
  std::vector<std::pair<uint16_t, uint16_t>> metas;
  uint32_t block_id = 0;
  // Writes the gathered positions under the current block_id, so it must run before block_id moves
  // to the next block.
  auto write_block = [&] {
    const uint32_t n = static_cast<uint32_t>(positions.size());
    if (n < kDenseBlockThreshold) {
      for (uint16_t p : positions) common::append_le<uint16_t>(buf, p);
    } else {
      std::array<uint64_t, kDenseWords> words{};
      // Position 4,463 goes to word 69, bit 47 (69 * 64 = 4,416).
      for (uint16_t p : positions) words[p >> 6] |= uint64_t{1} << (p & 63);
      uint32_t running = 0;
      for (uint64_t mask : words) {
        common::append_le<uint64_t>(buf, mask);
        common::append_le<uint16_t>(buf, static_cast<uint16_t>(running));
        running += static_cast<uint32_t>(std::popcount(mask));
      }
    }
    // n - 1 would wrap for an empty block; both callers test positions first.
    KEL_ASSERT(n > 0);
    metas.emplace_back(static_cast<uint16_t>(block_id), static_cast<uint16_t>(n - 1));
    positions.clear();
  };
  KEL_TRY_STATUS(for_each_piece(docs, [&](std::span<const uint32_t> piece) {
    for (uint32_t doc : piece) {
      const uint32_t b = doc >> kOptionalBlockShift;
      // The empty test covers a first document outside block 0: nothing has been gathered yet, so
      // no block is written for the ones skipped.
      if (b != block_id && !positions.empty()) write_block();
      block_id = b;
      positions.push_back(static_cast<uint16_t>(doc & (kOptionalBlockDocs - 1)));
    }
    return pass_on_if_large(buf, out);
  }));
  // The loop writes a block only when a document of another block arrives, so the last one is
  // still pending here.
  if (!positions.empty()) write_block();
  // The count that closes the index is a u16, so 65,535 stored blocks is the most it can state.
  KEL_ASSERT(metas.size() <= 0xFFFF);
  for (const auto& [id, count] : metas)
    for (uint16_t v : {id, count}) common::append_le<uint16_t>(buf, v);
  common::append_le<uint16_t>(buf, static_cast<uint16_t>(metas.size()));
  KEL_TRY_STATUS(pass_on(buf, out));
  return out.count();
}

}  // namespace morvane::columnar
