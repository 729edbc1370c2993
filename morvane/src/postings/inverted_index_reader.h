// InvertedIndexReader: one field of one segment: its term dictionary, postings and positions.
// Immutable after creation and shared by every cursor opened on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "morvane-common/file_slice.h"
#include "morvane/src/postings/block_segment_postings.h"
#include "morvane/src/postings/segment_postings.h"
#include "morvane/src/termdict/term_dictionary.h"

namespace morvane::postings {

class InvertedIndexReader {
 public:
  // `postings`: the field's ".idx" section (u64 token total, then the postings body).
  static common::Result<InvertedIndexReader, common::IoErrorPtr> create(
      std::shared_ptr<const termdict::TermDictionary> terms, const common::FileSlice& postings,
      common::FileSlice positions, IndexRecordOption record_option);
  // A field without any term in the segment.
  static InvertedIndexReader empty(IndexRecordOption record_option);

  const termdict::TermDictionary& terms() const { return *terms_; }
  uint64_t total_num_tokens() const { return total_num_tokens_; }
  IndexRecordOption record_option() const { return record_option_; }

  common::Result<std::optional<termdict::TermInfo>, common::IoErrorPtr> get_term_info(
      std::span<const uint8_t> term_value) const {
    return terms_->get(term_value);
  }
  // A term info whose ranges lie outside the sections is an InvalidData error.
  common::Result<BlockSegmentPostings, common::IoErrorPtr> block_postings_from_term_info(
      const termdict::TermInfo& info, IndexRecordOption requested) const;
  // Positions are opened when both the field and the request include them.
  common::Result<SegmentPostings, common::IoErrorPtr> postings_from_term_info(
      const termdict::TermInfo& info, IndexRecordOption requested) const;
  // The term's postings, or none when the term is not in the field.
  common::Result<std::optional<SegmentPostings>, common::IoErrorPtr> read_postings(
      std::span<const uint8_t> term_value, IndexRecordOption requested) const;
  common::Result<uint32_t, common::IoErrorPtr> doc_freq(std::span<const uint8_t> term_value) const;

 private:
  InvertedIndexReader() = default;
  std::shared_ptr<const termdict::TermDictionary> terms_;
  common::FileSlice postings_ = common::FileSlice::empty();
  common::FileSlice positions_ = common::FileSlice::empty();
  IndexRecordOption record_option_ = IndexRecordOption::Basic;
  uint64_t total_num_tokens_ = 0;
};

}  // namespace morvane::postings
