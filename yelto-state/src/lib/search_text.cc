#include "yelto-state/src/lib/search_text.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace yelto::state {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsisBefore = "\xE2\x80\xA6 ";  // "… "
constexpr std::string_view kEllipsisAfter = " \xE2\x80\xA6";   // " …"

// Appends one character (valid or not) escaped.
void push_char_escaped(std::string& html, std::string_view text, const Utf8Char& c, std::size_t pos) {
  if (!c.valid) {
    html.append(kReplacement);
    return;
  }
  switch (c.cp) {
    case '&':
      html.append("&amp;");
      break;
    case '<':
      html.append("&lt;");
      break;
    case '>':
      html.append("&gt;");
      break;
    default:
      html.append(text.substr(pos, c.len));
  }
}

bool is_word_at(const Utf8Char& c) { return c.valid && is_word_char(c.cp); }

void push_marked(std::string& html, std::string_view word) {
  html.append("<mark>");
  push_html_escaped(html, word);
  html.append("</mark>");
}

}  // namespace

void push_html_escaped(std::string& html, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char c = utf8_char_at(text, pos);
    push_char_escaped(html, text, c, pos);
    pos += c.len;
  }
}

std::string snippet_html(std::string_view body, WordMatcher& matcher) {
  // The words of the first 16,000 bytes (cut before a character that would pass them).
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = 0;
  bool in_word = false;
  while (pos < body.size()) {
    const Utf8Char c = utf8_char_at(body, pos);
    if (pos + c.len > kSnippetBodyBytes) break;
    if (is_word_at(c)) {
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
  if (start > 0) html.append(kEllipsisBefore);
  for (std::size_t i = start; i < end; ++i) {
    if (i > start) html.push_back(' ');
    // Words before the first match are known not to match.
    const bool marked = first_mark && i >= *first_mark && (i == *first_mark || matcher.matches(words[i]));
    if (marked) {
      push_marked(html, words[i]);
    } else {
      push_html_escaped(html, words[i]);
    }
  }
  if (end < words.size()) html.append(kEllipsisAfter);
  return html;
}

PreviewHtml preview_html(std::string_view body, WordMatcher& matcher) {
  const std::string_view cut = first_chars(body, kPreviewChars);
  PreviewHtml out;
  out.html.reserve(cut.size() + 64);
  if (matcher.query_words().empty()) {
    push_html_escaped(out.html, cut);
    return out;
  }
  auto emit = [&](std::string_view word) {
    if (word.empty()) return;
    if (matcher.matches(word)) {
      push_marked(out.html, word);
      ++out.match_count;
    } else {
      push_html_escaped(out.html, word);
    }
  };
  std::size_t pos = 0;
  std::size_t word_start = 0;
  while (pos < cut.size()) {
    const Utf8Char c = utf8_char_at(cut, pos);
    if (!is_word_at(c)) {
      emit(cut.substr(word_start, pos - word_start));
      push_char_escaped(out.html, cut, c, pos);
      word_start = pos + c.len;
    }
    pos += c.len;
  }
  emit(cut.substr(word_start));
  return out;
}

}  // namespace yelto::state
