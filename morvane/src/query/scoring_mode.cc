/*
 * Passes one searcher as schema source, statistics provider and searcher, needing its full type.
 */
#include "morvane/src/query/scoring_mode.h"

#include "morvane/src/core/searcher.h"

namespace morvane::query {

ScoringMode ScoringMode::enabled(const core::Searcher& searcher) {
  return ScoringMode(searcher.schema(), &searcher, &searcher);
}

}  // namespace morvane::query
