/*
 * Translates a SearchRequest into a SearchPlan, plain data that names the words, terms, patterns
 * and ranges to look for but runs nothing. plan_search fills one member per kind of clause and
 * leaves it empty or unset when the request does not restrict it, which is what matches_everything
 * tests. The pattern functions build on regex_literal, so user text never acts as pattern syntax.
 * choose_sort picks the page's order independently of the plan.
 */
#include "yelto-state/src/lib/search_plan.h"

#include <limits>

#include "morvane/morvane.h"
#include "yelto-state/src/lib/index_schema.h"
#include "yelto-state/src/lib/text_rules.h"

namespace yelto::state {

namespace {

// Full Unicode lower-casing (the lower-caser's own step).
std::string lower(std::string_view text) {
  std::string out;
  morvane::tokenizer::to_lowercase_unicode(text, out);
  return out;
}

void add_prefix_clauses(SearchPlan& plan, PrefixField field, std::string_view value) {
  for (const std::string& word : query_words(value)) plan.prefixes.push_back({field, prefix_pattern(word)});
}

}  // namespace

// Has to test every clause member of SearchPlan: one left out would let a plan that holds only
// that clause count as matching all documents.
bool SearchPlan::matches_everything() const {
  return words.empty() && types.empty() && sources.empty() && name_words.empty() && prefixes.empty() &&
         !ext_pattern && !has_att && !modified_from && !size_range;
}

std::string regex_literal(std::string_view word) {
  // The pattern language's metacharacters, each escaped; every other byte stands for itself.
  static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~ ";
  std::string out;
  out.reserve(word.size() + 2);
  // Works byte by byte, which is sound for UTF-8 because the metacharacters are all ASCII and no
  // byte of a multi-byte character is. "(1)" becomes "\(1\)".
  for (char c : word) {
    if (kMeta.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string prefix_pattern(std::string_view word) { return regex_literal(word) + ".*"; }

std::string word_pattern(const QueryWord& word) {
  return word.whole ? regex_literal(word.text) : prefix_pattern(word.text);
}

SearchPlan plan_search(const SearchRequest& request) {
  SearchPlan plan;
  // No value of search_in clears both flags, so each word clause keeps at least one field to
  // search.
  const bool title = request.search_in != "content";
  const bool body = request.search_in != "name";
  morvane::tokenizer::Stemmer stemmer(kStemmerLanguage);
  const auto planned = [&](QueryWord w) {
    // The stem is copied into its own string before `w` is moved from on the next line.
    std::string stem(stemmer.stem(w.text));
    return PlannedWord{std::move(w), std::move(stem)};
  };
  for (TypedWord& typed : typed_words(request.text)) {
    WordClause clause;
    for (QueryWord& piece : typed.pieces) clause.pieces.push_back(planned(std::move(piece)));
    if (typed.joined) clause.joined = planned(std::move(*typed.joined));
    clause.title = title;
    clause.body = body;
    plan.words.push_back(std::move(clause));
  }

  for (std::size_t i = 0; i < request.types.size() && i < kMaxQueryKinds; ++i)
    plan.types.push_back(lower(request.types[i]));

  if (request.scope == "files") {
    plan.sources = {kSourceFile};
  } else if (request.scope == "mail") {
    plan.sources = {kSourceMail, kSourceAttachment};
  } else if (request.scope == "mailonly") {
    plan.sources = {kSourceMail};
  } else if (request.scope == "attachments") {
    plan.sources = {kSourceAttachment};
  }

  const SearchFilters& f = request.filters;
  // Kept as plain words, not patterns: they are looked up as exact terms of `title_prefix`, so
  // escaping them would make them miss.
  plan.name_words = query_words(f.name);
  add_prefix_clauses(plan, PrefixField::From, f.from);
  add_prefix_clauses(plan, PrefixField::To, f.to);
  add_prefix_clauses(plan, PrefixField::Folder, f.folder);
  if (!f.ext.empty()) {
    // ".PDF" becomes "pdf" and then the pattern "pdf.*". A filter of punctuation alone, such as
    // ".", leaves nothing and adds no clause.
    const std::string ext = keep_alphanumerics(lower(f.ext));
    if (!ext.empty()) plan.ext_pattern = prefix_pattern(ext);
  }
  plan.has_att = f.has_att;
  if (f.date_from_ms > 0) plan.modified_from = f.date_from_ms;
  if (f.size_min != 0 || f.size_max != 0) {
    // A minimum of 1000 with a maximum of 0 gives the range from 1000 to the largest 64-bit value.
    plan.size_range = {f.size_min, f.size_max == 0 ? std::numeric_limits<std::uint64_t>::max() : f.size_max};
  }
  return plan;
}

SortOrder choose_sort(std::string_view sort_field, std::string_view sort_dir, std::string_view text) {
  const bool descending = sort_dir != "asc";
  using Kind = SortOrder::Kind;
  if (sort_field == "date") return {Kind::I64Field, "modified_ms", descending};
  if (sort_field == "size") return {Kind::U64Field, "size", descending};
  if (sort_field == "name") return {Kind::U64Field, "name_sort", descending, SortText::Title};
  if (sort_field == "from") return {Kind::U64Field, "from_sort", descending, SortText::From};
  if (sort_field == "to") return {Kind::U64Field, "to_sort", descending, SortText::To};
  if (sort_field == "type") return {Kind::U64Field, "ext_sort", descending, SortText::Ext};
  if (sort_field == "folder" || sort_field == "mfolder") {
    return {Kind::U64Field, "folder_sort", descending, SortText::Folder};
  }
  // Reached for any other sort field. Both fallbacks ignore sort_dir: best score first, or newest
  // first when the text is blank and gives no scores to rank by.
  if (!trim_unicode_whitespace(text).empty()) return {Kind::Score, {}, true};
  return {Kind::I64Field, "modified_ms", true};
}

}  // namespace yelto::state
