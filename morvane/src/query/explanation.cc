/*
 * Puts the document number into the error that explaining a non-match returns.
 */
#include "morvane/src/query/explanation.h"

#include "morvane-common/fmt.h"

namespace morvane::query {

EngineError does_not_match(uint32_t doc) {
  return EngineError::invalid_argument(common::format("Document #({}) does not match", doc));
}

}  // namespace morvane::query
