#include "yelto-state/src/lib/search_text.h"

#include <algorithm>
#include <array>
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

// ASCII letters and digits: the word characters below U+0080.
bool is_ascii_word_byte(unsigned char b) {
  return static_cast<unsigned>(b - '0') < 10u || static_cast<unsigned>((b | 0x20) - 'a') < 26u;
}

// A word of a snippet's text, and whether all of it is ASCII.
struct SnippetWord {
  std::string_view text;
  bool ascii = true;
};

// The words of a body's first 16,000 bytes in order; a character that would pass byte 16,000 ends
// the text before it. ASCII bytes are told apart without decoding.
class SnippetWords {
 public:
  explicit SnippetWords(std::string_view body) : body_(body) {}

  std::optional<SnippetWord> next() {
    std::size_t len = 0;
    while (!done_ && pos_ < body_.size()) {
      if (word_char_at(len)) break;
      pos_ += len;
    }
    if (done_ || pos_ >= body_.size()) return std::nullopt;
    const std::size_t start = pos_;
    bool ascii = true;
    do {
      ascii = ascii && len == 1;  // a valid character of more than one byte is not ASCII
      pos_ += len;
    } while (!done_ && pos_ < body_.size() && word_char_at(len));
    return SnippetWord{body_.substr(start, pos_ - start), ascii};
  }

 private:
  // Whether the character at pos_ is a word character, with its length in `len`; false, and the
  // text over, when the character would pass the bytes a snippet looks at.
  bool word_char_at(std::size_t& len) {
    const auto b = static_cast<unsigned char>(body_[pos_]);
    if (b < 0x80) {
      if (pos_ >= kSnippetBodyBytes) {
        done_ = true;
        return false;
      }
      len = 1;
      return is_ascii_word_byte(b);
    }
    const Utf8Char c = utf8_char_at(body_, pos_);
    if (pos_ + c.len > kSnippetBodyBytes) {
      done_ = true;
      return false;
    }
    len = c.len;
    return is_word_at(c);
  }

  std::string_view body_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

// The matcher's rule, with ASCII words compared in place: fold_word turns an ASCII word into its
// A-Z lower-cased form and changes nothing else, so such a word matches when a query word equals
// its lower-cased beginning (all of it, for a whole query word). Other words are folded by the
// matcher.
class SnippetMatcher {
 public:
  explicit SnippetMatcher(WordMatcher& matcher) : matcher_(matcher) {}

  bool matches(const SnippetWord& w) {
    if (!w.ascii) return matcher_.matches(w.text);
    for (const QueryWord& q : matcher_.query_words()) {
      if ((!q.whole || q.text.size() == w.text.size()) && begins_lowered(w.text, q.text)) return true;
    }
    return false;
  }

 private:
  static bool begins_lowered(std::string_view word, std::string_view q) {
    if (q.size() > word.size()) return false;
    for (std::size_t i = 0; i < q.size(); ++i) {
      char c = word[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
      if (c != q[i]) return false;
    }
    return true;
  }

  WordMatcher& matcher_;
};

void push_marked(std::string& html, std::string_view word) {
  html.append("<mark>");
  push_html_escaped(html, word);
  html.append("</mark>");
}

// The words joined by single spaces, those from `mark` on that match marked ("<mark>" and
// "</mark>"; the one at `mark` is known to), with "… " before and " …" after when words were
// left out there.
std::string render_snippet(const std::vector<SnippetWord>& words, std::optional<std::size_t> mark, bool cut_before,
                           bool cut_after, SnippetMatcher& match) {
  std::string html;
  if (cut_before) html.append(kEllipsisBefore);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) html.push_back(' ');
    if (mark && i >= *mark && (i == *mark || match.matches(words[i]))) {
      push_marked(html, words[i].text);
    } else {
      push_html_escaped(html, words[i].text);
    }
  }
  if (cut_after) html.append(kEllipsisAfter);
  return html;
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
  SnippetMatcher match(matcher);
  SnippetWords words(body);
  // Until a word matches: the first 34 words (the snippet when none does) and, in a ring, the six
  // words before the current one (those a match is shown after).
  std::vector<SnippetWord> head;
  head.reserve(kSnippetWords);
  std::array<SnippetWord, kSnippetWordsBefore> before{};
  std::size_t seen = 0;
  std::optional<SnippetWord> w;
  while ((w = words.next())) {
    if (match.matches(*w)) break;
    if (head.size() < kSnippetWords) head.push_back(*w);
    before[seen % kSnippetWordsBefore] = *w;
    ++seen;
  }
  if (!w) return render_snippet(head, std::nullopt, false, seen > kSnippetWords, match);

  // The first match with up to six words before it, then the words after it up to 34 in all.
  std::vector<SnippetWord>& window = head;
  window.clear();
  const std::size_t shown_before = std::min(seen, kSnippetWordsBefore);
  for (std::size_t i = seen - shown_before; i < seen; ++i) window.push_back(before[i % kSnippetWordsBefore]);
  const std::size_t mark = window.size();
  window.push_back(*w);
  bool more = false;
  while ((w = words.next())) {
    if (window.size() == kSnippetWords) {
      more = true;
      break;
    }
    window.push_back(*w);
  }
  return render_snippet(window, mark, seen > kSnippetWordsBefore, more, match);
}

PreviewHtml preview_html(std::string_view body, WordMatcher& matcher) {
  const std::string_view cut = first_chars(body, kPreviewChars);
  PreviewHtml out;
  if (cut.size() < body.size()) out.cut_at = static_cast<std::uint32_t>(kPreviewChars);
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
