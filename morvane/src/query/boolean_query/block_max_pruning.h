// Block-max pruning over a disjunction of term scorers: a document is scored only when the upper
// bounds of the terms that can still reach it exceed the threshold, and whole postings blocks are
// passed when even their block maxima cannot. Every document scoring strictly above the threshold
// in force when it is reached is passed to the callback, in increasing order, as a plain loop over
// a union would do.
#pragma once

#include <cstdint>
#include <vector>

#include "morvane/src/postings/term_scorer.h"
#include "morvane/src/query/weight.h"

namespace morvane::query {

// Counts what the pruning did (for benchmarks and tests).
struct PruningStats {
  uint64_t documents_scored = 0;
};

// Consumes the term scorers; every one of them must read term frequencies.
void prune_term_disjunction(std::vector<postings::TermScorer> scorers, float threshold,
                            const PruningCallback& callback, PruningStats* stats = nullptr);

}  // namespace morvane::query
