/*
 * Aligns the parts by seeking each in turn to a shared candidate document, then hands them over to
 * an Intersection, whose constructor relies on that alignment. Sorting comes first because
 * parts[0] and parts[1] become its leaders.
 */
#include "morvane/src/query/boolean_query/intersection.h"

#include <algorithm>

namespace morvane::query {

ScorerPtr conjunction_of(std::vector<ScorerPtr> parts) {
  if (parts.empty()) return std::make_unique<MatchNoneScorer>();
  if (parts.size() == 1) return std::move(parts[0]);
  std::stable_sort(parts.begin(), parts.end(),
                   [](const ScorerPtr& a, const ScorerPtr& b) { return a->size_hint() < b->size_hint(); });
  DocId candidate = 0;
  for (const ScorerPtr& p : parts) candidate = std::max(candidate, p->doc());
  for (size_t i = 0; i < parts.size();) {
    const DocId d = parts[i]->seek(candidate);
    // A part that overshoots sets a new candidate, and the pass restarts because earlier parts
    // still stand before it: at candidate 5, a part landing on 8 sends all back to seek 8.
    if (d > candidate) {
      candidate = d;
      i = 0;
    } else {
      ++i;
    }
  }
  if (candidate == TERMINATED) return std::make_unique<MatchNoneScorer>();
  std::vector<ScorerPtr> others;
  for (size_t i = 2; i < parts.size(); ++i) others.push_back(std::move(parts[i]));
  postings::TermScorer* left_term = parts[0]->as_term_scorer();
  postings::TermScorer* right_term = parts[1]->as_term_scorer();
  if (left_term != nullptr && right_term != nullptr) {
    return std::make_unique<Intersection<postings::TermScorer>>(std::move(*left_term), std::move(*right_term),
                                                                std::move(others));
  }
  return std::make_unique<Intersection<ScorerPtr>>(std::move(parts[0]), std::move(parts[1]), std::move(others));
}

}  // namespace morvane::query
