// The snippet as it was first written: every word of the first 16,000 bytes gathered, then the
// window picked. Kept as the model the faster snippet_html (search_text.h) must equal byte for
// byte: the tests and the search benchmark compare the two over bodies of every shape.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace yelto::state::testing
