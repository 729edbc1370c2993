// Reads arbitrary bytes as a stored document; a document that reads back must write and read
// again to the same document, and read with the texts of field 0 cut must give the same document
// with those texts cut to their whole characters within the limit.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "morvane-common/fatal.h"
#include "morvane-common/utf8.h"
#include "morvane/src/schema/binary_document.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  common::ByteReader in(common::OwnedBytes::copy_from({data, size}));
  auto doc = schema::Document::deserialize_binary(in);
  if (!doc.ok()) {
    (void)doc.error().display();
    return 0;
  }
  {
    const schema::Document::TextCut cut{schema::Field{0}, size % 64};
    common::ByteReader cut_in(common::OwnedBytes::copy_from({data, size}));
    auto cut_doc = schema::Document::deserialize_binary(cut_in, cut);
    KEL_ASSERT(cut_doc.ok());
    schema::Document expected;
    for (const auto& fv : doc->field_values()) {
      if (fv.field.id == 0 && fv.value.kind() == schema::OwnedValue::Kind::Str) {
        const std::string& text = fv.value.as_str();
        expected.add_field_value(fv.field, schema::OwnedValue(text.substr(0, *common::utf8::valid_prefix(text, cut.max_bytes))));
      } else {
        expected.add_field_value(fv.field, fv.value);
      }
    }
    KEL_ASSERT(*cut_doc == expected);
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
