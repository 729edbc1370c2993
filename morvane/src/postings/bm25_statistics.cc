/*
 * Adds up per-segment counts into index-wide statistics and turns them into a term's BM25 weight.
 * Segments of 10 and 20 documents with 60 and 90 tokens give 30 documents, 150 tokens and an
 * average field norm of 5.
 */
#include "morvane/src/postings/bm25_statistics.h"

namespace morvane::postings {

common::Result<uint64_t, EngineError> SegmentsBm25Statistics::total_num_tokens(
    schema::Field field) const {
  uint64_t sum = 0;
  for (const SegmentStatistics& s : segments_) {
    const auto reader = KEL_TRY(s.inverted_index(field));
    sum += reader->total_num_tokens();
  }
  return sum;
}

common::Result<uint64_t, EngineError> SegmentsBm25Statistics::total_num_docs() const {
  uint64_t sum = 0;
  // max_doc is 32-bit; the 64-bit sum keeps the total from wrapping across segments.
  for (const SegmentStatistics& s : segments_) sum += s.max_doc;
  return sum;
}

common::Result<uint64_t, EngineError> SegmentsBm25Statistics::doc_freq(const schema::Term& term) const {
  uint64_t sum = 0;
  for (const SegmentStatistics& s : segments_) {
    // The term's own field selects the reader, so the same text in another field is not counted.
    const auto reader = KEL_TRY(s.inverted_index(term.field()));
    sum += KEL_TRY(reader->doc_freq(term.value_bytes()));
  }
  return sum;
}

// Stops at the first statistic that fails, so a partly filled result is never returned.
common::Result<Bm25TermStatistics, EngineError> read_bm25_term_statistics(const Bm25StatisticsProvider& stats,
                                                                          const schema::Term& term) {
  Bm25TermStatistics s;
  s.total_num_tokens = KEL_TRY(stats.total_num_tokens(term.field()));
  s.total_num_docs = KEL_TRY(stats.total_num_docs());
  s.doc_freq = KEL_TRY(stats.doc_freq(term));
  return s;
}

common::Result<Bm25Weight, EngineError> bm25_weight_for_term(const Bm25StatisticsProvider& stats,
                                                             const schema::Term& term) {
  const Bm25TermStatistics s = KEL_TRY(read_bm25_term_statistics(stats, term));
  return Bm25Weight::for_term(s.doc_freq, s.total_num_docs, s.total_num_tokens);
}

}  // namespace morvane::postings
