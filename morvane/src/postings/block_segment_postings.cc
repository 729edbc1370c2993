#include "morvane/src/postings/block_segment_postings.h"

#include <algorithm>

#include "morvane-common/byte_order.h"
#include "morvane-common/byte_reader.h"
#include "morvane-common/fmt.h"
#include "morvane-common/vint.h"
#include "morvane/src/fieldnorm/code.h"

namespace morvane::postings {

using common::IoErrorKind;
using common::IoErrorPtr;
using common::make_io_error;
using common::OwnedBytes;
using schema::IndexRecordOption;

namespace {

IoErrorPtr corrupt(const char* what) {
  return make_io_error(IoErrorKind::InvalidData, common::format("corrupted postings: {}", what));
}

// Checks that the tail at `offset` of `data` decodes to `n` vint deltas and, when bytes remain,
// `n` vint frequencies. Answers whether the frequencies are there.
common::Result<bool, IoErrorPtr> check_tail(const OwnedBytes& data, uint64_t offset, uint32_t n,
                                            bool with_freqs) {
  if (offset > data.len()) return common::err(corrupt("blocks run past the data"));
  std::span<const uint8_t> in = data.as_span().subspan(offset);
  for (uint32_t i = 0; i < n; ++i) KEL_TRY(common::vint::read_u32(in));
  if (!with_freqs || in.empty()) return false;
  for (uint32_t i = 0; i < n; ++i) KEL_TRY(common::vint::read_u32(in));
  return true;
}

}  // namespace

BlockSegmentPostings::BlockSegmentPostings() {
  docs_.fill(TERMINATED);
  freqs_.fill(1);
}

BlockSegmentPostings BlockSegmentPostings::empty() {
  BlockSegmentPostings p;
  p.skip_ = SkipReader(OwnedBytes(), 0, IndexRecordOption::Basic);
  p.loaded_ = true;
  return p;
}

common::Result<BlockSegmentPostings, IoErrorPtr> BlockSegmentPostings::open(
    uint32_t doc_freq, OwnedBytes data, IndexRecordOption record_option,
    IndexRecordOption requested) {
  OwnedBytes skip_data;
  OwnedBytes postings = data;
  const uint32_t num_blocks = doc_freq / kBlockLen;
  if (doc_freq >= kBlockLen) {
    common::ByteReader reader(data);
    const uint64_t skip_len = KEL_TRY(reader.read_vint_u64());
    if (skip_len > reader.remaining()) return common::err(corrupt("skip data runs past the term"));
    skip_data = KEL_TRY(reader.read_bytes(skip_len));
    postings = reader.rest();
    // Skip data too short for 8-byte entries means the term was written without frequencies.
    if (skip_len < 8 * uint64_t{num_blocks}) record_option = IndexRecordOption::Basic;
  }
  // Every skip entry must be there, with widths of at most 32 bits, and the blocks they
  // describe must lie inside the data. Their last documents ascend below TERMINATED: a seek
  // past a block whose last document is not below every later target would never move.
  const size_t entry_len = skip_entry_len(record_option);
  if (skip_data.len() < entry_len * num_blocks) return common::err(corrupt("skip data too short"));
  uint64_t blocks_end = 0;
  uint32_t prev_last_doc = 0;
  for (uint32_t b = 0; b < num_blocks; ++b) {
    const uint8_t* entry = skip_data.data() + b * entry_len;
    const uint32_t last_doc = common::load_le<uint32_t>(entry);
    if (last_doc >= TERMINATED || (b > 0 && last_doc <= prev_last_doc)) {
      return common::err(corrupt("block last documents out of order"));
    }
    prev_last_doc = last_doc;
    const uint32_t doc_bits = entry[4] & 0x3F;
    const uint32_t tf_bits = record_option == IndexRecordOption::Basic ? 0 : entry[5];
    if (doc_bits > 32 || tf_bits > 32) return common::err(corrupt("bit width above 32"));
    blocks_end += 16 * uint64_t{doc_bits + tf_bits};
  }
  if (blocks_end > postings.len()) return common::err(corrupt("blocks run past the data"));
  const bool freqs_in_blocks = record_option != IndexRecordOption::Basic;
  const bool freqs_in_tail =
      KEL_TRY(check_tail(postings, blocks_end, doc_freq % kBlockLen, freqs_in_blocks));
  // One writer writes a whole term: blocks with frequencies are followed by a tail with them.
  // A tail without them would be read with the previous block's frequencies (wrong scores).
  if (num_blocks > 0 && freqs_in_blocks && doc_freq % kBlockLen != 0 && !freqs_in_tail) {
    return common::err(corrupt("final block without the frequencies of the blocks before it"));
  }

  BlockSegmentPostings p;
  // A short list has no skip data to tell; its tail does: a writer without frequencies leaves
  // nothing after the document deltas.
  p.has_term_freqs_ = num_blocks > 0 ? freqs_in_blocks : freqs_in_tail;
  if (record_option == IndexRecordOption::Basic) {
    p.freq_reading_ = FreqReadingOption::NoFreq;
  } else if (requested == IndexRecordOption::Basic) {
    p.freq_reading_ = FreqReadingOption::SkipFreq;
  } else {
    p.freq_reading_ = FreqReadingOption::ReadFreq;
  }
  p.doc_freq_ = doc_freq;
  p.data_ = std::move(postings);
  p.skip_ = SkipReader(std::move(skip_data), doc_freq, record_option);
  p.load_block();
  return p;
}

void BlockSegmentPostings::load_block() {
  if (loaded_) return;
  const BlockInfo& info = skip_.block_info();
  const uint64_t offset = skip_.byte_offset();
  if (info.is_tail) {
    docs_.fill(TERMINATED);
    const uint32_t n = info.tail_num_docs;
    block_len_ = n;
    if (n > 0 && offset <= data_.len()) {
      // Checked at open: the tail decodes within the data.
      std::span<const uint8_t> in = data_.as_span().subspan(offset);
      uint32_t doc = skip_.last_doc_in_previous_block();
      for (uint32_t i = 0; i < n; ++i) {
        doc += common::vint::read_u32(in).value_or(0);
        docs_[i] = doc;
      }
      if (freq_reading_ == FreqReadingOption::ReadFreq && !in.empty()) {
        for (uint32_t i = 0; i < n; ++i) freqs_[i] = common::vint::read_u32(in).value_or(1);
        for (uint32_t i = n; i < kBlockLen; ++i) freqs_[i] = TERMINATED;
      }
    }
  } else {
    const std::span<const uint8_t> in = data_.as_span().subspan(offset);
    const uint32_t prev = skip_.last_doc_in_previous_block();
    if (info.strict_delta) {
      const std::optional<uint32_t> initial =
          prev == 0 ? std::nullopt : std::optional<uint32_t>(prev);
      packer_.decompress_strictly_sorted(initial, in, docs_, info.doc_num_bits);
    } else {
      // Blocks of older writers hold plain deltas.
      packer_.decompress(in, docs_, info.doc_num_bits);
      uint32_t doc = prev;
      for (uint32_t& d : docs_) d = doc += d;
    }
    block_len_ = kBlockLen;
    if (freq_reading_ == FreqReadingOption::ReadFreq) {
      const size_t doc_bytes = bitpacker::BlockPacker::compressed_len(info.doc_num_bits);
      packer_.decompress(in.subspan(doc_bytes), freqs_, info.tf_num_bits);
      if (info.strict_delta) {
        for (uint32_t& f : freqs_) f += 1;
      }
    }
  }
  loaded_ = true;
}

void BlockSegmentPostings::advance() {
  skip_.advance();
  block_max_score_cache_.reset();
  loaded_ = false;
  load_block();
}

void BlockSegmentPostings::seek(uint32_t target) {
  shallow_seek(target);
  load_block();
}

void BlockSegmentPostings::shallow_seek(uint32_t target) {
  if (skip_.seek(target)) {
    block_max_score_cache_.reset();
    loaded_ = false;
  }
}

float BlockSegmentPostings::compute_block_max_score(const fieldnorm::FieldNormReader& norms,
                                                    const Bm25Weight& weight) {
  const BlockInfo& info = skip_.block_info();
  if (!info.is_tail) {
    const float s = full_block_bound(weight, info.block_wand_fieldnorm_id, info.block_wand_term_freq,
                                     segment_average_fieldnorm_);
    block_max_score_cache_ = s;
    return s;
  }
  if (!loaded_) return weight.max_score();
  float best = 0.0f;
  for (size_t i = 0; i < block_len_; ++i) {
    best = std::max(best, weight.score(norms.fieldnorm_id(docs_[i]), freqs_[i]));
  }
  block_max_score_cache_ = best;
  return best;
}

}  // namespace morvane::postings

namespace morvane::postings {

float full_block_bound(const Bm25Weight& weight, uint8_t fieldnorm_id, uint32_t term_freq,
                       std::optional<float> segment_average_fieldnorm) {
  if (term_freq == 0 || !segment_average_fieldnorm) return weight.max_score();
  const float segment_average = *segment_average_fieldnorm;
  const float query_average = weight.average_fieldnorm();
  if (!(segment_average > 0.0f) || !(query_average > 0.0f) || weight.weight() < 0.0f) {
    return weight.max_score();
  }
  // The same expression, in the same order, as the writer's choice of the pair.
  const float dl = static_cast<float>(fieldnorm::FIELDNORM_LENGTHS[fieldnorm_id]);
  const float cache = ((dl * kBm25B) / segment_average + (1.0f - kBm25B)) * kBm25K1;
  const float tf = static_cast<float>(term_freq);
  const double v = tf / (tf + cache);
  const double r = std::min(1.0, static_cast<double>(segment_average) / query_average);
  const double bound = v / (v + r * (1.0 - v));
  // A relative margin covers the rounding of the single-precision scores it must stay above.
  return std::min(weight.max_score(), static_cast<float>(weight.weight() * bound * (1.0 + 1e-5)));
}

}  // namespace morvane::postings
