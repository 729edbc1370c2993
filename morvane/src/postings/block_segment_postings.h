// BlockSegmentPostings: a cursor over the blocks of one term's postings list.
//
// The whole list is checked when it is opened (skip entries against the blocks they describe,
// bit widths, the tail's numbers), so moving the cursor afterwards cannot fail or read outside
// the term's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "morvane-bitpacker/bitpacker.h"
#include "morvane-common/io_error.h"
#include "morvane-common/owned_bytes.h"
#include "morvane-common/result.h"
#include "morvane/src/fieldnorm/reader.h"
#include "morvane/src/postings/bm25.h"
#include "morvane/src/postings/skip.h"

namespace morvane::postings {

// How a cursor treats term frequencies: the term has none; they exist but are not decoded (read
// as 1); or they are decoded.
enum class FreqReadingOption : uint8_t { NoFreq, SkipFreq, ReadFreq };

class BlockSegmentPostings {
 public:
  // `data`: the term's postings bytes; `record_option`: what the field records; `requested`:
  // what the caller needs. Damaged bytes are an InvalidData error (a truncated vint keeps the
  // vint reader's text "Reach end of buffer while reading VInt").
  static common::Result<BlockSegmentPostings, common::IoErrorPtr> open(
      uint32_t doc_freq, common::OwnedBytes data, schema::IndexRecordOption record_option,
      schema::IndexRecordOption requested);
  // A list without documents.
  static BlockSegmentPostings empty();

  // The documents of the current block; slots past them hold TERMINATED.
  const std::array<uint32_t, kBlockLen>& doc_slots() const { return docs_; }
  std::span<const uint32_t> docs() const { return {docs_.data(), block_len_}; }
  std::span<const uint32_t> freqs() const { return {freqs_.data(), block_len_}; }
  uint32_t doc(size_t i) const { return docs_[i]; }
  uint32_t freq(size_t i) const { return freqs_[i]; }
  size_t block_len() const { return block_len_; }

  uint32_t doc_freq() const { return doc_freq_; }
  FreqReadingOption freq_reading_option() const { return freq_reading_; }
  // False for a term written without frequencies (a docs-only term), even in a field that
  // records them: its documents read frequency 1.
  bool has_term_freqs() const { return has_term_freqs_; }
  // Index, in the term's stream of position deltas, of the current block's first position.
  uint64_t position_offset() const { return skip_.position_offset(); }
  const SkipReader& skip_reader() const { return skip_; }
  uint32_t last_doc_in_block() const { return skip_.last_doc_in_block(); }
  bool block_is_loaded() const { return loaded_; }

  void load_block();
  void advance();
  // Moves to the block that may hold `target` and decodes it.
  void seek(uint32_t target);
  // Moves the skip data to the block that may hold `target` without decoding it.
  void shallow_seek(uint32_t target);

  // An upper bound of the score of every document of the current block.
  float block_max_score(const fieldnorm::FieldNormReader& norms, const Bm25Weight& weight) {
    return block_max_score_cache_ ? *block_max_score_cache_ : compute_block_max_score(norms, weight);
  }

  // The average field norm the writer chose the block maxima with: the segment's token total of
  // the field over its document count. Without it full blocks are bounded by the term's maximum.
  void set_segment_average_fieldnorm(float average) { segment_average_fieldnorm_ = average; }

 private:
  BlockSegmentPostings();
  float compute_block_max_score(const fieldnorm::FieldNormReader& norms, const Bm25Weight& weight);

  bitpacker::BlockPacker packer_;
  std::array<uint32_t, kBlockLen> docs_;
  std::array<uint32_t, kBlockLen> freqs_;
  size_t block_len_ = 0;
  FreqReadingOption freq_reading_ = FreqReadingOption::NoFreq;
  uint32_t doc_freq_ = 0;
  bool has_term_freqs_ = false;
  common::OwnedBytes data_;  // the postings after the skip data
  SkipReader skip_;
  bool loaded_ = false;
  std::optional<float> block_max_score_cache_;
  std::optional<float> segment_average_fieldnorm_;
};

// The bound of a full block from its stored maximum pair (field-norm id, frequency). The pair was
// chosen with the segment's average field norm; the query's weight uses the whole index's, under
// which another document of the block may score higher. With v = tf / (tf + cache_segment[id]) the
// largest such value in the block and r = min(1, segment average / query average), every document
// scores at most weight × v / (v + r × (1 − v)). A pair with frequency 0 carries no maximum (the
// field had no norms when the block was written): the term's maximum bounds it.
float full_block_bound(const Bm25Weight& weight, uint8_t fieldnorm_id, uint32_t term_freq,
                       std::optional<float> segment_average_fieldnorm);

}  // namespace morvane::postings
