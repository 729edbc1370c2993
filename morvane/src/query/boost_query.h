// BoostQuery: another query's matches with their scores multiplied by a constant. Without scoring
// it compiles into the inner query's weight itself.
#pragma once

#include <memory>
#include <string>

#include "morvane/src/query/query.h"

namespace morvane::query {

class BoostWeight final : public Weight {
 public:
  BoostWeight(WeightPtr inner, float boost) : inner_(std::move(inner)), boost_(boost) {}
  Result<ScorerPtr, EngineError> scorer(const core::SegmentReader& reader, float boost) const override {
    return inner_->scorer(reader, boost * boost_);
  }
  // "Boost x3 of ..." with the inner explanation as its only child.
  Result<Explanation, EngineError> explain(const core::SegmentReader& reader, DocId doc) const override;
  Result<uint32_t, EngineError> count(const core::SegmentReader& reader) const override {
    return inner_->count(reader);
  }

 private:
  WeightPtr inner_;
  float boost_;
};

class BoostQuery final : public Query {
 public:
  BoostQuery(QueryPtr query, float boost) : query_(std::move(query)), boost_(boost) {}
  BoostQuery(const BoostQuery& other) : query_(other.query_->box_clone()), boost_(other.boost_) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<BoostQuery>(*this); }
  // "Boost(query=TermQuery(...), boost=3)".
  std::string debug() const override;
  Result<WeightPtr, EngineError> weight(const ScoringMode& mode) const override;
  void query_terms(const TermVisitor& visitor) const override { query_->query_terms(visitor); }

  const Query& query() const { return *query_; }
  float boost() const { return boost_; }

 private:
  QueryPtr query_;
  float boost_;
};

}  // namespace morvane::query
