// The hits of a search as they were first made, the model the faster search must equal byte for
// byte: the tests and the search benchmark compare the two over bodies of every shape and over
// real documents.
//
//   reference_snippet_html   the snippet as first written: every word of the first 16,000 bytes
//                            gathered, then the window picked
//   ReferenceHits            a hit made from the whole stored document (every value read in full)
//                            with that snippet, found by its key through a reader of its own
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/morvane.h"
#include "yelto-state/src/lib/app_error.h"
#include "yelto-state/src/lib/document_fields.h"
#include "yelto-state/src/lib/document_index.h"
#include "yelto-state/src/lib/search_hits.h"
#include "yelto-state/src/lib/search_plan.h"
#include "yelto-state/src/lib/search_text.h"
#include "yelto-state/src/lib/text_rules.h"

namespace yelto::state::testing {

inline std::string reference_snippet_html(std::string_view body, WordMatcher& matcher) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = 0;
  bool in_word = false;
  while (pos < body.size()) {
    const Utf8Char c = utf8_char_at(body, pos);
    if (pos + c.len > kSnippetBodyBytes) break;
    if (c.valid && is_word_char(c.cp)) {
      if (!in_word) word_start = pos;
      in_word = true;
    } else if (in_word) {
      words.push_back(body.substr(word_start, pos - word_start));
      in_word = false;
    }
    pos += c.len;
  }
  if (in_word) words.push_back(body.substr(word_start, pos - word_start));

  std::optional<std::size_t> first_mark;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (matcher.matches(words[i])) {
      first_mark = i;
      break;
    }
  }
  const std::size_t start =
      first_mark && *first_mark >= kSnippetWordsBefore ? *first_mark - kSnippetWordsBefore : 0;
  const std::size_t end = std::min(words.size(), start + kSnippetWords);

  std::string html;
  if (start > 0) html.append("\xE2\x80\xA6 ");
  for (std::size_t i = start; i < end; ++i) {
    if (i > start) html.push_back(' ');
    if (first_mark && i >= *first_mark && matcher.matches(words[i])) {
      html.append("<mark>");
      push_html_escaped(html, words[i]);
      html.append("</mark>");
    } else {
      push_html_escaped(html, words[i]);
    }
  }
  if (end < words.size()) html.append(" \xE2\x80\xA6");
  return html;
}

class ReferenceHits {
 public:
  // A reader of the index's current commit, kept until the object goes.
  static AppResult<ReferenceHits> open(const DocumentIndex& index) {
    morvane::reader::IndexReaderBuilder builder(index.index());
    builder.reload_mode = morvane::reader::ReloadMode::Manual;
    auto reader = builder.try_into_reader();
    if (!reader.ok()) return morvane::common::err(AppError::from_engine(reader.error()));
    return ReferenceHits(std::move(reader).value(), index.fields());
  }

  // The hit of the document whose key is `id` for the search `request`; none when no document has
  // that key.
  AppResult<std::optional<SearchHit>> hit(std::string_view id, const SearchRequest& request) const {
    const morvane::core::Searcher searcher = reader_.searcher();
    const morvane::query::TermQuery by_key(key_term(fields_, id), morvane::schema::IndexRecordOption::Basic);
    auto top = searcher.search(by_key, morvane::collector::TopDocs(1));
    if (!top.ok()) return morvane::common::err(AppError::from_engine(top.error()));
    if (top->empty()) return std::optional<SearchHit>();
    auto doc = searcher.doc(top->front().second);
    if (!doc.ok()) return morvane::common::err(AppError::from_engine(doc.error()));
    WordMatcher matcher(match_words(request.text));
    SearchHit hit = hit_from_document(*doc, fields_, matcher);
    if (!matcher.query_words().empty()) {
      hit.snippet = reference_snippet_html(stored_text(*doc, fields_.body).value_or(std::string_view()), matcher);
    }
    return std::optional<SearchHit>(std::move(hit));
  }

 private:
  ReferenceHits(morvane::reader::IndexReader reader, SchemaFields fields)
      : reader_(std::move(reader)), fields_(fields) {}
  morvane::reader::IndexReader reader_;
  SchemaFields fields_;
};

}  // namespace yelto::state::testing
