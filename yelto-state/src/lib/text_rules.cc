#include "yelto-state/src/lib/text_rules.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "morvane/morvane.h"

namespace yelto::state {

Utf8Char utf8_char_at(std::string_view text, std::size_t pos) {
  // ICU's checked decoder over a window of at most four bytes (its indexes are 32-bit).
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data() + pos);
  const std::int32_t length = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - pos));
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  if (c < 0) return {0xFFFD, 1, false};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i), true};
}

bool is_unicode_whitespace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

Utf8Char at(std::string_view text, std::size_t pos) { return utf8_char_at(text, pos); }

bool is_space_at(const Utf8Char& d) { return d.valid && is_unicode_whitespace(d.cp); }
bool is_word_at(const Utf8Char& d) { return d.valid && is_word_char(d.cp); }

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char d = at(text, begin);
    if (!is_space_at(d)) break;
    begin += d.len;
  }
  // Scan forward for the end of the last character that is not white space: stepping backwards
  // through UTF-8 would need a second decoder.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    const Utf8Char d = at(text, pos);
    pos += d.len;
    if (!is_space_at(d)) end = pos;
  }
  return text.substr(begin, end - begin);
}

bool is_word_char(char32_t c) { return morvane::tokenizer::is_word_char(c); }

std::string keep_alphanumerics(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char d = at(text, pos);
    if (is_word_at(d)) out.append(text.substr(pos, d.len));
    pos += d.len;
  }
  return out;
}

void fold_word_into(std::string_view word, std::string& out, std::string& scratch) {
  if (is_ascii(word)) {
    out.assign(word);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    }
    return;
  }
  morvane::tokenizer::to_lowercase_unicode(word, scratch);
  morvane::tokenizer::fold_to_ascii(scratch, out);
}

std::string fold_word(std::string_view word) {
  std::string out;
  std::string scratch;
  fold_word_into(word, out, scratch);
  return out;
}

std::vector<std::string_view> split_words(std::string_view text, std::size_t max_words) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size() && words.size() < max_words) {
    const Utf8Char d = at(text, pos);
    if (!is_word_at(d)) {
      pos += d.len;
      continue;
    }
    const std::size_t start = pos;
    pos += d.len;
    while (pos < text.size()) {
      const Utf8Char w = at(text, pos);
      if (!is_word_at(w)) break;
      pos += w.len;
    }
    words.push_back(text.substr(start, pos - start));
  }
  return words;
}

std::vector<std::string> query_words(std::string_view text) {
  const std::vector<std::string_view> parts = split_words(text, kMaxQueryWords);
  std::vector<std::string> words;
  words.reserve(parts.size());
  std::string scratch;
  for (std::string_view part : parts) {
    std::string folded;
    fold_word_into(part, folded, scratch);
    words.push_back(std::move(folded));
  }
  return words;
}

namespace {

// The wildcards users type to ask for more of a word where they stand: the piece before one is
// never taken whole.
bool asks_for_more(const Utf8Char& d) { return d.valid && (d.cp == '*' || d.cp == '?'); }

}  // namespace

std::vector<TypedWord> typed_words(std::string_view text) {
  std::vector<TypedWord> out;
  TypedWord typed;
  std::string scratch;
  std::size_t pieces = 0;
  const auto add_piece = [&](std::size_t start, std::size_t end, bool whole) {
    QueryWord w;
    w.whole = whole;
    fold_word_into(text.substr(start, end - start), w.text, scratch);
    typed.pieces.push_back(std::move(w));
    ++pieces;
  };
  const auto end_typed = [&] {
    if (typed.pieces.empty()) return;
    if (typed.pieces.size() > 1) {
      QueryWord joined;
      for (const QueryWord& p : typed.pieces) joined.text += p.text;
      joined.whole = typed.pieces.back().whole;
      typed.joined = std::move(joined);
    }
    out.push_back(std::move(typed));
    typed = TypedWord{};
  };
  // A piece is added once the marks after it are read: whole when another piece of the same typed
  // word follows them ("l'été"); a beginning when nothing but white space follows (marks at the end
  // of a word, "informe.", "factur*" or the closing quote of 'factura', end a sentence, a quotation
  // or ask for more, never for less), and whenever they hold a star or a question mark.
  std::size_t piece = std::string_view::npos;  // start of the piece being read
  std::size_t ended = std::string_view::npos;  // start of the piece whose marks are being read
  std::size_t ended_at = 0;
  bool more = false;  // its marks hold a star or a question mark
  const auto end_piece = [&](std::size_t end) {
    if (piece == std::string_view::npos) return;
    ended = piece;
    ended_at = end;
    more = false;
    piece = std::string_view::npos;
  };
  // Adds the piece whose marks were read; true when that reaches the bound: the text is read no
  // further.
  const auto add_ended = [&](bool followed) {
    if (ended == std::string_view::npos) return false;
    add_piece(ended, ended_at, !more && followed);
    ended = std::string_view::npos;
    return pieces == kMaxQueryWords;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char d = at(text, pos);
    if (is_word_at(d)) {
      if (add_ended(true)) break;
      if (piece == std::string_view::npos) piece = pos;
    } else if (is_space_at(d)) {
      end_piece(pos);
      const bool bound = add_ended(false);
      end_typed();
      if (bound) return out;
    } else {
      end_piece(pos);
      if (asks_for_more(d)) more = true;
    }
    pos += d.len;
  }
  end_piece(text.size());
  add_ended(false);
  end_typed();
  return out;
}

std::vector<QueryWord> match_words(std::string_view text) {
  std::vector<QueryWord> out;
  for (TypedWord& typed : typed_words(text)) {
    for (QueryWord& p : typed.pieces) out.push_back(std::move(p));
    if (typed.joined) out.push_back(std::move(*typed.joined));
  }
  return out;
}

bool WordMatcher::matches(std::string_view word) {
  if (words_.empty()) return false;
  fold_word_into(word, folded_, scratch_);
  for (const QueryWord& q : words_) {
    if (q.whole ? folded_ == q.text : std::string_view(folded_).starts_with(q.text)) return true;
  }
  return false;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += at(text, pos).len;
  return text.substr(0, pos);
}

}  // namespace yelto::state
