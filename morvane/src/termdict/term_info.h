// TermInfo: what the term dictionary knows of one term of a field.
#pragma once

#include <cstdint>

namespace morvane::termdict {

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t len() const { return end - start; }
  bool operator==(const ByteRange&) const = default;
};

struct TermInfo {
  uint32_t doc_freq = 0;       // documents that contain the term
  ByteRange postings_range;    // in the field's postings data
  ByteRange positions_range;   // in the field's positions data; [0, 0) without positions
  bool operator==(const TermInfo&) const = default;
};

}  // namespace morvane::termdict
