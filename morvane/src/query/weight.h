// Weight: a query compiled for one search. Immutable once built, it serves every segment of the
// search (possibly from several threads) and hands out one scorer per segment. The loops below
// are what collectors, counts and deletes by query call; the defaults walk the scorer, concrete
// weights may replace them with faster forms. Apart from count, no loop looks at deletions:
// deleted documents reach the callbacks and the callers test the alive set themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "morvane-common/result.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/query/doc_set.h"
#include "morvane/src/query/explanation.h"

namespace morvane::core {
class SegmentReader;
}

namespace morvane::query {

template <class T, class E>
using Result = common::Result<T, E>;
template <class E>
using Status = common::Status<E>;

using ScoredDocCallback = std::function<void(DocId, float)>;
using DocBlockCallback = std::function<void(std::span<const DocId>)>;
// Called only for a score strictly above the current threshold; answers the new threshold (the
// lowest score a new document must beat, or the lowest finite f32 while it has no bound).
using PruningCallback = std::function<float(DocId, float)>;

// The threshold of a collector that has no bound yet.
inline constexpr float kLowestScore = -3.40282347e+38f;

class Weight {
 public:
  virtual ~Weight() = default;

  // The scorer of one segment; `boost` multiplies its scores (the loops pass 1.0).
  virtual Result<ScorerPtr, EngineError> scorer(const core::SegmentReader& reader, float boost) const = 0;
  virtual Result<Explanation, EngineError> explain(const core::SegmentReader& reader, DocId doc) const = 0;
  // The matching documents whose alive bit is set (every match without deletions).
  virtual Result<uint32_t, EngineError> count(const core::SegmentReader& reader) const;
  // callback(doc, score) for every match, in increasing order.
  virtual Status<EngineError> for_each(const core::SegmentReader& reader,
                                       const ScoredDocCallback& callback) const;
  // callback(block) with blocks of 64 matches; the last call carries fewer, possibly none.
  virtual Status<EngineError> for_each_no_score(const core::SegmentReader& reader,
                                                const DocBlockCallback& callback) const;
  // callback(doc, score) for the matches scoring strictly above the threshold in force; the
  // callback's answer replaces the threshold.
  virtual Status<EngineError> for_each_pruning(float threshold, const core::SegmentReader& reader,
                                               const PruningCallback& callback) const;
};

using WeightPtr = std::unique_ptr<Weight>;

// The default loops over any scorer.
void for_each_scorer(Scorer& scorer, const ScoredDocCallback& callback);
void for_each_no_score_scorer(DocSet& docs, const DocBlockCallback& callback);
void for_each_pruning_scorer(float threshold, Scorer& scorer, const PruningCallback& callback);

// The explanation of a constant-score weight: "Const" with the scorer's score, or the
// does-not-match error.
Result<Explanation, EngineError> explain_constant_score(const Weight& weight,
                                                        const core::SegmentReader& reader, DocId doc);

}  // namespace morvane::query
