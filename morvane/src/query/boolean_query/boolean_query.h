// BooleanQuery: clauses of a kind and a sub-query. Documents must match every Must clause, may
// match Should clauses (which add to the score) and must match no MustNot clause. With Must
// clauses present, Should clauses only add to the score (and are ignored without scoring); with
// only Should clauses, a document must match at least one.
//
// Its weight builds, per segment, the cheapest combination of union, intersection, optional and
// exclusion scorers, and keeps term scorers out of their boxes where that opens the fast paths:
// block-max pruning over a disjunction of term scorers that read frequencies, and term scorers
// held by value inside unions and intersections.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "morvane/src/postings/term_scorer.h"
#include "morvane/src/query/query.h"

namespace morvane::query {

enum class ClauseKind : uint8_t { Should = 0, Must = 1, MustNot = 2 };
// "Should", "Must", "MustNot".
std::string_view clause_kind_name(ClauseKind k);

enum class CombinerForm : uint8_t { NonScoring, Summing };

// A disjunction of term scorers that may go to block-max pruning, or any scorer.
using CombinedScorer = std::variant<std::vector<postings::TermScorer>, ScorerPtr>;

class BooleanWeight final : public Weight {
 public:
  BooleanWeight(std::vector<std::pair<ClauseKind, WeightPtr>> clauses, bool scoring_enabled)
      : clauses_(std::move(clauses)), scoring_enabled_(scoring_enabled) {}

  Result<ScorerPtr, EngineError> scorer(const core::SegmentReader& reader, float boost) const override;
  Result<Explanation, EngineError> explain(const core::SegmentReader& reader, DocId doc) const override;
  Status<EngineError> for_each(const core::SegmentReader& reader, const ScoredDocCallback& callback) const override;
  Status<EngineError> for_each_no_score(const core::SegmentReader& reader,
                                        const DocBlockCallback& callback) const override;
  Status<EngineError> for_each_pruning(float threshold, const core::SegmentReader& reader,
                                       const PruningCallback& callback) const override;

  // The combination of the clauses' scorers for one segment.
  Result<CombinedScorer, EngineError> combine_clauses(const core::SegmentReader& reader, float boost,
                                                      CombinerForm form) const;

 private:
  std::vector<std::pair<ClauseKind, WeightPtr>> clauses_;
  bool scoring_enabled_;
};

class BooleanQuery final : public Query {
 public:
  using Clause = std::pair<ClauseKind, QueryPtr>;

  BooleanQuery() = default;
  explicit BooleanQuery(std::vector<Clause> clauses) : clauses_(std::move(clauses)) {}
  // A deep copy: each clause's query is copied with its own box_clone.
  BooleanQuery(const BooleanQuery& other);
  BooleanQuery& operator=(const BooleanQuery& other);
  BooleanQuery(BooleanQuery&&) noexcept = default;
  BooleanQuery& operator=(BooleanQuery&&) noexcept = default;

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<BooleanQuery>(*this); }
  // "BooleanQuery { subqueries: [(Should, TermQuery(...)), (MustNot, AllQuery)] }".
  std::string debug() const override;
  Result<WeightPtr, EngineError> weight(const ScoringMode& mode) const override;
  void query_terms(const TermVisitor& visitor) const override;

  const std::vector<Clause>& clauses() const { return clauses_; }

 private:
  std::vector<Clause> clauses_;
};

// The parts of a disjunction: one part as itself; term scorers that all read frequencies as a
// list for pruning; else a union in `form` (term scorers held by value when all parts are).
CombinedScorer disjunction_of(std::vector<ScorerPtr> parts, CombinerForm form);
// A scorer for a combination: a list of term scorers becomes their union in `form`.
ScorerPtr box_combined(CombinedScorer combined, CombinerForm form);

}  // namespace morvane::query
