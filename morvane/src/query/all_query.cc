/*
 * Matches every document of a segment. The scorer wraps the postings one and adds block filling,
 * while counts and explanations come straight from the reader without walking documents.
 */
#include "morvane/src/query/all_query.h"

#include "morvane/src/core/segment_reader.h"

namespace morvane::query {

size_t AllScorer::fill_buffer(DocBuffer& buffer) {
  DocId d = inner_.doc();
  if (d == TERMINATED) return 0;
  // With max_doc_ 100 and d 64, n is 36. The TERMINATED check must come first, or the subtraction
  // would wrap.
  const size_t n = std::min<size_t>(buffer.size(), max_doc_ - d);
  for (size_t i = 0; i < n; ++i) buffer[i] = d + static_cast<DocId>(i);
  inner_.seek(d + static_cast<DocId>(n));
  return n;
}

Result<ScorerPtr, EngineError> AllWeight::scorer(const core::SegmentReader& reader, float boost) const {
  return ScorerPtr(std::make_unique<AllScorer>(reader.max_doc(), boost));
}

Result<Explanation, EngineError> AllWeight::explain(const core::SegmentReader& reader, DocId doc) const {
  if (doc >= reader.max_doc()) return common::err(does_not_match(doc));
  return Explanation("AllQuery", 1.0f);
}

Result<uint32_t, EngineError> AllWeight::count(const core::SegmentReader& reader) const {
  if (const AliveBitSet* alive = reader.alive_bitset()) return static_cast<uint32_t>(alive->count());
  return reader.max_doc();
}

}  // namespace morvane::query
