// TermInfo: what the term dictionary keeps per term to find its postings and positions.
#pragma once

#include <cstdint>
#include <string>

#include "morvane-common/fmt.h"

namespace morvane::postings {

// A byte range [start, end).
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t len() const { return end - start; }
  bool operator==(const ByteRange&) const = default;
};

struct TermInfo {
  uint32_t doc_freq = 0;  // number of documents holding the term
  ByteRange postings_range;   // in the field's postings body (after its u64 token count)
  ByteRange positions_range;  // in the field's positions section; 0..0 without positions
  bool operator==(const TermInfo&) const = default;
};

inline void append_display(std::string& out, const TermInfo& t) {
  common::format_append(out, "TermInfo {{ doc_freq: {}, postings_range: {}..{}, positions_range: {}..{} }}",
                        t.doc_freq, t.postings_range.start, t.postings_range.end,
                        t.positions_range.start, t.positions_range.end);
}

}  // namespace morvane::postings
