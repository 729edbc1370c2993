#include "morvane/src/postings/segment_postings.h"

#include "morvane/src/error/damage.h"

namespace morvane::postings {

uint32_t SegmentPostings::advance() {
  if (cur_ == kBlockLen - 1) {
    block_.advance();
    cur_ = 0;
  } else {
    ++cur_;
  }
  return doc();
}

uint32_t SegmentPostings::seek(uint32_t target) {
  if (doc() >= target) return doc();
  // A target inside the decoded block needs no skip data: the block's last document is >= it.
  if (!block_.block_is_loaded() || block_.last_doc_in_block() < target) block_.seek(target);
  // Branch-free search for the first slot >= target (the block's last document, or a TERMINATED
  // slot, is >= target, so the answer stays below 128). The comparisons are data dependent and
  // mispredict as branches; masks keep them as arithmetic.
  const uint32_t* slots = block_.doc_slots().data();
  size_t start = 0;
  for (size_t half : {64, 32, 16, 8, 4, 2, 1}) {
    start += half & (size_t{0} - static_cast<size_t>(slots[start + half - 1] < target));
  }
  cur_ = start;
  // A damaged list can hold other documents in a block than its skip entry announced, leaving the
  // cursor below the target: step on, so that a seek never answers less than it was asked for
  // (loops over several cursors rely on it to end).
  while (doc() < target && doc() != TERMINATED) advance();
  return doc();
}

uint32_t SegmentPostings::count_alive(const common::ReadOnlyBitSet& alive) const {
  SegmentPostings copy = *this;
  uint32_t n = 0;
  for (uint32_t d = copy.doc(); d != TERMINATED; d = copy.advance()) n += alive.contains(d) ? 1 : 0;
  return n;
}

uint32_t SegmentPostings::count_including_deleted() {
  uint32_t n = 0;
  for (uint32_t d = doc(); d != TERMINATED; d = advance()) ++n;
  return n;
}

common::Status<EngineError> SegmentPostings::positions(uint32_t offset, std::vector<uint32_t>& out) {
  static const PositionsPlace kUnnamed;
  const PositionsPlace& where = where_ ? *where_ : kUnnamed;
  out.clear();
  if (!positions_) return common::Unit{};
  // A docs-only term of a positions field was written with no position at all (its record is
  // the empty stream): each of its documents holds the term once, at position 0. Any other
  // stream of such a term is read like every term's, with the bounds checks below.
  if (!block_.has_term_freqs() && positions_->num_deltas() == 0) {
    out.push_back(offset);
    return common::Unit{};
  }
  uint64_t index = block_.position_offset();
  for (size_t i = 0; i < cur_; ++i) index += block_.freq(i);
  // The frequency comes from the file: it must fit in the term's positions before it sizes the
  // output.
  const uint32_t tf = term_freq();
  if (index > positions_->num_deltas() || tf > positions_->num_deltas() - index) {
    return common::err(damaged_file(common::make_io_error(common::IoErrorKind::InvalidData,
                                                          "corrupted positions: frequency beyond the positions"),
                                    where.path, where.place));
  }
  out.resize(tf);
  if (auto read = positions_->read(index, out); !read.ok()) {
    return common::err(damaged_file(read.error(), where.path, where.place));
  }
  // Damaged deltas inside a block still decode: positions past the largest one are theirs.
  uint64_t pos = offset;
  for (uint32_t& d : out) {
    pos += d;
    if (pos > UINT32_MAX) {
      out.clear();
      return common::err(damaged_file(
          common::make_io_error(common::IoErrorKind::InvalidData, "corrupted positions: position beyond 2^32 - 1"),
          where.path, where.place));
    }
    d = static_cast<uint32_t>(pos);
  }
  return common::Unit{};
}

}  // namespace morvane::postings
