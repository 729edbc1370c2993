// What a search hit and a preview take from a stored document. A stored value counts only when it
// is the first value of its field and has the expected kind (text, signed or unsigned); anything
// else counts as absent, so a document written by another version never fails a search.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "morvane/morvane.h"
#include "yelto-state/src/lib/index_schema.h"
#include "yelto-state/src/lib/search_plan.h"
#include "yelto-state/src/lib/text_rules.h"

namespace yelto::state {

std::optional<std::string_view> stored_text(const morvane::schema::Document& doc, Field field);
std::optional<std::int64_t> stored_i64(const morvane::schema::Document& doc, Field field);
std::optional<std::uint64_t> stored_u64(const morvane::schema::Document& doc, Field field);

// The hit of a stored document: texts "" when absent, optional texts none when absent or empty,
// score 0, and the body's snippet when the matcher has query words ("" otherwise).
SearchHit hit_from_document(const morvane::schema::Document& doc, const SchemaFields& fields, WordMatcher& matcher);

}  // namespace yelto::state
