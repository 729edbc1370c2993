// The HTML the search and the preview make of a document's text: the words that match the query
// wrapped in "<mark>" and "</mark>", everything else HTML-escaped.
//
// A word is a maximal run of word characters (text_rules.h); it matches when its folded form
// begins with a query word (WordMatcher). Escaping turns "&", "<" and ">" into "&amp;", "&lt;" and
// "&gt;" and copies every other character, quotes included. A byte that starts no valid UTF-8
// sequence is written as U+FFFD, so the HTML is always valid UTF-8 whatever the stored text holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "yelto-state/src/lib/text_rules.h"

namespace yelto::state {

// Bytes of a body the snippet looks at; the text is cut at the last character boundary at or
// before this byte.
inline constexpr std::size_t kSnippetBodyBytes = 16'000;
// Words before the first match that a snippet shows, and the words it shows at most.
inline constexpr std::size_t kSnippetWordsBefore = 6;
inline constexpr std::size_t kSnippetWords = 34;
// Characters of a body the preview renders.
inline constexpr std::size_t kPreviewChars = 60'000;

// Appends `text` escaped.
void push_html_escaped(std::string& html, std::string_view text);

// The snippet of a body: its words (separators dropped) from six words before the first matching
// word (or from the first word when none matches), at most 34 of them, joined by single spaces,
// matching ones marked; "… " before when words were left out before, " …" after when words were
// left out after. Only the first 16,000 bytes of the body are looked at.
std::string snippet_html(std::string_view body, WordMatcher& matcher);

struct PreviewHtml {
  std::string html;
  std::uint32_t match_count = 0;
  // The characters shown when the body is longer and was cut there, else 0.
  std::uint32_t cut_at = 0;
  bool operator==(const PreviewHtml&) const = default;
};

// The preview of a body: its first 60,000 characters, separators kept and escaped, every matching
// word marked and counted (in what is shown only). Without query words the cut body escaped, with no
// marks. A longer body is cut, and says so in `cut_at`.
PreviewHtml preview_html(std::string_view body, WordMatcher& matcher);

}  // namespace yelto::state
