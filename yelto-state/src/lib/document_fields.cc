/*
 * Turns a document's fields into the index document that DocWriter adds, and makes the term by
 * which that document is later deleted. build_document writes a value for every field it handles,
 * replacing absent ones with empty text or 0, and feeds the same source text to several fields for
 * different uses. The id field links the two halves: key_term must address the same field and text
 * that build_document stored.
 */
#include "yelto-state/src/lib/document_fields.h"

#include <string>

namespace yelto::state {

using morvane::schema::Document;
using morvane::schema::OwnedValue;

// Total over all inputs: 1 is mail, 2 is an attachment, and any other number, such as 0 or 7,
// counts as a file.
std::string_view source_text(std::uint8_t source) {
  switch (source) {
    case 1:
      return kSourceMail;
    case 2:
      return kSourceAttachment;
    default:
      return kSourceFile;
  }
}

Document build_document(const DocumentFields& doc, const SchemaFields& f) {
  const std::string_view ext = doc.ext.value_or(std::string_view());
  const std::string_view from = doc.from.value_or(std::string_view());
  const std::string_view to = doc.to.value_or(std::string_view());
  const std::string_view folder = doc.folder.value_or(std::string_view());
  // Copies the view into an owned string, so the finished document does not depend on the caller's
  // buffers.
  auto text = [](std::string_view s) { return OwnedValue(std::string(s)); };
  Document d;
  d.add_field_value(f.id, text(doc.id));
  d.add_field_value(f.source, text(source_text(doc.source)));
  d.add_field_value(f.uri, text(doc.uri));
  d.add_field_value(f.title, text(doc.title));
  d.add_field_value(f.body, text(doc.body));
  d.add_field_value(f.title_fold, text(doc.title));
  d.add_field_value(f.title_prefix, OwnedValue(title_prefixes(doc.title)));
  d.add_field_value(f.body_fold, text(doc.body));
  d.add_field_value(f.ext, text(ext));
  // An absent date is stored as 0, so in the index it looks the same as a real value of 0; an
  // absent size behaves likewise.
  d.add_field_value(f.modified_ms, OwnedValue(doc.modified_ms.value_or(0)));
  d.add_field_value(f.size, OwnedValue(doc.size.value_or(0)));
  d.add_field_value(f.from, text(from));
  d.add_field_value(f.to, text(to));
  d.add_field_value(f.folder, text(folder));
  d.add_field_value(f.from_fold, text(from));
  d.add_field_value(f.to_fold, text(to));
  d.add_field_value(f.folder_fold, text(folder));
  d.add_field_value(f.name_sort, OwnedValue(sort_key(doc.title)));
  d.add_field_value(f.from_sort, OwnedValue(sort_key(from)));
  d.add_field_value(f.to_sort, OwnedValue(sort_key(to)));
  d.add_field_value(f.folder_sort, OwnedValue(sort_key(folder)));
  d.add_field_value(f.ext_sort, OwnedValue(sort_key(ext)));
  // The flag is stored as the unsigned number 1 or 0.
  d.add_field_value(f.has_att, OwnedValue(std::uint64_t{doc.has_att ? 1u : 0u}));
  return d;
}

// DocWriter::upsert deletes by this term before adding the new document; a key differing from the
// stored id would leave the old document in place beside the new one.
morvane::schema::Term key_term(const SchemaFields& fields, std::string_view key) {
  return morvane::schema::Term::from_field_text(fields.id, key);
}

}  // namespace yelto::state
