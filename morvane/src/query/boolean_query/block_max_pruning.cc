#include "morvane/src/query/boolean_query/block_max_pruning.h"

#include <algorithm>

namespace morvane::query {

namespace {

// The entry keeps its scorer's current document, refreshed after every move, so that the pivot
// search and the sorts do not reach into the (large) scorers.
struct Entry {
  postings::TermScorer* scorer;
  float upper_bound;
  DocId current;
  DocId doc() const { return current; }
  DocId seek(DocId target) { return current = scorer->seek(target); }
  DocId advance() { return current = scorer->advance(); }
};

// Moves entries[i] forward while the next entry stands on a smaller document.
void restore_order_from(std::vector<Entry>& entries, size_t i) {
  while (i + 1 < entries.size() && entries[i + 1].doc() < entries[i].doc()) {
    std::swap(entries[i], entries[i + 1]);
    ++i;
  }
}

// Moves the last entry into position i.
void remove_entry(std::vector<Entry>& entries, size_t i) {
  entries[i] = entries.back();
  entries.pop_back();
}

// Stable insertion sort by current document: the list is nearly sorted after each step.
void sort_by_doc(std::vector<Entry>& entries) {
  for (size_t i = 1; i < entries.size(); ++i) {
    Entry e = entries[i];
    const DocId d = e.doc();
    size_t j = i;
    while (j > 0 && entries[j - 1].doc() > d) {
      entries[j] = entries[j - 1];
      --j;
    }
    entries[j] = e;
  }
}

}  // namespace

void prune_term_disjunction(std::vector<postings::TermScorer> scorers, float threshold,
                            const PruningCallback& callback, PruningStats* stats) {
  // The scorers stay where they are; the entries point at them.
  std::vector<Entry> entries;
  entries.reserve(scorers.size());
  for (postings::TermScorer& s : scorers) entries.push_back({&s, s.max_score(), s.doc()});
  sort_by_doc(entries);

  for (;;) {
    // 1. The pivot: the first entry at which the upper bounds add up to more than the threshold.
    float bound_sum = 0.0f;
    size_t p = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      bound_sum += entries[i].upper_bound;
      if (bound_sum > threshold) {
        p = i;
        break;
      }
    }
    if (p == entries.size()) return;
    const DocId pivot_doc = entries[p].doc();
    if (pivot_doc == TERMINATED) return;
    size_t pivot_len = p + 1;
    while (pivot_len < entries.size() && entries[pivot_len].doc() == pivot_doc) ++pivot_len;

    // 2. The bound of the blocks holding the pivot document.
    float block_bound = -0.0f;
    for (size_t i = 0; i < pivot_len; ++i) {
      entries[i].scorer->shallow_seek(pivot_doc);
      block_bound += entries[i].scorer->block_max_score();
    }

    // 3. These blocks cannot beat the threshold: move the most promising scorer past them.
    if (block_bound <= threshold) {
      size_t candidate = pivot_len - 1;
      float best = entries[candidate].upper_bound;
      DocId next = entries[candidate].scorer->last_doc_in_block();
      for (size_t i = pivot_len - 1; i-- > 0;) {
        next = std::min(next, entries[i].scorer->last_doc_in_block());
        if (entries[i].upper_bound > best) {
          candidate = i;
          best = entries[i].upper_bound;
        }
      }
      if (next != TERMINATED) next += 1;
      for (size_t i = pivot_len; i < entries.size(); ++i) next = std::min(next, entries[i].doc());
      entries[candidate].seek(next);
      restore_order_from(entries, candidate);
      continue;
    }

    // 4. Bring the entries before the pivot onto the pivot document.
    bool aligned = true;
    for (size_t i = p; i-- > 0;) {
      const DocId d = entries[i].seek(pivot_doc);
      if (d != pivot_doc) {
        if (d == TERMINATED) remove_entry(entries, i);
        restore_order_from(entries, i);
        aligned = false;
        break;
      }
    }
    if (!aligned) continue;

    // 5. Score the pivot document.
    float score = -0.0f;
    for (size_t i = 0; i < pivot_len; ++i) score += entries[i].scorer->score();
    if (stats != nullptr) ++stats->documents_scored;
    if (score > threshold) threshold = callback(pivot_doc, score);

    // 6. Move past it.
    for (size_t i = 0; i < pivot_len; ++i) entries[i].advance();
    for (size_t i = 0; i < entries.size();) {
      if (entries[i].doc() == TERMINATED) {
        remove_entry(entries, i);
      } else {
        ++i;
      }
    }
    sort_by_doc(entries);
  }
}

}  // namespace morvane::query
