/*
 * Buffers term records, packs them block by block, and later rebuilds a single record from its
 * ordinal. The writer grows two byte buffers side by side, one of fixed-size metas and one of
 * packed bits, and serializing puts a 16-byte header in front of them. The reader finds a meta by
 * division, then works out the bit position of the entry from the widths held in that meta. A
 * packed entry holds only starts and a doc_freq; its ends are read from the entry that follows, so
 * terms must arrive in ordinal order with adjoining ranges.
 */
#include "morvane/src/termdict/term_info_store.h"

#include <cstring>

#include "morvane-bitpacker/bitpacker.h"
#include "morvane-common/byte_order.h"
#include "morvane-common/byte_reader.h"
#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"

namespace morvane::termdict {

using common::IoErrorPtr;

namespace {



IoErrorPtr corrupted_meta(std::string detail) {
  return common::make_io_error(common::IoErrorKind::InvalidData,
                               "Failed to deserialize terminfoblockmeta" + detail);
}

}  // namespace

// A block is flushed as soon as it is full, so after exactly 256 terms nothing is pending and
// serialize adds no further block.
void TermInfoStoreWriter::write_term_info(const TermInfo& info) {
  pending_.push_back(info);
  ++num_terms_;
  if (pending_.size() == kTermInfoBlockLen) flush_block();
}

// The first term goes whole into the meta, each later term becomes one packed entry, and a closing
// pair of spans ends the block. Postings [100,110), [110,130), [130,135) give a span of 35, hence
// 6 bits, with entries 10 and 30 and the closing value 35.
void TermInfoStoreWriter::flush_block() {
  KEL_ASSERT(!pending_.empty());
  const TermInfo& ref = pending_.front();
  const TermInfo& last = pending_.back();
  const uint64_t postings_span = last.postings_range.end - ref.postings_range.start;
  const uint64_t positions_span = last.positions_range.end - ref.positions_range.start;
  uint64_t max_doc_freq = 0;
  // Starts at 1 because the reference term's doc_freq is kept in the meta; a block of one term
  // therefore gets width 0.
  for (size_t k = 1; k < pending_.size(); ++k) max_doc_freq = std::max<uint64_t>(max_doc_freq, pending_[k].doc_freq);
  const uint8_t doc_freq_nbits = bitpacker::bit_width(max_doc_freq);
  const uint8_t postings_nbits = bitpacker::bit_width(postings_span);
  const uint8_t positions_nbits = bitpacker::bit_width(positions_span);
  // The reference lengths are 32-bit; a longer range cannot be stored without corrupting it.
  if (ref.postings_range.len() > 0xFFFFFFFFull || ref.positions_range.len() > 0xFFFFFFFFull)
    common::fatal("term postings or positions longer than 4 GiB cannot be recorded");

  // The byte offset at which this block's bits begin, so it must be taken before any packing. The
  // fields add up to 39 bytes, and get reads them at the same fixed positions.
  common::append_le<uint64_t>(block_metas_, term_info_bits_.size());
  common::append_le<uint32_t>(block_metas_, ref.doc_freq);
  common::append_le<uint64_t>(block_metas_, ref.postings_range.start);
  common::append_le<uint32_t>(block_metas_, ref.postings_range.len());
  common::append_le<uint64_t>(block_metas_, ref.positions_range.start);
  common::append_le<uint32_t>(block_metas_, ref.positions_range.len());
  block_metas_.push_back(doc_freq_nbits);
  block_metas_.push_back(postings_nbits);
  block_metas_.push_back(positions_nbits);

  bitpacker::BitPacker packer;
  for (size_t k = 1; k < pending_.size(); ++k) {
    const TermInfo& t = pending_[k];
    // Terms follow one another: every start lies between the reference start and the block end.
    KEL_ASSERT(t.postings_range.start >= ref.postings_range.start &&
               t.postings_range.start - ref.postings_range.start <= postings_span);
    KEL_ASSERT(t.positions_range.start >= ref.positions_range.start &&
               t.positions_range.start - ref.positions_range.start <= positions_span);
    // The order postings, positions, doc_freq is the one get relies on when it adds up the widths.
    packer.write(t.postings_range.start - ref.postings_range.start, postings_nbits, term_info_bits_);
    packer.write(t.positions_range.start - ref.positions_range.start, positions_nbits, term_info_bits_);
    packer.write(t.doc_freq, doc_freq_nbits, term_info_bits_);
  }
  // Stands where the next entry's starts would be, so the last term finds its ends in the same way
  // as the others. No doc_freq is needed here.
  packer.write(postings_span, postings_nbits, term_info_bits_);
  packer.write(positions_span, positions_nbits, term_info_bits_);
  packer.flush(term_info_bits_);
  pending_.clear();
}

common::Result<uint64_t, IoErrorPtr> TermInfoStoreWriter::serialize(fst::raw::ByteSink& sink) {
  // The partial block has to be flushed before the header records the size of the metas. Without
  // terms the output is just 16 zero bytes.
  if (!pending_.empty()) flush_block();
  std::vector<uint8_t> header;
  common::append_le<uint64_t>(header, block_metas_.size());
  common::append_le<uint64_t>(header, num_terms_);
  KEL_TRY_STATUS(sink.write(header));
  KEL_TRY_STATUS(sink.write(block_metas_));
  KEL_TRY_STATUS(sink.write(term_info_bits_));
  return uint64_t{header.size() + block_metas_.size() + term_info_bits_.size()};
}

common::Result<TermInfoStore, IoErrorPtr> TermInfoStore::open(const common::FileSlice& slice) {
  if (slice.len() < 16) return common::err(common::unexpected_eof_error());
  common::ByteReader header(KEL_TRY(slice.read_bytes_slice(0, 16)));
  const uint64_t metas_len = KEL_TRY(header.read_u64_le());
  TermInfoStore store;
  store.num_terms_ = KEL_TRY(header.read_u64_le());
  const common::FileSlice rest = slice.slice_from(16);
  // Only the length of the metas is checked here; whether they cover the claimed number of terms
  // is checked in get, block by block.
  if (metas_len > rest.len()) {
    return common::err(corrupted_meta(common::format(": block metas of {} bytes in a section of {} bytes",
                                                     metas_len, slice.len())));
  }
  store.block_metas_ = KEL_TRY(rest.read_bytes_slice(0, metas_len));
  store.term_info_bits_ = KEL_TRY(rest.read_bytes_slice(metas_len, rest.len()));
  return store;
}

// Ordinal 300 gives block 1 and inner 44: its meta starts at byte 39, and its entry at bit 43 * w
// of the block's data.
common::Result<TermInfo, IoErrorPtr> TermInfoStore::get(uint64_t term_ord) const {
  if (term_ord >= num_terms_) {
    return common::err(common::make_io_error(
        common::IoErrorKind::InvalidData,
        common::format("term ordinal {} out of range: the store holds {} terms", term_ord, num_terms_)));
  }
  const uint64_t block = term_ord / kTermInfoBlockLen;
  const uint64_t inner = term_ord % kTermInfoBlockLen;
  const uint64_t meta_at = block * kTermInfoBlockMetaLen;
  if (meta_at + kTermInfoBlockMetaLen > block_metas_.len()) return common::err(corrupted_meta(""));
  const uint8_t* m = block_metas_.data() + meta_at;
  const uint64_t offset = common::load_le<uint64_t>(m);
  TermInfo ref;
  ref.doc_freq = static_cast<uint32_t>(common::load_le<uint32_t>(m + 8));
  ref.postings_range.start = common::load_le<uint64_t>(m + 12);
  ref.postings_range.end = ref.postings_range.start + common::load_le<uint32_t>(m + 20);
  ref.positions_range.start = common::load_le<uint64_t>(m + 24);
  ref.positions_range.end = ref.positions_range.start + common::load_le<uint32_t>(m + 32);
  // The reference term is complete in the meta, so it is returned before the bit widths are looked
  // at.
  if (inner == 0) return ref;
  const uint32_t doc_freq_nbits = m[36], postings_nbits = m[37], positions_nbits = m[38];
  if (doc_freq_nbits > 56 || postings_nbits > 56 || positions_nbits > 56)
    return common::err(corrupted_meta(": bit width above 56"));
  const uint64_t w = uint64_t{doc_freq_nbits} + postings_nbits + positions_nbits;
  const std::span<const uint8_t> all = term_info_bits_.as_span();
  // An offset past the end leaves an empty span, from which the reads below yield zeros.
  const std::span<const uint8_t> data = offset < all.size() ? all.subspan(offset) : std::span<const uint8_t>();
  // The reference has no entry, so the term at inner 1 is entry 0.
  const uint64_t e = (inner - 1) * w;
  TermInfo t;
  t.postings_range.start = ref.postings_range.start + bitpacker::read_bits(data, e, postings_nbits);
  // One entry further on is the next term's start, or the closing span for the last term of the
  // block.
  t.postings_range.end = ref.postings_range.start + bitpacker::read_bits(data, e + w, postings_nbits);
  t.positions_range.start = ref.positions_range.start + bitpacker::read_bits(data, e + postings_nbits, positions_nbits);
  t.positions_range.end = ref.positions_range.start + bitpacker::read_bits(data, e + w + postings_nbits, positions_nbits);
  t.doc_freq = static_cast<uint32_t>(bitpacker::read_bits(data, e + postings_nbits + positions_nbits, doc_freq_nbits));
  return t;
}

}  // namespace morvane::termdict
