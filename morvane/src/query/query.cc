#include "morvane/src/query/query.h"

#include "morvane-common/fmt.h"
#include "morvane/src/core/searcher.h"

namespace morvane::query {

// Like Searcher::search, checked after every way out: an answer, or an error, may have come from
// the zeros of a file cut short or changed under the read.
Result<Explanation, EngineError> Query::explain(const core::Searcher& searcher, DocAddress address) const {
  auto explanation = [&]() -> Result<Explanation, EngineError> {
    WeightPtr w = KEL_TRY(weight(ScoringMode::enabled(searcher)));
    if (address.segment_ord >= searcher.segment_readers().size()) {
      return common::err(EngineError::invalid_argument(
          common::format("Segment #({}) does not exist", address.segment_ord)));
    }
    return w->explain(searcher.segment_reader(address.segment_ord), address.doc_id);
  }();
  KEL_TRY_STATUS(searcher.check_reads());
  return explanation;
}

Result<uint64_t, EngineError> Query::count(const core::Searcher& searcher) const {
  auto total = [&]() -> Result<uint64_t, EngineError> {
    WeightPtr w = KEL_TRY(weight(ScoringMode::disabled(searcher.schema(), &searcher)));
    uint64_t n = 0;
    for (const core::SegmentReader& reader : searcher.segment_readers()) n += KEL_TRY(w->count(reader));
    return n;
  }();
  KEL_TRY_STATUS(searcher.check_reads());
  return total;
}

}  // namespace morvane::query
