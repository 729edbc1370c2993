// The document order of a segment sorted by a field: new ids are the sorted positions, old ids
// the order of addition.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "morvane/src/indexer/stamper.h"

namespace morvane::indexer {

class DocIdMapping {
 public:
  // Entry i of `new_to_old` is the old id of new document i; every old id appears once.
  static DocIdMapping from_new_to_old(std::vector<std::uint32_t> new_to_old);

  std::uint32_t get_new_doc_id(std::uint32_t old_doc_id) const { return old_to_new_[old_doc_id]; }
  std::uint32_t get_old_doc_id(std::uint32_t new_doc_id) const { return new_to_old_[new_doc_id]; }
  const std::vector<std::uint32_t>& new_to_old() const { return new_to_old_; }
  const std::vector<std::uint32_t>& old_to_new() const { return old_to_new_; }
  std::size_t num_new_doc_ids() const { return new_to_old_.size(); }

  // Byte i of the result is byte new_to_old[i] of `by_old_id`.
  std::vector<std::uint8_t> remap(std::span<const std::uint8_t> by_old_id) const;

 private:
  std::vector<std::uint32_t> new_to_old_;
  std::vector<std::uint32_t> old_to_new_;
};

// Entry i of the result is the stamp of new document i (the stamps unchanged without a mapping).
std::vector<Opstamp> reorder_doc_opstamps(std::vector<Opstamp> opstamps, const DocIdMapping* mapping);

}  // namespace morvane::indexer
