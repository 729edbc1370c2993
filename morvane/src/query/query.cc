#include "morvane/src/query/query.h"

#include "morvane-common/fmt.h"
#include "morvane/src/core/searcher.h"

namespace morvane::query {

Result<Explanation, EngineError> Query::explain(const core::Searcher& searcher, DocAddress address) const {
  WeightPtr w = KEL_TRY(weight(ScoringMode::enabled(searcher)));
  if (address.segment_ord >= searcher.segment_readers().size()) {
    return common::err(EngineError::invalid_argument(
        common::format("Segment #({}) does not exist", address.segment_ord)));
  }
  return w->explain(searcher.segment_reader(address.segment_ord), address.doc_id);
}

Result<uint64_t, EngineError> Query::count(const core::Searcher& searcher) const {
  WeightPtr w = KEL_TRY(weight(ScoringMode::disabled(searcher.schema(), &searcher)));
  uint64_t total = 0;
  for (const core::SegmentReader& reader : searcher.segment_readers()) total += KEL_TRY(w->count(reader));
  return total;
}

}  // namespace morvane::query
