/*
 * Reads typed values out of a stored document and assembles a SearchHit from them. Each read goes
 * through first_of_kind, which turns a missing value or one of an unexpected kind into null, and
 * the stored_ functions pass that on as an empty optional. hit_from_document then decides per
 * field whether absence shows as an empty text or as no value.
 */
#include "yelto-state/src/lib/search_hits.h"

#include <string>

#include "yelto-state/src/lib/search_text.h"

namespace yelto::state {

namespace {

using Kind = morvane::schema::OwnedValue::Kind;

const morvane::schema::OwnedValue* first_of_kind(const morvane::schema::Document& doc, Field field, Kind kind) {
  const morvane::schema::OwnedValue* v = doc.first_value(field);
  return v != nullptr && v->kind() == kind ? v : nullptr;
}

std::string text_or_empty(const morvane::schema::Document& doc, Field field) {
  return std::string(stored_text(doc, field).value_or(std::string_view()));
}

// Treats an empty stored text like an absent one, so the optional texts of a hit are never present
// but empty.
std::optional<std::string> non_empty_text(const morvane::schema::Document& doc, Field field) {
  const std::optional<std::string_view> v = stored_text(doc, field);
  if (!v || v->empty()) return std::nullopt;
  return std::string(*v);
}

}  // namespace

// Returns a view into the document's value, not a copy, so `doc` must outlive it. The helpers
// above copy for that reason.
std::optional<std::string_view> stored_text(const morvane::schema::Document& doc, Field field) {
  const auto* v = first_of_kind(doc, field, Kind::Str);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v->as_str());
}

std::optional<std::int64_t> stored_i64(const morvane::schema::Document& doc, Field field) {
  const auto* v = first_of_kind(doc, field, Kind::I64);
  if (v == nullptr) return std::nullopt;
  return v->as_i64();
}

std::optional<std::uint64_t> stored_u64(const morvane::schema::Document& doc, Field field) {
  const auto* v = first_of_kind(doc, field, Kind::U64);
  if (v == nullptr) return std::nullopt;
  return v->as_u64();
}

SearchHit hit_from_document(const morvane::schema::Document& doc, const SchemaFields& fields, WordMatcher& matcher) {
  SearchHit hit;
  hit.id = text_or_empty(doc, fields.id);
  hit.title = text_or_empty(doc, fields.title);
  hit.score = 0;
  hit.ext = non_empty_text(doc, fields.ext);
  hit.source = text_or_empty(doc, fields.source);
  hit.modified_ms = stored_i64(doc, fields.modified_ms);
  hit.size = stored_u64(doc, fields.size);
  hit.uri = text_or_empty(doc, fields.uri);
  // Without query words snippet_html would find no match and return the body's first words, so a
  // search by filters alone skips it.
  if (!matcher.query_words().empty()) {
    hit.snippet = snippet_html(stored_text(doc, fields.body).value_or(std::string_view()), matcher);
  }
  hit.from = non_empty_text(doc, fields.from);
  hit.to = non_empty_text(doc, fields.to);
  hit.folder = non_empty_text(doc, fields.folder);
  return hit;
}

}  // namespace yelto::state
