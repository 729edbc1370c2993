// Writing a segment's alive-document set (the ".<opstamp>.del" component).
//
// File layout, as written through a managed directory's writer:
//   offset 0  4 bytes                      max_value (documents covered), u32 little-endian
//   offset 4  8 x ceil(max_value / 64)     the set's words, u64 little-endian, word 0 first;
//                                          bit (d mod 64) of word (d div 64) set = document d alive
//   then      the managed-file footer, appended by the writer when the file is terminated
// The payload is exactly BitSet::serialize's bytes; ReadOnlyBitSet::open reads it back once the
// footer has been stripped (as the managed directory's open_read does).
#pragma once

#include "morvane-common/bitset.h"
#include "morvane/src/directory/directory.h"

namespace morvane::index {

// Writes `alive` to `writer`, flushes it and terminates it. The first write, flush or
// termination error is returned; after an error the file must be treated as not written.
directory::IoStatus write_alive_bitset(const common::BitSet& alive, directory::BufferedWriter& writer);

}  // namespace morvane::index
