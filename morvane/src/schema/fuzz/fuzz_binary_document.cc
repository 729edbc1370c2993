// Reads arbitrary bytes as a stored document; a document that reads back must write and read
// again to the same document.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "morvane-common/fatal.h"
#include "morvane/src/schema/binary_document.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  common::ByteReader in(common::OwnedBytes::copy_from({data, size}));
  auto doc = schema::Document::deserialize_binary(in);
  if (!doc.ok()) {
    (void)doc.error().display();
    return 0;
  }
  // Every field id that occurs, stored: the round trip must keep every entry.
  std::uint32_t max_field = 0;
  for (const auto& fv : doc->field_values()) max_field = std::max(max_field, fv.field.id);
  if (max_field > 1000) return 0;
  schema::SchemaBuilder b;
  for (std::uint32_t i = 0; i <= max_field; ++i) {
    b.add_field(schema::FieldEntry::new_bytes("f" + std::to_string(i), schema::BytesOptions{.stored = true}));
  }
  const schema::Schema s = std::move(b).build();
  std::vector<std::uint8_t> out;
  auto written = schema::serialize_doc(s, *doc, out);
  if (!written.ok()) return 0;  // e.g. a pre-tokenized text that is not UTF-8 cannot be written
  common::ByteReader again(common::OwnedBytes(std::move(out)));
  auto back = schema::Document::deserialize_binary(again);
  KEL_ASSERT(back.ok());
  KEL_ASSERT(*back == *doc);
  return 0;
}
