/*
 * Builds a reader either from a section's bytes, whose length gives the document count, or from
 * one token count encoded once for all documents.
 */
#include "morvane/src/fieldnorm/reader.h"

#include <algorithm>

namespace morvane::fieldnorm {

FieldNormReader FieldNormReader::from_bytes(common::OwnedBytes bytes) {
  FieldNormReader r;
  // Taken before the move below, which may leave `bytes` empty.
  r.num_docs_ = static_cast<uint32_t>(std::min<size_t>(bytes.len(), UINT32_MAX));
  r.bytes_ = std::move(bytes);
  return r;
}

FieldNormReader FieldNormReader::constant(uint32_t num_docs, uint32_t count) {
  FieldNormReader r;
  r.num_docs_ = num_docs;
  r.constant_ = true;
  r.const_id_ = to_fieldnorm_id(count);
  return r;
}

}  // namespace morvane::fieldnorm
