/*
 * Builds the scorer of one term and drives it over a segment to score, collect, prune or count
 * documents. The loops start at the scorer's current document and move it forward, so a scorer
 * serves one pass. Pruning works on two levels: shallow_seek() moves the skip data past blocks
 * that cannot compete, and a later seek() brings the document cursor to the block that was kept.
 */
#include "morvane/src/postings/term_scorer.h"

#include <array>

namespace morvane::postings {

using schema::IndexRecordOption;

common::Result<TermScorer, EngineError> make_term_scorer(
    const InvertedIndexReader& field, std::optional<fieldnorm::FieldNormReader> norms,
    uint32_t max_doc, const Bm25Weight& weight, float boost, std::span<const uint8_t> term_value,
    IndexRecordOption option) {
  std::optional<SegmentPostings> postings = KEL_TRY(field.read_postings(term_value, option));
  // The document count is a divisor below, so zero must be ruled out first.
  if (postings && norms && norms->num_docs() > 0) {
    // The average the block maxima were chosen with (as the serializer computed it).
    postings->block_cursor().set_segment_average_fieldnorm(
        static_cast<float>(field.total_num_tokens()) / static_cast<float>(norms->num_docs()));
  }
  return TermScorer(postings ? std::move(*postings) : SegmentPostings::empty(),
                    norms ? std::move(*norms) : fieldnorm::FieldNormReader::constant(max_doc, 1),
                    weight.with_boost(boost));
}

common::Result<uint32_t, EngineError> count_term(const InvertedIndexReader& field,
                                                        std::span<const uint8_t> term_value,
                                                        const common::ReadOnlyBitSet* alive) {
  if (alive == nullptr) return field.doc_freq(term_value);
  // Counting needs document ids only, so no frequencies are requested.
  std::optional<SegmentPostings> postings = KEL_TRY(field.read_postings(term_value, IndexRecordOption::Basic));
  return postings ? postings->count_alive(*alive) : 0u;
}

void for_each_scored(TermScorer& scorer, const std::function<void(uint32_t, float)>& callback) {
  for (uint32_t d = scorer.doc(); d != TERMINATED; d = scorer.advance()) callback(d, scorer.score());
}

void for_each_no_score(TermScorer& scorer,
                       const std::function<void(std::span<const uint32_t>)>& callback) {
  std::array<uint32_t, 64> buffer;
  for (;;) {
    size_t n = 0;
    // When the buffer fills, the scorer already stands on the first undelivered document and the
    // next pass resumes there: 130 documents arrive as 64, 64 and 2, and 128 as 64, 64 and 0.
    for (uint32_t d = scorer.doc(); d != TERMINATED && n < buffer.size(); d = scorer.advance()) {
      buffer[n++] = d;
    }
    callback(std::span<const uint32_t>(buffer.data(), n));
    if (n < buffer.size()) return;
  }
}

void for_each_pruning(float threshold, TermScorer& scorer,
                      const std::function<float(uint32_t, float)>& callback) {
  uint32_t doc = scorer.doc();
  for (;;) {
    // Pass whole blocks whose bound cannot beat the threshold, without decoding them.
    while (scorer.block_max_score() < threshold) {
      const uint32_t last = scorer.last_doc_in_block();
      if (last == TERMINATED) return;
      // Only the skip data follows doc here; scorer.doc() lags behind until the seek(doc) after
      // this loop.
      doc = last + 1;
      scorer.shallow_seek(doc);
    }
    doc = scorer.seek(doc);
    if (doc == TERMINATED) return;
    for (;;) {
      const float score = scorer.score();
      if (score > threshold) threshold = callback(doc, score);
      // Leave at the block's end, so that the next block's bound is tested against the threshold
      // the callback may have raised.
      if (doc == scorer.last_doc_in_block()) break;
      doc = scorer.advance();
      if (doc == TERMINATED) return;
    }
    doc += 1;
    scorer.shallow_seek(doc);
  }
}

uint32_t count_alive(TermScorer& scorer, const common::ReadOnlyBitSet* alive) {
  uint32_t n = 0;
  for (uint32_t d = scorer.doc(); d != TERMINATED; d = scorer.advance()) {
    if (alive == nullptr || alive->contains(d)) ++n;
  }
  return n;
}

uint32_t AllScorer::count(const common::ReadOnlyBitSet& alive) {
  uint32_t n = 0;
  for (uint32_t d = doc_; d != TERMINATED; d = advance()) n += alive.contains(d) ? 1 : 0;
  return n;
}

uint32_t AllScorer::count_including_deleted() {
  // With doc_ at 3 and max_doc_ at 10, documents 3 to 9 remain, which makes 7. Moving to
  // TERMINATED afterwards leaves the scorer where a full walk would.
  const uint32_t n = doc_ == TERMINATED ? 0 : max_doc_ - doc_;
  doc_ = TERMINATED;
  return n;
}

}  // namespace morvane::postings
