// AllQuery: every document of every segment (deleted ones included; counts and collectors drop
// them), each with the scorer's boost as its score.
#pragma once

#include <memory>
#include <string>

#include "morvane/src/postings/term_scorer.h"
#include "morvane/src/query/query.h"

namespace morvane::query {

// Documents 0 .. max_doc - 1, score = boost.
class AllScorer final : public Scorer {
 public:
  AllScorer(uint32_t max_doc, float boost) : inner_(max_doc), max_doc_(max_doc), boost_(boost) {}
  DocId advance() override { return inner_.advance(); }
  DocId seek(DocId target) override { return inner_.seek(target); }
  // Consecutive ids, 64 at a time, without a call per document.
  size_t fill_buffer(DocBuffer& buffer) override;
  DocId doc() const override { return inner_.doc(); }
  uint32_t size_hint() const override { return inner_.size_hint(); }
  uint32_t count(const AliveBitSet& alive) override { return inner_.count(alive); }
  uint32_t count_including_deleted() override { return inner_.count_including_deleted(); }
  float score() override { return boost_; }

 private:
  postings::AllScorer inner_;
  uint32_t max_doc_;
  float boost_;
};

class AllWeight final : public Weight {
 public:
  Result<ScorerPtr, EngineError> scorer(const core::SegmentReader& reader, float boost) const override;
  // "AllQuery" with value 1.0 for a document of the segment.
  Result<Explanation, EngineError> explain(const core::SegmentReader& reader, DocId doc) const override;
  // The alive documents, without walking them.
  Result<uint32_t, EngineError> count(const core::SegmentReader& reader) const override;
};

class AllQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<AllQuery>(); }
  std::string debug() const override { return "AllQuery"; }
  Result<WeightPtr, EngineError> weight(const ScoringMode&) const override {
    return WeightPtr(std::make_unique<AllWeight>());
  }
};

}  // namespace morvane::query
