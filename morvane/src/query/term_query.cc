/*
 * Compiles a term into a weight and runs that weight over segments. Compilation checks the field
 * against the schema, then reads the term's statistics once for the whole searcher, or takes a
 * neutral weight when scoring is off. Scoring, explaining and the document loops then open a fresh
 * term scorer for each segment, while counting reads the postings directly. The idf explanation is
 * built with the weight and reused by each explained document.
 */
#include "morvane/src/query/term_query.h"

#include "morvane-common/fmt.h"
#include "morvane/src/core/segment_reader.h"
#include "morvane/src/fieldnorm/code.h"

namespace morvane::query {

using common::err;
using common::format;

Explanation bm25_idf_explanation(float idf, uint64_t doc_freq, uint64_t total_docs) {
  Explanation e("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", idf);
  e.add_constant("n, number of docs containing this term", static_cast<float>(doc_freq));
  e.add_constant("N, total number of docs", static_cast<float>(total_docs));
  return e;
}

// The frequency factor uses the weight's cached length part for this norm id, which stands for k1
// * (1 - b + b * dl / avgdl). With a cached 1.2 and a frequency of 1 it is 1 / 2.2, about 0.45.
// The root takes its value from the weight's own score, not from multiplying the children.
Explanation explain_bm25(const postings::Bm25Weight& weight, const Explanation& idf_explanation,
                         uint8_t fieldnorm_id, uint32_t term_freq) {
  const float t = static_cast<float>(term_freq);
  Explanation tf("freq / (freq + k1 * (1 - b + b * dl / avgdl))", t / (t + weight.cache(fieldnorm_id)));
  tf.add_constant("freq, occurrences of term within document", t);
  tf.add_constant("k1, term saturation parameter", postings::kBm25K1);
  tf.add_constant("b, length normalization parameter", postings::kBm25B);
  // This is the length that the one-byte norm id decodes to, so it can differ from the document's
  // exact token count.
  tf.add_constant("dl, length of field", static_cast<float>(fieldnorm::FIELDNORM_LENGTHS[fieldnorm_id]));
  tf.add_constant("avgdl, average length of field", weight.average_fieldnorm());
  Explanation e("TermQuery, product of...", weight.score(fieldnorm_id, term_freq));
  // Written as a literal, so it has to stay equal to kBm25K1 + 1.
  e.add_child(Explanation("(K1+1)", 2.2f));
  e.add_child(idf_explanation);
  e.add_child(std::move(tf));
  return e;
}

std::string TermQuery::debug() const { return format("TermQuery({})", term_.debug()); }

Result<TermQueryWeight, EngineError> TermQuery::specialized_weight(const ScoringMode& mode) const {
  const schema::Field field = term_.field();
  // The id must be checked before the entry is looked up by it. With three fields, ids 0 to 2
  // pass.
  if (field.id >= mode.schema().num_fields()) {
    return err(EngineError::schema_error(format("Field {} is not in the schema.", field.id)));
  }
  const schema::FieldEntry& entry = mode.schema().get_field_entry(field);
  if (!entry.is_indexed()) {
    return err(EngineError::schema_error(format("Field {} is not indexed.", common::debug_str(entry.name()))));
  }
  if (const postings::Bm25StatisticsProvider* stats = mode.statistics()) {
    const postings::Bm25TermStatistics s = KEL_TRY(postings::read_bm25_term_statistics(*stats, term_));
    // For a term in 3 of 6 documents, the idf formula gives log(1 + 3.5 / 3.5), about 0.69. These
    // numbers span the whole searcher, so scores from different segments can be compared.
    const postings::Bm25Weight similarity =
        postings::Bm25Weight::for_term(s.doc_freq, s.total_num_docs, s.total_num_tokens);
    return TermQueryWeight(term_, similarity,
                           bm25_idf_explanation(similarity.idf(), s.doc_freq, s.total_num_docs), true,
                           record_option_);
  }
  return TermQueryWeight(term_, postings::Bm25Weight(1.0f, 1.0f), Explanation("<no score>", 1.0f), false,
                         IndexRecordOption::Basic);
}

Result<WeightPtr, EngineError> TermQuery::weight(const ScoringMode& mode) const {
  TermQueryWeight w = KEL_TRY(specialized_weight(mode));
  return WeightPtr(std::make_unique<TermQueryWeight>(std::move(w)));
}

Result<postings::TermScorer, EngineError> TermQueryWeight::term_scorer(const core::SegmentReader& reader,
                                                                       float boost) const {
  const schema::Field field = term_.field();
  const auto inverted = KEL_TRY(reader.inverted_index(field));
  std::optional<fieldnorm::FieldNormReader> norms;
  if (scoring_enabled_) norms = KEL_TRY(reader.fieldnorm_readers().get_field(field.id));
  // The boost is applied here and not stored in the weight, so one weight can serve callers with
  // different boosts.
  auto scorer = postings::make_term_scorer(*inverted, std::move(norms), reader.max_doc(), similarity_, boost,
                                           term_.value_bytes(), record_option_);
  if (!scorer.ok()) return err(EngineError(std::move(scorer).error()));
  return std::move(scorer).value();
}

Result<ScorerPtr, EngineError> TermQueryWeight::scorer(const core::SegmentReader& reader, float boost) const {
  postings::TermScorer s = KEL_TRY(term_scorer(reader, boost));
  return ScorerPtr(std::make_unique<TermScorerBox>(std::move(s)));
}

Result<Explanation, EngineError> TermQueryWeight::explain(const core::SegmentReader& reader, DocId doc) const {
  postings::TermScorer s = KEL_TRY(term_scorer(reader, 1.0f));
  // The order of the tests matters. The range test refuses the end marker, and the second test
  // refuses ids before the first posting, because a scorer only moves forward. For postings 2, 3
  // and 4, document 1 stops at the second test; for postings 0, 1 and 4, seeking 3 lands on 4 and
  // is refused.
  if (doc >= reader.max_doc() || doc < s.doc() || s.seek(doc) != doc) return err(does_not_match(doc));
  // The norm id and frequency belong to the scorer's current document, so they are read only after
  // the seek has landed on it.
  Explanation e = explain_bm25(s.similarity(), idf_explanation_, s.fieldnorm_id(), s.term_freq());
  e.add_note(format("Term={}", term_.debug()));
  return e;
}

// Needs neither norms nor similarity, so no scorer is built. Passing the alive set keeps deleted
// documents out of the count.
Result<uint32_t, EngineError> TermQueryWeight::count(const core::SegmentReader& reader) const {
  const auto inverted = KEL_TRY(reader.inverted_index(term_.field()));
  auto n = postings::count_term(*inverted, term_.value_bytes(), reader.alive_bitset());
  if (!n.ok()) return err(EngineError(std::move(n).error()));
  return *n;
}

// The loop takes no boost, so scores use 1.0. It runs on the concrete term scorer, not through the
// boxed interface.
Status<EngineError> TermQueryWeight::for_each(const core::SegmentReader& reader,
                                              const ScoredDocCallback& callback) const {
  postings::TermScorer s = KEL_TRY(term_scorer(reader, 1.0f));
  postings::for_each_scored(s, callback);
  return common::ok_unit;
}

// Whether norms are opened depends on how the weight was built, not on this loop: a scoring weight
// still opens them here.
Status<EngineError> TermQueryWeight::for_each_no_score(const core::SegmentReader& reader,
                                                       const DocBlockCallback& callback) const {
  postings::TermScorer s = KEL_TRY(term_scorer(reader, 1.0f));
  postings::for_each_no_score(s, callback);
  return common::ok_unit;
}

// The callback returns the threshold to use from then on, so a collector can raise the bar as its
// page fills.
Status<EngineError> TermQueryWeight::for_each_pruning(float threshold, const core::SegmentReader& reader,
                                                      const PruningCallback& callback) const {
  postings::TermScorer s = KEL_TRY(term_scorer(reader, 1.0f));
  postings::for_each_pruning(threshold, s, callback);
  return common::ok_unit;
}

}  // namespace morvane::query
