// InvertedIndexReader: one field of one segment: its term dictionary, postings and positions.
// Immutable after creation and shared by every cursor opened on it.
//
// Its errors are engine errors: damaged bytes are DataCorruption naming the file they were read
// from, the field and, where the caller gives it, the term (error/damage.h); a failing system call
// stays an I/O error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "morvane-common/file_slice.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/postings/block_segment_postings.h"
#include "morvane/src/postings/segment_postings.h"
#include "morvane/src/termdict/term_dictionary.h"

namespace morvane::postings {

// The field's name and the segment files its sections come from, named by errors of damaged bytes
// (empty paths: sections without a file name).
struct FieldFiles {
  std::string field;
  std::string terms_path;      // "<segment>.term"
  std::string postings_path;   // "<segment>.idx"
  std::string positions_path;  // "<segment>.pos"
};

class InvertedIndexReader {
 public:
  // `postings`: the field's ".idx" section (u64 token total, then the postings body).
  static common::Result<InvertedIndexReader, EngineError> create(
      std::shared_ptr<const termdict::TermDictionary> terms, const common::FileSlice& postings,
      common::FileSlice positions, schema::IndexRecordOption record_option,
      std::shared_ptr<const FieldFiles> files = nullptr);
  // A field without any term in the segment.
  static InvertedIndexReader empty(schema::IndexRecordOption record_option);

  const termdict::TermDictionary& terms() const { return *terms_; }
  uint64_t total_num_tokens() const { return total_num_tokens_; }
  schema::IndexRecordOption record_option() const { return record_option_; }

  common::Result<std::optional<termdict::TermInfo>, EngineError> get_term_info(
      std::span<const uint8_t> term_value) const;
  // A term info whose ranges lie outside the sections is DataCorruption. `term`, when the caller
  // knows it, is named by the errors.
  common::Result<BlockSegmentPostings, EngineError> block_postings_from_term_info(
      const termdict::TermInfo& info, schema::IndexRecordOption requested,
      std::optional<std::span<const uint8_t>> term = std::nullopt) const;
  // Positions are opened when both the field and the request include them.
  common::Result<SegmentPostings, EngineError> postings_from_term_info(
      const termdict::TermInfo& info, schema::IndexRecordOption requested,
      std::optional<std::span<const uint8_t>> term = std::nullopt) const;
  // The term's postings, or none when the term is not in the field.
  common::Result<std::optional<SegmentPostings>, EngineError> read_postings(
      std::span<const uint8_t> term_value, schema::IndexRecordOption requested) const;
  common::Result<uint32_t, EngineError> doc_freq(std::span<const uint8_t> term_value) const;

  // An error met walking the term dictionary (streams of terms()), named after the terms file
  // and the field.
  EngineError terms_error(const common::IoErrorPtr& e) const;

 private:
  InvertedIndexReader() = default;
  // "field ..." or "field ..., term ...".
  std::string place(std::optional<std::span<const uint8_t>> term) const;
  const std::string& path(std::string FieldFiles::*which) const;

  std::shared_ptr<const termdict::TermDictionary> terms_;
  std::shared_ptr<const FieldFiles> files_;
  common::FileSlice postings_ = common::FileSlice::empty();
  common::FileSlice positions_ = common::FileSlice::empty();
  schema::IndexRecordOption record_option_ = schema::IndexRecordOption::Basic;
  uint64_t total_num_tokens_ = 0;
};

}  // namespace morvane::postings
