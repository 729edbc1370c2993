// Query: an immutable description of what to match. For one search it is compiled, once, into a
// Weight under a ScoringMode; the weight then gives one scorer per segment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "morvane-common/result.h"
#include "morvane/src/core/doc_address.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/query/explanation.h"
#include "morvane/src/query/scoring_mode.h"
#include "morvane/src/query/weight.h"
#include "morvane/src/schema/term.h"

namespace morvane::query {

using DocAddress = core::DocAddress;

// visitor(term, needs positions).
using TermVisitor = std::function<void(const schema::Term&, bool)>;

class Query {
 public:
  virtual ~Query() = default;

  virtual std::unique_ptr<Query> box_clone() const = 0;
  // The query's debug text.
  virtual std::string debug() const = 0;
  virtual Result<WeightPtr, EngineError> weight(const ScoringMode& mode) const = 0;
  // How the document's score comes about: the weight compiled with scoring over the searcher,
  // asked for the document's segment. A segment the searcher lacks is an InvalidArgument error.
  // Both fail with the DataCorruption of a file that could not be read or changed under them
  // (core::Searcher::check_reads), as a search does.
  virtual Result<Explanation, EngineError> explain(const core::Searcher& searcher, DocAddress doc) const;
  // The matching live documents over the searcher's segments.
  virtual Result<uint64_t, EngineError> count(const core::Searcher& searcher) const;
  // Calls visitor(term, needs positions) for each term the query uses.
  virtual void query_terms(const TermVisitor& visitor) const {}

  // The concrete query, or nullptr when it is of another kind.
  template <class T>
  const T* downcast() const {
    return dynamic_cast<const T*>(this);
  }
};

using QueryPtr = std::unique_ptr<Query>;

}  // namespace morvane::query
