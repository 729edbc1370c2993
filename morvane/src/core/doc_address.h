// DocAddress: one document of a searcher, the segment's position in the searcher and the
// document's id inside that segment. Addresses order by segment, then document.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace morvane::core {

struct DocAddress {
  uint32_t segment_ord = 0;
  uint32_t doc_id = 0;
  auto operator<=>(const DocAddress&) const = default;
};

// "DocAddress { segment_ord: 0, doc_id: 5 }".
std::string debug_string(const DocAddress& a);

}  // namespace morvane::core
