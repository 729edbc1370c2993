// Helpers the application's search, preview and title indexing call: typed text cut into query
// words, common Latin accents folded, everything but letters and digits stripped, texts shortened,
// the kind and type filters built as term clauses, and hit lists turned into document addresses.
// Each is a pure function of its arguments.
//
// Alphanumeric: an ASCII letter or digit, or from U+00AA on a character with the Unicode
// Alphabetic property or of general category Nd, Nl or No. White space: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. A byte that
// does not start a well-formed UTF-8 character counts as one character that is neither.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/src/core/doc_address.h"
#include "morvane/src/query/boolean_query/boolean_query.h"
#include "morvane/src/schema/schema.h"

namespace morvane::query {

bool is_white_space(char32_t c);
bool is_alphanumeric(char32_t c);

// The text cut at every run of white space, each chunk keeping only its alphanumeric characters;
// chunks left empty are dropped ("self-made" gives "selfmade", "--" gives nothing).
std::vector<std::string> split_words(std::string_view text);
// à á â ä → a, ç → c, è é ê ë → e, ì í î ï → i, ñ → n, ò ó ô ö → o, ù ú û ü → u; every other
// character (upper case included) unchanged.
std::string fold_accents(std::string_view text);
// The text without its characters that are not alphanumeric.
std::string keep_alphanumerics(std::string_view text);
// The first n characters (all of them when the text is shorter).
std::string first_chars(std::string_view text, size_t n);
std::vector<uint32_t> first_code_points(std::string_view text, size_t n);

// One Should clause per kind, in order: a term query (documents only) on the unchanged text in
// the `source` field.
std::vector<BooleanQuery::Clause> scope_filter_query(std::span<const std::string> kinds, schema::Field source);
// The same for types on the `ext` field, each type lower-cased with full Unicode lower-casing.
std::vector<BooleanQuery::Clause> type_filter_query(std::span<const std::string> types, schema::Field ext);

// The addresses of a page of hits, in order.
std::vector<core::DocAddress> hit_addresses(std::span<const std::pair<float, core::DocAddress>> hits);
template <class Value>
std::vector<core::DocAddress> keyed_hit_addresses(std::span<const std::pair<Value, core::DocAddress>> hits) {
  std::vector<core::DocAddress> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back(h.second);
  return out;
}

}  // namespace morvane::query
