/*
 * Turns a term into a cursor by looking it up in the field's dictionary and cutting the byte
 * ranges of its TermInfo out of the postings and positions sections. read_postings chains
 * get_term_info, postings_from_term_info and block_postings_from_term_info, while doc_freq stops
 * after the lookup. Inner steps fail with plain I/O errors, which the methods wrap through
 * damaged_file with the path and place derived from files_. Postings ranges count from the body
 * that create leaves after the token total, not from the start of the section.
 */
#include "morvane/src/postings/inverted_index_reader.h"

#include <algorithm>

#include "morvane-common/byte_reader.h"
#include "morvane-common/fmt.h"
#include "morvane/src/error/damage.h"

namespace morvane::postings {

using common::IoErrorKind;
using common::IoErrorPtr;
using common::make_io_error;
using schema::IndexRecordOption;

common::Result<InvertedIndexReader, EngineError> InvertedIndexReader::create(
    std::shared_ptr<const termdict::TermDictionary> terms, const common::FileSlice& postings,
    common::FileSlice positions, IndexRecordOption record_option, std::shared_ptr<const FieldFiles> files) {
  InvertedIndexReader r;
  // Set before the first check, because path() and place() read files_ when the errors below are
  // built.
  r.files_ = std::move(files);
  if (postings.len() < 8) {
    return common::err(damaged_file(
        make_io_error(IoErrorKind::UnexpectedEof, "postings section shorter than its token count"),
        r.path(&FieldFiles::postings_path), r.place(std::nullopt)));
  }
  // The length check above is what makes this split possible. A section of exactly 8 bytes passes
  // and leaves an empty body.
  auto [head, body] = postings.split(8);
  auto head_bytes = head.read_bytes();
  if (!head_bytes.ok()) {
    return common::err(damaged_file(head_bytes.error(), r.path(&FieldFiles::postings_path), r.place(std::nullopt)));
  }
  common::ByteReader reader(std::move(head_bytes).value());
  r.total_num_tokens_ = *reader.read_u64_le();  // 8 bytes are there
  r.terms_ = std::move(terms);
  r.postings_ = body;
  r.positions_ = std::move(positions);
  r.record_option_ = record_option;
  return r;
}

// An empty dictionary rather than a null pointer, since terms() and get_term_info dereference
// terms_ without a check. Both sections stay empty and the token total stays 0.
InvertedIndexReader InvertedIndexReader::empty(IndexRecordOption record_option) {
  InvertedIndexReader r;
  r.terms_ = termdict::TermDictionary::empty();
  r.record_option_ = record_option;
  return r;
}

std::string InvertedIndexReader::place(std::optional<std::span<const uint8_t>> term) const {
  if (files_ == nullptr) return {};
  return term ? term_place(files_->field, *term) : field_place(files_->field);
}

// Returns a reference, so the case without files needs a string that outlives the call; hence the
// static.
const std::string& InvertedIndexReader::path(std::string FieldFiles::*which) const {
  static const std::string kNone;
  return files_ == nullptr ? kNone : (*files_).*which;
}

EngineError InvertedIndexReader::terms_error(const IoErrorPtr& e) const {
  return damaged_file(e, path(&FieldFiles::terms_path), place(std::nullopt));
}

// An absent term is a success holding an empty optional; an error means the dictionary itself
// could not be read.
common::Result<std::optional<termdict::TermInfo>, EngineError> InvertedIndexReader::get_term_info(
    std::span<const uint8_t> term_value) const {
  auto info = terms_->get(term_value);
  if (!info.ok()) return common::err(damaged_file(info.error(), path(&FieldFiles::terms_path), place(term_value)));
  return std::move(info).value();
}

namespace {
common::Result<common::OwnedBytes, IoErrorPtr> read_range(const common::FileSlice& slice,
                                                          const termdict::ByteRange& range,
                                                          const char* what) {
  // Both tests together also keep start within the section. With 100 bytes, 40..40 passes as an
  // empty range, while 90..101 and 50..40 are refused.
  if (range.start > range.end || range.end > slice.len()) {
    return common::err(make_io_error(
        IoErrorKind::InvalidData, common::format("term {} range {}..{} outside the section ({} bytes)",
                                                 what, range.start, range.end, slice.len())));
  }
  return slice.read_bytes_slice(range.start, range.end);
}
}  // namespace

common::Result<BlockSegmentPostings, EngineError> InvertedIndexReader::block_postings_from_term_info(
    const termdict::TermInfo& info, IndexRecordOption requested, std::optional<std::span<const uint8_t>> term) const {
  // The lambda gives KEL_TRY a scope whose error type is IoErrorPtr. A bad range and a failed open
  // both end up in block, and are wrapped once below with the file and term.
  auto block = [&]() -> common::Result<BlockSegmentPostings, IoErrorPtr> {
    common::OwnedBytes bytes = KEL_TRY(read_range(postings_, info.postings_range, "postings"));
    return BlockSegmentPostings::open(info.doc_freq, std::move(bytes), record_option_, requested);
  }();
  if (!block.ok()) return common::err(damaged_file(block.error(), path(&FieldFiles::postings_path), place(term)));
  return std::move(block).value();
}

common::Result<SegmentPostings, EngineError> InvertedIndexReader::postings_from_term_info(
    const termdict::TermInfo& info, IndexRecordOption requested, std::optional<std::span<const uint8_t>> term) const {
  // std::min compares enum values, so it relies on the options being ordered by how much they
  // record. A field with WithFreqs asked for WithFreqsAndPositions gives WithFreqs, and the
  // positions section is left alone.
  const IndexRecordOption option = std::min(requested, record_option_);
  BlockSegmentPostings block = KEL_TRY(block_postings_from_term_info(info, option, term));
  if (option != IndexRecordOption::WithFreqsAndPositions) return SegmentPostings(std::move(block), std::nullopt);
  // Names the positions file for a failure here and is then handed to the cursor along with the
  // reader.
  auto where = std::make_shared<const PositionsPlace>(PositionsPlace{path(&FieldFiles::positions_path), place(term)});
  auto positions = [&]() -> common::Result<PositionReader, IoErrorPtr> {
    common::OwnedBytes bytes = KEL_TRY(read_range(positions_, info.positions_range, "positions"));
    return PositionReader::open(std::move(bytes));
  }();
  if (!positions.ok()) return common::err(damaged_file(positions.error(), where->path, where->place));
  return SegmentPostings(std::move(block), std::move(positions).value(), std::move(where));
}

common::Result<std::optional<SegmentPostings>, EngineError> InvertedIndexReader::read_postings(
    std::span<const uint8_t> term_value, IndexRecordOption requested) const {
  const std::optional<termdict::TermInfo> info = KEL_TRY(get_term_info(term_value));
  if (!info) return std::optional<SegmentPostings>{};
  return std::optional<SegmentPostings>{KEL_TRY(postings_from_term_info(*info, requested, term_value))};
}

common::Result<uint32_t, EngineError> InvertedIndexReader::doc_freq(
    std::span<const uint8_t> term_value) const {
  // Costs a dictionary lookup and no postings read; an unknown term counts as 0 documents.
  const std::optional<termdict::TermInfo> info = KEL_TRY(get_term_info(term_value));
  return info ? info->doc_freq : 0u;
}

}  // namespace morvane::postings
