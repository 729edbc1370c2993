// How a query is compiled into a weight: with scoring (BM25 statistics over a whole searcher) or
// without (only which documents match matters; scores carry no meaning).
#pragma once

#include "morvane/src/postings/bm25_statistics.h"
#include "morvane/src/schema/schema.h"

namespace morvane::core {
class Searcher;
}

namespace morvane::query {

class ScoringMode {
 public:
  // Scoring with the searcher's schema and the searcher as the source of statistics.
  static ScoringMode enabled(const core::Searcher& searcher);
  // Scoring with statistics from elsewhere (the searcher, when given, is only passed along).
  static ScoringMode enabled_with(schema::Schema schema, const postings::Bm25StatisticsProvider& statistics,
                                  const core::Searcher* searcher = nullptr) {
    return ScoringMode(std::move(schema), &statistics, searcher);
  }
  static ScoringMode disabled(schema::Schema schema, const core::Searcher* searcher = nullptr) {
    return ScoringMode(std::move(schema), nullptr, searcher);
  }

  bool is_scoring_enabled() const { return statistics_ != nullptr; }
  const schema::Schema& schema() const { return schema_; }
  // Present exactly when scoring is enabled; it outlives the compilation.
  const postings::Bm25StatisticsProvider* statistics() const { return statistics_; }
  const core::Searcher* searcher() const { return searcher_; }

 private:
  ScoringMode(schema::Schema schema, const postings::Bm25StatisticsProvider* statistics,
              const core::Searcher* searcher)
      : schema_(std::move(schema)), statistics_(statistics), searcher_(searcher) {}
  schema::Schema schema_;
  const postings::Bm25StatisticsProvider* statistics_;
  const core::Searcher* searcher_;
};

}  // namespace morvane::query
