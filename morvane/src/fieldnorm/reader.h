// FieldNormReader: the field-norm ids of one field of one segment, over the field's section of
// ".fieldnorm" (one byte per document) or constant (one id for every document).
#pragma once

#include <cstdint>

#include "morvane-common/owned_bytes.h"
#include "morvane/src/fieldnorm/code.h"

namespace morvane::fieldnorm {

class FieldNormReader {
 public:
  // Over a section's bytes: byte d is document d's id.
  static FieldNormReader from_bytes(common::OwnedBytes bytes);
  // Every one of num_docs documents answers to_fieldnorm_id(count) and its table length.
  static FieldNormReader constant(uint32_t num_docs, uint32_t count);

  // A document at or beyond num_docs() cannot come from this segment; document ids read from a
  // damaged postings list may, and they answer id 0 instead of reading past the section.
  uint8_t fieldnorm_id(uint32_t doc) const {
    if (constant_) return const_id_;
    return doc < bytes_.len() ? bytes_.data()[doc] : 0;
  }
  uint32_t fieldnorm(uint32_t doc) const { return from_fieldnorm_id(fieldnorm_id(doc)); }
  uint32_t num_docs() const { return num_docs_; }

 private:
  FieldNormReader() = default;
  common::OwnedBytes bytes_;
  uint32_t num_docs_ = 0;
  bool constant_ = false;
  uint8_t const_id_ = 0;
};

}  // namespace morvane::fieldnorm
