// TermQuery: the documents of one field holding one exact term, scored with BM25.
//
// Its weight holds a copy of the term, the BM25 weight (with the idf explanation) and the record
// option to read postings with: the query's when scoring, basic (documents only) when not. With
// scoring disabled every match scores exactly 1.0 (idf 1, average field length 1, every document
// length 1 and frequency 1: 2.2 × 1 / (1 + 1.2)).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "morvane/src/postings/bm25.h"
#include "morvane/src/postings/term_scorer.h"
#include "morvane/src/query/query.h"
#include "morvane/src/schema/field_type.h"
#include "morvane/src/schema/term.h"

namespace morvane::query {

using IndexRecordOption = schema::IndexRecordOption;

// A term scorer behind the Scorer interface; the boolean machinery takes it out of its box.
class TermScorerBox final : public Scorer {
 public:
  explicit TermScorerBox(postings::TermScorer scorer) : scorer_(std::move(scorer)) {}
  DocId advance() override { return scorer_.advance(); }
  DocId seek(DocId target) override { return scorer_.seek(target); }
  DocId doc() const override { return scorer_.doc(); }
  uint32_t size_hint() const override { return scorer_.size_hint(); }
  uint32_t count(const AliveBitSet& alive) override { return postings::count_alive(scorer_, &alive); }
  uint32_t count_including_deleted() override { return scorer_.postings().count_including_deleted(); }
  float score() override { return scorer_.score(); }
  postings::TermScorer* as_term_scorer() override { return &scorer_; }

 private:
  postings::TermScorer scorer_;
};

class TermQueryWeight final : public Weight {
 public:
  TermQueryWeight(schema::Term term, postings::Bm25Weight similarity, Explanation idf_explanation,
                  bool scoring_enabled, IndexRecordOption record_option)
      : term_(std::move(term)),
        similarity_(similarity),
        idf_explanation_(std::move(idf_explanation)),
        scoring_enabled_(scoring_enabled),
        record_option_(record_option) {}

  Result<ScorerPtr, EngineError> scorer(const core::SegmentReader& reader, float boost) const override;
  Result<Explanation, EngineError> explain(const core::SegmentReader& reader, DocId doc) const override;
  Result<uint32_t, EngineError> count(const core::SegmentReader& reader) const override;
  Status<EngineError> for_each(const core::SegmentReader& reader, const ScoredDocCallback& callback) const override;
  Status<EngineError> for_each_no_score(const core::SegmentReader& reader,
                                        const DocBlockCallback& callback) const override;
  Status<EngineError> for_each_pruning(float threshold, const core::SegmentReader& reader,
                                       const PruningCallback& callback) const override;

  // The term scorer of one segment: the field's norms when scoring and the segment keeps them
  // (else every document has length 1), the similarity with the boost, the term's postings
  // opened with the weight's record option (empty when the segment lacks the term).
  Result<postings::TermScorer, EngineError> term_scorer(const core::SegmentReader& reader, float boost) const;

  const schema::Term& term() const { return term_; }
  const postings::Bm25Weight& similarity() const { return similarity_; }
  const Explanation& idf_explanation() const { return idf_explanation_; }
  bool scoring_enabled() const { return scoring_enabled_; }
  IndexRecordOption record_option() const { return record_option_; }

 private:
  schema::Term term_;
  postings::Bm25Weight similarity_;
  Explanation idf_explanation_;
  bool scoring_enabled_;
  IndexRecordOption record_option_;
};

class TermQuery final : public Query {
 public:
  TermQuery(schema::Term term, IndexRecordOption record_option)
      : term_(std::move(term)), record_option_(record_option) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermQuery>(*this); }
  // "TermQuery(Term(field=0, type=Str, \"abc\"))".
  std::string debug() const override;
  // SchemaError "Field \"name\" is not indexed." for a field that keeps no postings.
  Result<WeightPtr, EngineError> weight(const ScoringMode& mode) const override;
  void query_terms(const TermVisitor& visitor) const override { visitor(term_, false); }

  // The weight itself (not behind the interface).
  Result<TermQueryWeight, EngineError> specialized_weight(const ScoringMode& mode) const;

  const schema::Term& term() const { return term_; }
  IndexRecordOption record_option() const { return record_option_; }

 private:
  schema::Term term_;
  IndexRecordOption record_option_;
};

// "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))" with n and N as constant children.
Explanation bm25_idf_explanation(float idf, uint64_t doc_freq, uint64_t total_docs);
// "TermQuery, product of..." with (K1+1), the idf explanation and the frequency explanation.
Explanation explain_bm25(const postings::Bm25Weight& weight, const Explanation& idf_explanation,
                         uint8_t fieldnorm_id, uint32_t term_freq);

}  // namespace morvane::query
