/*
 * Encodes one term at a time into blocks of 128 values plus a vint tail. For postings the order is
 * new_term, write_doc for each document, then close_term; a full buffer goes through write_block,
 * which adds packed bytes to blocks_ and matching metadata to skip_. Both are held back until
 * close_term, because the skip data precedes the blocks in the output. PositionSerializer works
 * the same way, with its bit widths in the place of the skip data.
 */
#include "morvane/src/postings/postings_serializer.h"

#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"
#include "morvane-common/vint.h"
#include "morvane/src/postings/bm25.h"

namespace morvane::postings {

namespace vint = common::vint;
using schema::IndexRecordOption;

PostingsSerializer::PostingsSerializer(IndexRecordOption mode,
                                       std::optional<fieldnorm::FieldNormReader> norms,
                                       uint64_t total_num_tokens)
    : mode_(mode), norms_(std::move(norms)) {
  if (norms_ && norms_->num_docs() > 0) {
    average_fieldnorm_ =
        static_cast<float>(total_num_tokens) / static_cast<float>(norms_->num_docs());
  }
}

void PostingsSerializer::new_term(uint32_t term_doc_freq, bool record_term_freq) {
  len_ = 0;
  last_doc_encoded_ = 0;
  skip_.clear();
  blocks_.clear();
  // Both the field's mode and the term must have frequencies. Without them there is no frequency
  // block and no block-max data.
  term_has_freqs_ = mode_ != IndexRecordOption::Basic && record_term_freq;
  bm25_cache_.reset();
  if (!term_has_freqs_ || !norms_ || norms_->num_docs() == 0) return;
  const uint32_t num_docs = norms_->num_docs();
  if (num_docs < term_doc_freq) common::fatal(common::format("{} >= {}", num_docs, term_doc_freq));
  bm25_cache_ = bm25_length_cache(average_fieldnorm_);
}

void PostingsSerializer::write_doc(uint32_t doc, uint32_t term_freq) {
  docs_[len_] = doc;
  freqs_[len_] = term_freq;
  if (++len_ == kBlockLen) write_block();
}

void PostingsSerializer::write_block() {
  const std::span<const uint32_t, kBlockLen> docs(docs_);
  // The last encoded document 0 means "no previous block": doc[0] is stored as is.
  const std::optional<uint32_t> initial =
      last_doc_encoded_ == 0 ? std::nullopt : std::optional<uint32_t>(last_doc_encoded_);
  const uint8_t doc_bits = bitpacker::BlockPacker::num_bits_strictly_sorted(initial, docs);
  const size_t n = packer_.compress_strictly_sorted(initial, docs, packed_, doc_bits);
  skip_.write_doc(docs_[kBlockLen - 1], doc_bits);
  // Copied out now because packed_ is reused for the frequencies below.
  blocks_.insert(blocks_.end(), packed_.begin(), packed_.begin() + n);
  last_doc_encoded_ = docs_[kBlockLen - 1];
  if (term_has_freqs_) {
    std::array<uint32_t, kBlockLen> minus_one;
    uint32_t sum = 0;
    for (size_t i = 0; i < kBlockLen; ++i) {
      // Frequencies 1 to 4 become 0 to 3 and fit in 2 bits instead of 3. The frequency must be at
      // least 1, as 0 would wrap to the largest u32.
      minus_one[i] = freqs_[i] - 1;
      sum += freqs_[i];
    }
    const uint8_t tf_bits = bitpacker::BlockPacker::num_bits(minus_one);
    const size_t m = packer_.compress(minus_one, packed_, tf_bits);
    blocks_.insert(blocks_.end(), packed_.begin(), packed_.begin() + m);
    skip_.write_term_freq(tf_bits);
    if (mode_ == IndexRecordOption::WithFreqsAndPositions) skip_.write_total_term_freq(sum);
    // Without a length cache the pair stays 0, 0 and is still written, so that skip entries of
    // terms with frequencies keep one layout.
    uint8_t best_id = 0;
    uint32_t best_tf = 0;
    if (bm25_cache_) {
      // The pair with the largest tf / (tf + cache[id]); a later document wins unless the
      // earlier value is strictly larger (a NaN never is).
      float best = 0.0f;
      bool have = false;
      for (size_t i = 0; i < kBlockLen; ++i) {
        const uint8_t id = norms_->fieldnorm_id(docs_[i]);
        const float tf = static_cast<float>(freqs_[i]);
        const float v = tf / (tf + (*bm25_cache_)[id]);
        // have admits the first document whatever its value. On a tie, such as tf 1 with cache
        // value 2 and tf 3 with cache value 6, both 1/3, the later pair is kept.
        if (!have || !(best > v)) {
          best = v;
          best_id = id;
          best_tf = freqs_[i];
          have = true;
        }
      }
    }
    skip_.write_blockwand_max(best_id, best_tf);
  }
  len_ = 0;
}

void PostingsSerializer::close_term(uint32_t doc_freq, std::vector<uint8_t>& out) {
  if (len_ > 0) {
    // Continues from the last packed document. After 500, the tail 503, 510 is written as 3, 7;
    // with no block before it, the first value is 503 itself.
    uint32_t prev = last_doc_encoded_;
    for (size_t i = 0; i < len_; ++i) {
      vint::append_u64(docs_[i] - prev, blocks_);
      prev = docs_[i];
    }
    if (term_has_freqs_) {
      for (size_t i = 0; i < len_; ++i) vint::append_u64(freqs_[i], blocks_);
    }
    len_ = 0;
  }
  // doc_freq has to equal the number of documents written, since it alone tells whether a skip
  // length comes first. With 300 documents there are two blocks and 44 tail entries.
  if (doc_freq >= kBlockLen) {
    vint::append_u64(skip_.data().size(), out);
    out.insert(out.end(), skip_.data().begin(), skip_.data().end());
  }
  out.insert(out.end(), blocks_.begin(), blocks_.end());
  skip_.clear();
  blocks_.clear();
  bm25_cache_.reset();
}

PositionSerializer::PositionSerializer() { encoded_.reserve(128000); }

void PositionSerializer::write_positions_delta(std::span<const uint32_t> deltas) {
  for (uint32_t d : deltas) {
    block_[len_++] = d;
    if (len_ == kBlockLen) flush_block();
  }
}

void PositionSerializer::flush_block() {
  const uint8_t bits = bitpacker::BlockPacker::num_bits(block_);
  const size_t n = packer_.compress(block_, packed_, bits);
  bit_widths_.push_back(bits);
  encoded_.insert(encoded_.end(), packed_.begin(), packed_.begin() + n);
  len_ = 0;
}

void PositionSerializer::close_term(std::vector<uint8_t>& out) {
  // The tail goes behind the packed blocks in encoded_, so 300 deltas give a count of 2, two
  // widths, two blocks and 44 vints.
  for (size_t i = 0; i < len_; ++i) vint::append_u64(block_[i], encoded_);
  len_ = 0;
  vint::append_u64(bit_widths_.size(), out);
  out.insert(out.end(), bit_widths_.begin(), bit_widths_.end());
  out.insert(out.end(), encoded_.begin(), encoded_.end());
  bit_widths_.clear();
  encoded_.clear();
}

}  // namespace morvane::postings
