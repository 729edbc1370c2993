/*
 * Builds both directions of a document renumbering from its new-to-old list, and uses that list to
 * put per-document bytes and stamps into the new order.
 */
#include "morvane/src/indexer/doc_id_mapping.h"

#include <algorithm>

#include "morvane-common/fatal.h"

namespace morvane::indexer {

DocIdMapping DocIdMapping::from_new_to_old(std::vector<std::uint32_t> new_to_old) {
  DocIdMapping m;
  const std::uint32_t largest =
      new_to_old.empty() ? 0 : *std::max_element(new_to_old.begin(), new_to_old.end());
  // Sized by the largest old id so that the loop's writes stay in bounds: [2, 0, 1] gets three
  // entries, filled as [1, 2, 0]. An empty list leaves both tables empty.
  m.old_to_new_.assign(new_to_old.empty() ? 0 : std::size_t{largest} + 1, 0);
  for (std::size_t i = 0; i < new_to_old.size(); ++i) m.old_to_new_[new_to_old[i]] = static_cast<std::uint32_t>(i);
  m.new_to_old_ = std::move(new_to_old);
  return m;
}

std::vector<std::uint8_t> DocIdMapping::remap(std::span<const std::uint8_t> by_old_id) const {
  std::vector<std::uint8_t> out;
  out.reserve(new_to_old_.size());
  for (std::uint32_t old_id : new_to_old_) {
    KEL_ASSERT(old_id < by_old_id.size());
    out.push_back(by_old_id[old_id]);
  }
  return out;
}

std::vector<Opstamp> reorder_doc_opstamps(std::vector<Opstamp> opstamps, const DocIdMapping* mapping) {
  if (mapping == nullptr) return opstamps;
  std::vector<Opstamp> out;
  out.reserve(mapping->num_new_doc_ids());
  for (std::uint32_t old_id : mapping->new_to_old()) {
    // Every old id the mapping names needs a stamp; stamps beyond those are dropped.
    KEL_ASSERT(old_id < opstamps.size());
    out.push_back(opstamps[old_id]);
  }
  return out;
}

}  // namespace morvane::indexer
