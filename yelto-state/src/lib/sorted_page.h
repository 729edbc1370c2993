// A page of a search sorted by a text: by name, sender, recipients, folder or extension.
//
// The index keeps of each such text only its sort key (index_schema.h): the first eight bytes of
// its sort form (sort_text: lower case, the common accents folded). Texts whose keys differ order
// as their keys do, but texts alike in their first eight bytes share one key: "factura-0037.txt"
// and "factura-0002.txt" both have "factura-", and so do "informe trimestral 2020 octubre" and
// "… 2020 enero". A page is ordered by the key first and, among equal keys, by the whole sort form
// of each document's stored text in the sort's direction, then by address, ascending (the
// engine's rule for equal keys: texts of one sort form, "Informe" and "informe", keep it). That
// order is total and the same for every page of one searcher: a page asked with the offset where
// the last one ended continues it exactly, with no hit twice and none left out.
//
// A key whose last byte is 0 holds the whole sort form of its texts (they are shorter than eight
// bytes; a text with a NUL character there counts as ending at it), so the engine's order of its
// documents is already the order above and nothing is read for them. For the other keys:
//   1. The engine collects the page by key (top documents by the fast field), with the hit before
//      it and the hit after it.
//   2. A run of equal keys wholly inside the page is ordered by the stored texts of its hits.
//   3. A run that an edge of the page cuts (the hit before the page, or the one after it, has the
//      same key) is part of a group of equal keys that reaches past the page: a pass over the
//      query's matches counts the group and the matches ahead of it, then the run is replaced by
//      the group's documents at the run's ranks, found by reading the stored text of every member
//      of the group (both cut groups, when the page has two, in the same passes).
//
// Cost: a page without a cut run costs the engine's page and the sort forms of its own tied hits. A
// cut run adds a counting pass over the matches (fast-field values only, no stored document) and
// one selection pass or more, each taking the sort form of every member of the group. The forms
// come from SortTexts (sort_texts.h): each is read from its stored document once, and later passes,
// pages and searches of the same segments take it from memory, within that cache's bound. The
// memory a selection holds is bounded, whatever the group's size: at most `budget` bytes of sort
// forms (each cut to kMaxOrderedTextBytes) and never more documents than the ranks it looks for.
// Ranks deeper than one budget holds take more passes, each going on after the last document the
// pass before kept; ranks are counted from whichever end of the group is nearer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "morvane/morvane.h"
#include "yelto-state/src/lib/index_schema.h"
#include "yelto-state/src/lib/sort_texts.h"

namespace yelto::state {

// What one selection pass keeps of the sort forms of the groups it orders, at most (and one form at
// least per group, so that every pass makes progress).
inline constexpr std::size_t kTieBudgetBytes = std::size_t{4} << 20;

struct TextSort {
  std::string key_field;  // the fast field holding sort_key of the text
  bool descending = false;
};

// The addresses of hits offset + 1 to offset + limit (limit at least 1) of the query's matches in
// the order above, the forms of the texts taken from `texts` (of the same searcher). Unchecked
// (Searcher::search_unchecked): the caller checks the searcher's reads.
morvane::common::Result<std::vector<morvane::core::DocAddress>, morvane::EngineError> collect_text_sorted_page(
    const morvane::core::Searcher& searcher, const morvane::query::Query& query, const TextSort& sort,
    SortTexts& texts, std::size_t limit, std::size_t offset, std::size_t budget = kTieBudgetBytes);

}  // namespace yelto::state
