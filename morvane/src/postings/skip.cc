/*
 * Writes one skip entry per full postings block and walks those entries again, so that a cursor
 * can pass blocks without decoding them. The reader holds the state of one block at a time:
 * advance() adds that block's sizes to the byte and position offsets before the next entry
 * replaces them, and seek() repeats this until the block can hold the target. Fewer than 128
 * remaining documents form a tail, which has no entry and reports TERMINATED as its last document.
 */
#include "morvane/src/postings/skip.h"

#include <algorithm>

#include "morvane-common/byte_order.h"

namespace morvane::postings {

using schema::IndexRecordOption;

void SkipSerializer::write_doc(uint32_t last_doc, uint8_t doc_num_bits) {
  common::append_le<uint32_t>(buffer_, last_doc);
  // The width takes the low six bits, so a width of 1 is written as 0x41.
  buffer_.push_back(static_cast<uint8_t>(doc_num_bits | 0x40));
}

void SkipSerializer::write_total_term_freq(uint32_t tf_sum) { common::append_le<uint32_t>(buffer_, tf_sum); }

void SkipSerializer::write_blockwand_max(uint8_t fieldnorm_id, uint32_t term_freq) {
  buffer_.push_back(fieldnorm_id);
  buffer_.push_back(static_cast<uint8_t>(std::min<uint32_t>(term_freq, 255)));
}

SkipReader::SkipReader(common::OwnedBytes data, uint32_t doc_freq, IndexRecordOption option)
    : data_(std::move(data)), option_(option), remaining_docs_(doc_freq) {
  if (doc_freq < kBlockLen) {
    last_doc_in_block_ = TERMINATED;
    block_info_ = BlockInfo{};
    block_info_.tail_num_docs = doc_freq;
  } else {
    read_block_info();
  }
}

void SkipReader::read_block_info() {
  const size_t len = skip_entry_len(option_);
  const uint8_t* p = data_.data() + pos_;
  pos_ += len;
  // Fields the option does not store keep their defaults: without positions tf_sum stays 0, so
  // advance() leaves position_offset_ where it is.
  BlockInfo info;
  info.is_tail = false;
  last_doc_in_block_ = common::load_le<uint32_t>(p);
  info.doc_num_bits = p[4] & 0x3F;
  info.strict_delta = (p[4] & 0x40) != 0;
  if (option_ == IndexRecordOption::WithFreqs) {
    info.tf_num_bits = p[5];
    info.block_wand_fieldnorm_id = p[6];
    info.block_wand_term_freq = p[7];
  } else if (option_ == IndexRecordOption::WithFreqsAndPositions) {
    info.tf_num_bits = p[5];
    info.tf_sum = common::load_le<uint32_t>(p + 6);
    info.block_wand_fieldnorm_id = p[10];
    info.block_wand_term_freq = p[11];
  }
  // 255 stands for "255 or more": read it as the largest frequency so bounds stay bounds.
  if (info.block_wand_term_freq == 255) info.block_wand_term_freq = UINT32_MAX;
  block_info_ = info;
}

void SkipReader::advance() {
  if (!block_info_.is_tail) {
    remaining_docs_ -= kBlockLen;
    // 128 values of b bits take 128 * b / 8 = 16 * b bytes: 1 document bit and 3 frequency bits
    // give 64.
    byte_offset_ += 16 * (uint64_t{block_info_.doc_num_bits} + block_info_.tf_num_bits);
    position_offset_ += block_info_.tf_sum;
  } else {
    remaining_docs_ = 0;
    byte_offset_ = UINT64_MAX;
  }
  // Must come before read_block_info() overwrites the value.
  last_doc_in_previous_block_ = last_doc_in_block_;
  if (remaining_docs_ >= kBlockLen) {
    read_block_info();
  } else {
    last_doc_in_block_ = TERMINATED;
    block_info_ = BlockInfo{};
    block_info_.tail_num_docs = remaining_docs_;
  }
}

bool SkipReader::seek(uint32_t target) {
  // Every exhausted list answers TERMINATED; a larger target would never be reached.
  target = std::min(target, TERMINATED);
  if (last_doc_in_block_ >= target) return false;
  while (last_doc_in_block_ < target) advance();
  return true;
}

}  // namespace morvane::postings
