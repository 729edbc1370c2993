/*
 * Default ways to run a weight over one segment. Each member function asks for a fresh scorer with
 * boost 1.0, returns the error if that fails, and otherwise hands the scorer to the matching free
 * loop, or to its own counting. Callbacks therefore run only once a scorer exists.
 */
#include "morvane/src/query/weight.h"

#include "morvane/src/core/segment_reader.h"

namespace morvane::query {

// The scorer already stands on its first match, so the loop reads doc() before the first
// advance(); advancing first would lose that match.
void for_each_scorer(Scorer& scorer, const ScoredDocCallback& callback) {
  for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) callback(d, scorer.score());
}

void for_each_no_score_scorer(DocSet& docs, const DocBlockCallback& callback) {
  DocBuffer buffer;
  size_t n;
  do {
    n = docs.fill_buffer(buffer);
    // The span points into the buffer that the next round refills, so the callback must use or
    // copy the ids before it returns.
    callback(std::span<const DocId>(buffer.data(), n));
  } while (n == buffer.size());
}

void for_each_pruning_scorer(float threshold, Scorer& scorer, const PruningCallback& callback) {
  for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) {
    const float s = scorer.score();
    // Equal scores are skipped. From threshold 1.0, scores 0.5, 2.0, 2.0 give a single call if the
    // callback answers 2.0.
    if (s > threshold) threshold = callback(d, s);
  }
}

Result<uint32_t, EngineError> Weight::count(const core::SegmentReader& reader) const {
  ScorerPtr s = KEL_TRY(scorer(reader, 1.0f));
  if (const AliveBitSet* alive = reader.alive_bitset()) return s->count(*alive);
  return s->count_including_deleted();
}

Status<EngineError> Weight::for_each(const core::SegmentReader& reader,
                                     const ScoredDocCallback& callback) const {
  ScorerPtr s = KEL_TRY(scorer(reader, 1.0f));
  for_each_scorer(*s, callback);
  return common::ok_unit;
}

Status<EngineError> Weight::for_each_no_score(const core::SegmentReader& reader,
                                              const DocBlockCallback& callback) const {
  ScorerPtr s = KEL_TRY(scorer(reader, 1.0f));
  for_each_no_score_scorer(*s, callback);
  return common::ok_unit;
}

Status<EngineError> Weight::for_each_pruning(float threshold, const core::SegmentReader& reader,
                                             const PruningCallback& callback) const {
  ScorerPtr s = KEL_TRY(scorer(reader, 1.0f));
  for_each_pruning_scorer(threshold, *s, callback);
  return common::ok_unit;
}

Result<Explanation, EngineError> explain_constant_score(const Weight& weight,
                                                        const core::SegmentReader& reader, DocId doc) {
  ScorerPtr s = KEL_TRY(weight.scorer(reader, 1.0f));
  // The range check comes first, so seek is never asked for a document beyond the segment. Landing
  // on any other document means no match.
  if (doc >= reader.max_doc() || s->seek(doc) != doc) return common::err(does_not_match(doc));
  return Explanation("Const", s->score());
}

}  // namespace morvane::query
