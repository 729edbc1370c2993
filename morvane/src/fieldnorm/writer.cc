/*
 * Collects encoded token counts in one byte buffer per field with norms, then writes each buffer
 * as a section of a composite file. A buffer's size is the lowest document it can still take, so
 * documents must come in increasing order within a field, while different fields may advance
 * separately. Buffers are to be padded to the segment's document count before serialize, which
 * writes them at the length they have.
 */
#include "morvane/src/fieldnorm/writer.h"

#include "morvane-common/fatal.h"
#include "morvane/src/fieldnorm/code.h"

namespace morvane::fieldnorm {

FieldNormsWriter::FieldNormsWriter(const std::vector<bool>& fields_with_norms) {
  buffers_.resize(fields_with_norms.size());
  for (size_t i = 0; i < fields_with_norms.size(); ++i) {
    if (!fields_with_norms[i]) continue;
    buffers_[i].emplace();
    buffers_[i]->reserve(1000);
  }
}

FieldNormsWriter FieldNormsWriter::for_schema(const schema::Schema& schema) {
  std::vector<bool> with_norms;
  for (const schema::FieldEntry& entry : schema.fields()) {
    // The position in this vector serves as the field id, so fields without norms need an entry
    // too.
    with_norms.push_back(entry.is_indexed() && entry.has_fieldnorms());
  }
  return FieldNormsWriter(with_norms);
}

void FieldNormsWriter::record(uint32_t doc, uint32_t field, uint32_t count) {
  if (!has_norms(field)) return;
  std::vector<uint8_t>& buf = *buffers_[field];
  if (doc < buf.size()) common::fatal("Cannot register a given fieldnorm twice");
  // With one byte in the buffer and doc 3, this adds zeros for 1 and 2, and the push then lands at
  // index 3.
  buf.resize(doc, 0);
  buf.push_back(to_fieldnorm_id(count));
}

void FieldNormsWriter::pad_to_max_doc(uint32_t max_doc) {
  for (auto& buf : buffers_)
    if (buf) buf->resize(max_doc, 0);
}

std::vector<uint8_t> FieldNormsWriter::section_bytes(
    uint32_t field, const std::vector<uint32_t>* new_to_old) const {
  KEL_ASSERT(has_norms(field));
  const std::vector<uint8_t>& buf = *buffers_[field];
  if (new_to_old == nullptr) return buf;
  std::vector<uint8_t> out;
  out.reserve(new_to_old->size());
  for (uint32_t old_doc : *new_to_old) {
    KEL_ASSERT(old_doc < buf.size());
    out.push_back(buf[old_doc]);
  }
  return out;
}

size_t FieldNormsWriter::mem_usage() const {
  size_t total = 0;
  for (const auto& buf : buffers_)
    if (buf) total += buf->capacity();
  return total;
}

}  // namespace morvane::fieldnorm

namespace morvane::fieldnorm {

common::Status<common::IoErrorPtr> FieldNormsWriter::serialize(
    directory::CompositeWrite composite, const std::vector<uint32_t>* new_to_old) const {
  for (uint32_t field = 0; field < buffers_.size(); ++field) {
    // No section is written for such a field, which FieldNormReaders::get_field reports as an
    // empty optional.
    if (!buffers_[field]) continue;
    const std::vector<uint8_t> bytes = section_bytes(field, new_to_old);
    KEL_TRY_STATUS(composite.for_field(field).write_all(bytes));
  }
  return std::move(composite).close();
}

}  // namespace morvane::fieldnorm
