// FieldNormsWriter: collects one field-norm id per document for every field that records norms,
// while a segment is written. Byte d of a field's buffer is the id of document d.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvane/src/directory/composite_file.h"
#include "morvane/src/schema/schema.h"

namespace morvane::fieldnorm {

class FieldNormsWriter {
 public:
  // One buffer for each field i with fields_with_norms[i] set.
  explicit FieldNormsWriter(const std::vector<bool>& fields_with_norms);
  // A buffer for every indexed field that records norms.
  static FieldNormsWriter for_schema(const schema::Schema& schema);

  // Stores to_fieldnorm_id(count) for (doc, field). Documents skipped since the last record of the
  // field get id 0. Recording a document twice (or going back) is a caller error (fatal).
  void record(uint32_t doc, uint32_t field, uint32_t count);

  // Sizes every buffer to exactly max_doc bytes: missing documents get id 0. A section must hold
  // exactly max_doc bytes, so ids recorded beyond max_doc (a caller error) are not written out.
  void pad_to_max_doc(uint32_t max_doc);

  bool has_norms(uint32_t field) const { return field < buffers_.size() && buffers_[field]; }
  size_t num_fields() const { return buffers_.size(); }

  // The bytes of a field's section: the buffer, or with a new → old document mapping m the
  // bytes buffer[m[j]] for each new document j. Fatal when m names a document beyond the buffer.
  std::vector<uint8_t> section_bytes(uint32_t field,
                                     const std::vector<uint32_t>* new_to_old) const;

  // Writes one section (field, 0) per field with norms, in field order, then closes the composite
  // file. With a new → old document mapping, section byte j is the buffer's byte at mapping[j].
  common::Status<common::IoErrorPtr> serialize(directory::CompositeWrite composite,
                                               const std::vector<uint32_t>* new_to_old) const;

  // The sum of the buffers' capacities.
  size_t mem_usage() const;

 private:
  std::vector<std::optional<std::vector<uint8_t>>> buffers_;
};

}  // namespace morvane::fieldnorm
