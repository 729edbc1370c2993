// Checkpoint: the byte range and the document range of one stored block (layer 0 of the skip
// index) or of one checkpoint block of a lower layer (higher layers).
#pragma once

#include <cstdint>
#include <string>

#include "morvane-common/fmt.h"

namespace morvane::store {

struct Checkpoint {
  uint64_t byte_start = 0;
  uint64_t byte_end = 0;  // exclusive
  uint32_t doc_start = 0;
  uint32_t doc_end = 0;  // exclusive

  // True when this checkpoint starts where `prev` ends, in documents and in bytes.
  bool follows(const Checkpoint& prev) const {
    return doc_start == prev.doc_end && byte_start == prev.byte_end;
  }
  bool operator==(const Checkpoint&) const = default;
};

inline void append_display(std::string& out, const Checkpoint& c) {
  common::format_append(out, "(doc=[{}..{}), bytes=[{}..{}))", c.doc_start, c.doc_end,
                        c.byte_start, c.byte_end);
}

}  // namespace morvane::store
