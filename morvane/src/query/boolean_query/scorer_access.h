// One way to drive the parts of a union or an intersection, whether they are term scorers held by
// value (the cursor steps call the postings directly) or any scorer behind the interface.
#pragma once

#include "morvane/src/postings/term_scorer.h"
#include "morvane/src/query/doc_set.h"

namespace morvane::query::scorer_access {

inline DocId doc(const postings::TermScorer& s) { return s.doc(); }
inline DocId advance(postings::TermScorer& s) { return s.advance(); }
inline DocId seek(postings::TermScorer& s, DocId target) { return s.seek(target); }
inline float score(postings::TermScorer& s) { return s.score(); }
inline uint32_t size_hint(const postings::TermScorer& s) { return s.size_hint(); }

inline DocId doc(const ScorerPtr& s) { return s->doc(); }
inline DocId advance(ScorerPtr& s) { return s->advance(); }
inline DocId seek(ScorerPtr& s, DocId target) { return s->seek(target); }
inline float score(ScorerPtr& s) { return s->score(); }
inline uint32_t size_hint(const ScorerPtr& s) { return s->size_hint(); }

}  // namespace morvane::query::scorer_access
