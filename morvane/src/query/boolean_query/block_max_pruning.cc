#include "morvane/src/query/boolean_query/block_max_pruning.h"

#include <algorithm>

namespace morvane::query {

namespace {

// The entry keeps its scorer's current document, refreshed after every move, and the last
// document of the block its skip data stands on with that block's score bound, so that the pivot
// search, the block bounds and the sorts do not reach into the (large) scorers. After a seek or an
// advance the skip data stands on the block of the current document; the bound is asked again
// then, since a move may also have decoded the block (the bound of an undecoded final block is the
// term's maximum, of a decoded one its best score).
struct Entry {
  postings::TermScorer* scorer;
  float upper_bound;
  DocId current;
  DocId block_last;
  bool block_max_known = false;
  float block_max = 0.0f;

  explicit Entry(postings::TermScorer* s)
      : scorer(s), upper_bound(s->max_score()), current(s->doc()), block_last(s->last_doc_in_block()) {}

  DocId doc() const { return current; }
  DocId seek(DocId target) {
    current = scorer->seek(target);
    moved();
    return current;
  }
  DocId advance() {
    current = scorer->advance();
    moved();
    return current;
  }
  void moved() {
    block_last = scorer->last_doc_in_block();
    block_max_known = false;
  }
  // Moves the skip data to the block that may hold `target` (target >= the current document)
  // and makes `block_max` that block's score bound.
  void refresh_block(DocId target) {
    if (block_last < target) {
      scorer->shallow_seek(target);
      block_last = scorer->last_doc_in_block();
      block_max_known = false;
    }
    if (!block_max_known) {
      block_max = scorer->block_max_score();
      block_max_known = true;
    }
  }
};

// The loop keeps the entries in place and orders pointers to them: a step moves one or a few
// entries, and swapping a pointer costs less than swapping an entry.
using Order = std::vector<Entry*>;

// Moves order[i] forward while the next entry stands on a smaller document.
void restore_order_from(Order& order, size_t i) {
  Entry* e = order[i];
  const DocId d = e->doc();
  while (i + 1 < order.size() && order[i + 1]->doc() < d) {
    order[i] = order[i + 1];
    ++i;
  }
  order[i] = e;
}

// Moves the last entry into position i.
void remove_entry(Order& order, size_t i) {
  order[i] = order.back();
  order.pop_back();
}

// Stable insertion sort by current document: the list is nearly sorted after each step.
void sort_by_doc(Order& order) {
  for (size_t i = 1; i < order.size(); ++i) {
    Entry* e = order[i];
    const DocId d = e->doc();
    size_t j = i;
    while (j > 0 && order[j - 1]->doc() > d) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = e;
  }
}

}  // namespace

void prune_term_disjunction(std::vector<postings::TermScorer> scorers, float threshold,
                            const PruningCallback& callback, PruningStats* stats) {
  // The scorers stay where they are; the entries point at them.
  std::vector<Entry> storage;
  storage.reserve(scorers.size());
  for (postings::TermScorer& s : scorers) storage.emplace_back(&s);
  Order entries;
  entries.reserve(storage.size());
  for (Entry& e : storage) entries.push_back(&e);
  sort_by_doc(entries);

  for (;;) {
    // 1. The pivot: the first entry at which the upper bounds add up to more than the threshold.
    float bound_sum = 0.0f;
    size_t p = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      bound_sum += entries[i]->upper_bound;
      if (bound_sum > threshold) {
        p = i;
        break;
      }
    }
    if (p == entries.size()) return;
    const DocId pivot_doc = entries[p]->doc();
    if (pivot_doc == TERMINATED) return;
    size_t pivot_len = p + 1;
    while (pivot_len < entries.size() && entries[pivot_len]->doc() == pivot_doc) ++pivot_len;

    // 2. The bound of the blocks holding the pivot document.
    // (Refreshed first and summed apart: the sum then stays in a register.)
    for (size_t i = 0; i < pivot_len; ++i) entries[i]->refresh_block(pivot_doc);
    float block_bound = -0.0f;
    for (size_t i = 0; i < pivot_len; ++i) block_bound += entries[i]->block_max;

    // 3. These blocks cannot beat the threshold: move the most promising scorer past them.
    if (block_bound <= threshold) {
      size_t candidate = pivot_len - 1;
      float best = entries[candidate]->upper_bound;
      DocId next = entries[candidate]->block_last;
      for (size_t i = pivot_len - 1; i-- > 0;) {
        next = std::min(next, entries[i]->block_last);
        if (entries[i]->upper_bound > best) {
          candidate = i;
          best = entries[i]->upper_bound;
        }
      }
      if (next != TERMINATED) next += 1;
      for (size_t i = pivot_len; i < entries.size(); ++i) next = std::min(next, entries[i]->doc());
      entries[candidate]->seek(next);
      restore_order_from(entries, candidate);
      continue;
    }

    // 4. Bring the entries before the pivot onto the pivot document.
    bool aligned = true;
    for (size_t i = p; i-- > 0;) {
      const DocId d = entries[i]->seek(pivot_doc);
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
    for (size_t i = 0; i < pivot_len; ++i) score += entries[i]->scorer->score();
    if (stats != nullptr) ++stats->documents_scored;
    if (score > threshold) threshold = callback(pivot_doc, score);

    // 6. Move past it.
    for (size_t i = 0; i < pivot_len; ++i) entries[i]->advance();
    for (size_t i = 0; i < entries.size();) {
      if (entries[i]->doc() == TERMINATED) {
        remove_entry(entries, i);
      } else {
        ++i;
      }
    }
    sort_by_doc(entries);
  }
}

}  // namespace morvane::query
