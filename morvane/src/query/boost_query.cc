/*
 * Compiles and explains a boosted query, whose factor goes down into the inner scorer or, when
 * explaining, is multiplied onto the inner value.
 */
#include "morvane/src/query/boost_query.h"

#include "morvane-common/fmt.h"

namespace morvane::query {

Result<Explanation, EngineError> BoostWeight::explain(const core::SegmentReader& reader, DocId doc) const {
  Explanation inner = KEL_TRY(inner_->explain(reader, doc));
  // inner.value() is read before the move below takes inner away; an inner value of 1.5 with boost
  // 2 gives 3.
  Explanation e(common::format("Boost x{} of ...", boost_), inner.value() * boost_);
  e.add_child(std::move(inner));
  return e;
}

std::string BoostQuery::debug() const {
  return common::format("Boost(query={}, boost={})", query_->debug(), boost_);
}

Result<WeightPtr, EngineError> BoostQuery::weight(const ScoringMode& mode) const {
  WeightPtr inner = KEL_TRY(query_->weight(mode));
  if (!mode.is_scoring_enabled()) return inner;
  return WeightPtr(std::make_unique<BoostWeight>(std::move(inner), boost_));
}

}  // namespace morvane::query
