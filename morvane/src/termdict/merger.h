// Walks the union of several segments' term dictionaries of one field in term order: for each
// term, the segments holding it and its ordinal in each.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "morvane-common/result.h"
#include "morvane-fst/fst.h"
#include "morvane/src/termdict/term_dictionary.h"

namespace morvane::termdict {

class FstTermMerger {
 public:
  // One streamer per merged segment; the segment index is the position in `streams`.
  static common::Result<FstTermMerger, common::IoErrorPtr> create(std::vector<TermStreamer> streams);

  // Moves to the next term of the union; false when every stream is exhausted.
  common::Result<bool, common::IoErrorPtr> advance();
  std::span<const uint8_t> key() const { return current_key_; }
  // (segment index, term ordinal), by ascending segment index.
  std::span<const std::pair<size_t, uint64_t>> current_segment_ords() const { return current_ords_; }
  // The dictionary of segment `i`.
  const TermDictionary& dictionary(size_t i) const { return dictionaries_[i]; }

 private:
  FstTermMerger() = default;

  std::vector<TermDictionary> dictionaries_;
  fst::raw::FstUnion union_;
  std::vector<uint8_t> current_key_;
  std::vector<std::pair<size_t, uint64_t>> current_ords_;
};

}  // namespace morvane::termdict
