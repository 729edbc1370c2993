#include "morvane/src/postings/inverted_index_reader.h"

#include <algorithm>

#include "morvane-common/byte_reader.h"
#include "morvane-common/fmt.h"

namespace morvane::postings {

using common::IoErrorKind;
using common::IoErrorPtr;
using common::make_io_error;

common::Result<InvertedIndexReader, IoErrorPtr> InvertedIndexReader::create(
    std::shared_ptr<const termdict::TermDictionary> terms, const common::FileSlice& postings,
    common::FileSlice positions, IndexRecordOption record_option) {
  if (postings.len() < 8) {
    return common::err(make_io_error(IoErrorKind::UnexpectedEof,
                                     "postings section shorter than its token count"));
  }
  auto [head, body] = postings.split(8);
  common::ByteReader reader(KEL_TRY(head.read_bytes()));
  InvertedIndexReader r;
  r.total_num_tokens_ = KEL_TRY(reader.read_u64_le());
  r.terms_ = std::move(terms);
  r.postings_ = body;
  r.positions_ = std::move(positions);
  r.record_option_ = record_option;
  return r;
}

InvertedIndexReader InvertedIndexReader::empty(IndexRecordOption record_option) {
  InvertedIndexReader r;
  r.terms_ = termdict::TermDictionary::empty();
  r.record_option_ = record_option;
  return r;
}

namespace {
common::Result<common::OwnedBytes, IoErrorPtr> read_range(const common::FileSlice& slice,
                                                          const termdict::ByteRange& range,
                                                          const char* what) {
  if (range.start > range.end || range.end > slice.len()) {
    return common::err(make_io_error(
        IoErrorKind::InvalidData, common::format("term {} range {}..{} outside the section ({} bytes)",
                                                 what, range.start, range.end, slice.len())));
  }
  return slice.read_bytes_slice(range.start, range.end);
}
}  // namespace

common::Result<BlockSegmentPostings, IoErrorPtr> InvertedIndexReader::block_postings_from_term_info(
    const termdict::TermInfo& info, IndexRecordOption requested) const {
  common::OwnedBytes bytes = KEL_TRY(read_range(postings_, info.postings_range, "postings"));
  return BlockSegmentPostings::open(info.doc_freq, std::move(bytes), record_option_, requested);
}

common::Result<SegmentPostings, IoErrorPtr> InvertedIndexReader::postings_from_term_info(
    const termdict::TermInfo& info, IndexRecordOption requested) const {
  const IndexRecordOption option = std::min(requested, record_option_);
  BlockSegmentPostings block = KEL_TRY(block_postings_from_term_info(info, option));
  std::optional<PositionReader> positions;
  if (option == IndexRecordOption::WithFreqsAndPositions) {
    common::OwnedBytes bytes = KEL_TRY(read_range(positions_, info.positions_range, "positions"));
    positions = KEL_TRY(PositionReader::open(std::move(bytes)));
  }
  return SegmentPostings(std::move(block), std::move(positions));
}

common::Result<std::optional<SegmentPostings>, IoErrorPtr> InvertedIndexReader::read_postings(
    std::span<const uint8_t> term_value, IndexRecordOption requested) const {
  const std::optional<termdict::TermInfo> info = KEL_TRY(get_term_info(term_value));
  if (!info) return std::optional<SegmentPostings>{};
  return std::optional<SegmentPostings>{KEL_TRY(postings_from_term_info(*info, requested))};
}

common::Result<uint32_t, IoErrorPtr> InvertedIndexReader::doc_freq(
    std::span<const uint8_t> term_value) const {
  const std::optional<termdict::TermInfo> info = KEL_TRY(get_term_info(term_value));
  return info ? info->doc_freq : 0u;
}

}  // namespace morvane::postings
