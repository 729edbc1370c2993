// Skip data of a postings list: one entry per full block of 128 documents.
//
// Entry (little-endian):
//   u32 last document of the block
//   u8  b_doc | 0x40   (bit 6: deltas are strict, frequencies stored minus one)
//   u8  b_tf                           | only with frequencies
//   u32 sum of the block's frequencies | only with frequencies and positions
//   u8  block-max field-norm id        | only with frequencies
//   u8  block-max term frequency       | only with frequencies (255 = 255 or more)
// 5 bytes without frequencies, 8 with frequencies, 12 with positions.
#pragma once

#include <cstdint>
#include <vector>

#include "morvane-common/owned_bytes.h"
#include "morvane/src/schema/field_type.h"

namespace morvane::postings {

inline constexpr uint32_t TERMINATED = 2147483647u;
inline constexpr uint32_t kBlockLen = 128;

// Bytes of one skip entry under a record option.
inline size_t skip_entry_len(schema::IndexRecordOption option) {
  switch (option) {
    case schema::IndexRecordOption::Basic: return 5;
    case schema::IndexRecordOption::WithFreqs: return 8;
    case schema::IndexRecordOption::WithFreqsAndPositions: return 12;
  }
  return 5;
}

class SkipSerializer {
 public:
  void write_doc(uint32_t last_doc, uint8_t doc_num_bits);
  void write_term_freq(uint8_t tf_num_bits) { buffer_.push_back(tf_num_bits); }
  void write_total_term_freq(uint32_t tf_sum);
  void write_blockwand_max(uint8_t fieldnorm_id, uint32_t term_freq);
  const std::vector<uint8_t>& data() const { return buffer_; }
  void clear() { buffer_.clear(); }

 private:
  std::vector<uint8_t> buffer_;
};

struct BlockInfo {
  bool is_tail = true;
  uint32_t tail_num_docs = 0;
  uint8_t doc_num_bits = 0;
  bool strict_delta = true;
  uint8_t tf_num_bits = 0;
  uint32_t tf_sum = 0;
  uint8_t block_wand_fieldnorm_id = 0;
  uint32_t block_wand_term_freq = 0;
};

// Walks the skip entries of one term. The skip data must have been checked to hold exactly one
// entry per full block (BlockSegmentPostings::open does this), so reading never runs out.
class SkipReader {
 public:
  SkipReader() = default;
  SkipReader(common::OwnedBytes data, uint32_t doc_freq, schema::IndexRecordOption option);

  uint32_t last_doc_in_block() const { return last_doc_in_block_; }
  uint32_t last_doc_in_previous_block() const { return last_doc_in_previous_block_; }
  uint64_t byte_offset() const { return byte_offset_; }
  uint64_t position_offset() const { return position_offset_; }
  uint32_t remaining_docs() const { return remaining_docs_; }
  const BlockInfo& block_info() const { return block_info_; }

  void advance();
  // Moves to the first block whose last document is >= target; true when the block changed.
  bool seek(uint32_t target);

 private:
  void read_block_info();

  common::OwnedBytes data_;
  size_t pos_ = 0;
  schema::IndexRecordOption option_ = schema::IndexRecordOption::Basic;
  uint32_t last_doc_in_block_ = TERMINATED;
  uint32_t last_doc_in_previous_block_ = 0;
  uint64_t byte_offset_ = 0;
  uint64_t position_offset_ = 0;
  uint32_t remaining_docs_ = 0;
  BlockInfo block_info_;
};

}  // namespace morvane::postings
