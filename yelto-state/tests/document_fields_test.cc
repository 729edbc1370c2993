/*
 * Checks the step from an extracted document to the one the index stores: DocumentFields::of takes
 * the extracted values and build_document lays them out by the schema's fields. One test compares
 * the full list of values, another what absent values turn into, and the last the key term and the
 * source names.
 */
#include "yelto-state/src/lib/document_fields.h"

#include <gtest/gtest.h>

#include "yelto-extract/extract.h"

namespace yelto::state {
namespace {

using morvane::schema::Document;
using morvane::schema::OwnedValue;

// Value i must belong to field i, so a skipped, repeated or misplaced field is reported. The check
// does not stop the loop, and the caller still gets the list to compare.
std::vector<OwnedValue> values_in_order(const Document& d, const SchemaFields& f) {
  std::vector<OwnedValue> out;
  for (size_t i = 0; i < d.field_values().size(); ++i) {
    EXPECT_EQ(d.field_values()[i].field, Field{static_cast<uint32_t>(i)}) << "field order at " << i;
    out.push_back(d.field_values()[i].value);
  }
  (void)f;
  return out;
}

TEST(DocumentFields, EveryFieldOnceInFieldOrder) {
  const SchemaFields f = build_schema().second;
  extract::IndexDocument doc;
  doc.id = "pst:/m/a.pst#42";
  doc.title = "Informe Ábaco";
  doc.body = "cuerpo del mensaje";
  doc.uri = "pst:/m/a.pst#42";
  doc.ext = "pdf";
  doc.from = "Ana <ana@x.es>";
  doc.to = "Bea";
  doc.folder = "Bandeja de entrada";
  doc.modified_ms = -5;
  doc.size = 123;
  doc.has_att = true;
  doc.source = extract::SourceKind::Mail;

  // The title's prefixes are folded and each is followed by a space, the last one too: "Ábaco"
  // gives "a ab aba abac abaco ". The closing 1 is has_att.
  const std::vector<OwnedValue> expected = {
      "pst:/m/a.pst#42", "mail", "pst:/m/a.pst#42", "Informe Ábaco", "cuerpo del mensaje", "Informe Ábaco",
      "i in inf info infor inform informe a ab aba abac abaco ", "cuerpo del mensaje", "pdf",
      OwnedValue(std::int64_t{-5}), OwnedValue(std::uint64_t{123}), "Ana <ana@x.es>", "Bea", "Bandeja de entrada",
      "Ana <ana@x.es>", "Bea", "Bandeja de entrada", OwnedValue(sort_key("Informe Ábaco")),
      OwnedValue(sort_key("Ana <ana@x.es>")), OwnedValue(sort_key("Bea")), OwnedValue(sort_key("Bandeja de entrada")),
      OwnedValue(sort_key("pdf")), OwnedValue(std::uint64_t{1})};
  EXPECT_EQ(values_in_order(build_document(DocumentFields::of(doc), f), f), expected);
}

TEST(DocumentFields, MissingValuesAreEmptyTextOrZero) {
  const SchemaFields f = build_schema().second;
  extract::IndexDocument doc;
  doc.id = "/a/b";
  doc.title = "b";
  doc.source = extract::SourceKind::Attachment;
  const Document d = build_document(DocumentFields::of(doc), f);
  // A document of the wrong length ends the test here, before first_value's results are
  // dereferenced.
  ASSERT_EQ(d.len(), kSchemaFieldCount);
  EXPECT_EQ(*d.first_value(f.source), OwnedValue("attachment"));
  for (Field text : {f.ext, f.from, f.to, f.folder, f.from_fold, f.to_fold, f.folder_fold, f.body, f.body_fold}) {
    EXPECT_EQ(*d.first_value(text), OwnedValue("")) << text.id;
  }
  EXPECT_EQ(*d.first_value(f.modified_ms), OwnedValue(std::int64_t{0}));
  for (Field zero : {f.size, f.from_sort, f.to_sort, f.folder_sort, f.ext_sort, f.has_att}) {
    EXPECT_EQ(*d.first_value(zero), OwnedValue(std::uint64_t{0})) << zero.id;
  }
  // The title "b" fills only the key's top byte, 0x62, and the other seven stay zero.
  EXPECT_EQ(*d.first_value(f.name_sort), OwnedValue(std::uint64_t{0x6200000000000000}));
}

TEST(DocumentFields, KeyTermIsTheWholeKeyInId) {
  const SchemaFields f = build_schema().second;
  // Spaces, backslashes and capitals stay as they are: the key is one term, neither split nor
  // folded.
  EXPECT_EQ(key_term(f, "C:\\A B\\x.pdf"), morvane::schema::Term::from_field_text(f.id, "C:\\A B\\x.pdf"));
  EXPECT_EQ(source_text(0), "file");
  EXPECT_EQ(source_text(1), "mail");
  EXPECT_EQ(source_text(2), "attachment");
}

}  // namespace
}  // namespace yelto::state
