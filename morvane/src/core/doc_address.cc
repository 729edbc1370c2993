/*
 * Renders a document address as text, which the searcher puts into its invalid-address errors.
 */
#include "morvane/src/core/doc_address.h"

#include "morvane-common/fmt.h"

namespace morvane::core {

std::string debug_string(const DocAddress& a) {
  return common::format("DocAddress { segment_ord: {}, doc_id: {} }", a.segment_ord, a.doc_id);
}

}  // namespace morvane::core
