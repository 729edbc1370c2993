// The engine document the index stores for one program document: exactly one value for each of
// the 23 schema fields, in field-id order. Missing optional values are written as empty text or 0,
// never left out, so every stored document has the same shape.
//
//   id, source ("file", "mail", "attachment"), uri, title, body     as given
//   title_fold = title, title_prefix = title_prefixes(title), body_fold = body
//   ext, modified_ms, size, from, to, folder                        value, or "" / 0
//   from_fold, to_fold, folder_fold                                 from, to, folder
//   name_sort, from_sort, to_sort, folder_sort, ext_sort            sort_key of title, from, to, folder, ext
//   has_att                                                         1 or 0
//
// Texts go to the engine unchanged; lower-casing, folding and stemming are the analyzers' work.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "morvane/morvane.h"
#include "yelto-state/src/lib/index_schema.h"

namespace yelto::state {

// Mail times from this one on (4500-01-01 UTC) are the mail system's "no date" (it gives
// 4501-01-01 to unsent drafts, in mail files and in the mail client alike): a mail document with
// such a time has none.
inline constexpr std::int64_t kMailNoDateFromMs = 79'839'129'600'000;

// A document's values, borrowed from the caller's record. `of` reads any record with the members
// of the extraction's IndexDocument (id, title, body, uri, ext, from, to, folder, modified_ms,
// size, has_att, source), so this library needs no dependency on the extraction library.
struct DocumentFields {
  std::string_view id;
  std::string_view title;
  std::string_view body;
  std::string_view uri;
  std::optional<std::string_view> ext;
  std::optional<std::string_view> from;
  std::optional<std::string_view> to;
  std::optional<std::string_view> folder;
  std::optional<std::int64_t> modified_ms;
  std::optional<std::uint64_t> size;
  bool has_att = false;
  std::uint8_t source = 0;  // 0 file, 1 mail, 2 attachment

  template <class Doc>
  static DocumentFields of(const Doc& d) {
    auto view = [](const auto& opt) -> std::optional<std::string_view> {
      if (!opt) return std::nullopt;
      return std::string_view(*opt);
    };
    return DocumentFields{d.id,         d.title,   d.body,          d.uri,
                          view(d.ext),  view(d.from), view(d.to),   view(d.folder),
                          d.modified_ms, d.size,   d.has_att,       static_cast<std::uint8_t>(d.source)};
  }
};

// The `source` text of a source kind; kinds other than 1 and 2 are files.
std::string_view source_text(std::uint8_t source);

// The engine document of `doc` (23 values, field-id order).
morvane::schema::Document build_document(const DocumentFields& doc, const SchemaFields& fields);

// The term every deletion of a document goes by: its key in `id`, unchanged.
morvane::schema::Term key_term(const SchemaFields& fields, std::string_view key);

}  // namespace yelto::state
