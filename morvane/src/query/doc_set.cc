/*
 * The default cursor operations, all built from doc() and advance(), so a doc set that implements
 * those two gets them.
 */
#include "morvane/src/query/doc_set.h"

namespace morvane::query {

DocId DocSet::seek(DocId target) {
  // A target past TERMINATED would never be reached.
  if (target > TERMINATED) target = TERMINATED;
  DocId d = doc();
  while (d < target) d = advance();
  return d;
}

size_t DocSet::fill_buffer(DocBuffer& buffer) {
  if (doc() == TERMINATED) return 0;
  for (size_t i = 0; i < buffer.size(); ++i) {
    buffer[i] = doc();
    // buffer[i] is already written at this point, so with three documents left this returns 3 at i
    // = 2.
    if (advance() == TERMINATED) return i + 1;
  }
  return buffer.size();
}

uint32_t DocSet::count(const AliveBitSet& alive) {
  uint32_t n = 0;
  for (DocId d = doc(); d != TERMINATED; d = advance()) n += alive.contains(d) ? 1 : 0;
  return n;
}

uint32_t DocSet::count_including_deleted() {
  uint32_t n = 0;
  for (DocId d = doc(); d != TERMINATED; d = advance()) ++n;
  return n;
}

}  // namespace morvane::query
