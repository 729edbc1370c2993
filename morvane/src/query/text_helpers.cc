/*
 * Walks UTF-8 text one character at a time to split, fold, filter or shorten it, and builds term
 * clauses from lists of strings. Splitting, folding and filtering share one walker that passes
 * each character's code point together with its original bytes, so kept characters are copied and
 * never re-encoded. The two prefix functions decode for themselves because they stop early. All of
 * them step over a malformed byte singly, so they agree on where characters begin.
 */
#include "morvane/src/query/text_helpers.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "morvane/src/query/term_query.h"
#include "morvane/src/tokenizer/simple_tokenizer.h"
#include "morvane-common/utf8.h"

namespace morvane::query {

namespace utf8 = common::utf8;

namespace {

// Stands for a byte that does not start a well-formed character.
constexpr char32_t kMalformed = 0xFFFFFFFF;

// The bytes of the character at `pos`: a byte that does not start a well-formed character is a
// character of its own here (the decoder would take a malformed sequence as one).
size_t char_len(const utf8::Decoded& d) { return d.valid ? d.len : 1; }

// Calls f(code point or kMalformed, the character's bytes) for each character.
template <class F>
void for_each_char(std::string_view text, F f) {
  for (size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decode(text, pos);
    // The second argument is a view into the caller's text, so a callback that keeps the bytes has
    // to copy them.
    f(d.valid ? d.cp : kMalformed, text.substr(pos, char_len(d)));
    pos += char_len(d);
  }
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The marker for malformed bytes lies above U+10FFFF and is ruled out first, so the tokenizer's
// test sees only decoded characters.
bool is_alphanumeric(char32_t c) { return c != kMalformed && tokenizer::is_word_char(c); }

// White space ends a word, alphanumerics extend it, and anything else is skipped without ending
// it. For "a-b c" the hyphen leaves "a" open, "b" joins it, and the space pushes "ab".
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for_each_char(text, [&](char32_t c, std::string_view bytes) {
    if (c != kMalformed && is_white_space(c)) {
      // The check keeps runs of white space, and chunks made only of punctuation, from producing
      // empty words.
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word
      // starts.
      current.clear();
    } else if (is_alphanumeric(c)) {
      current.append(bytes);
    }
  });
  // The last word has no white space after it to push it.
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string fold_accents(std::string_view text) {
  std::string out;
  // Enough for the whole result: a fold replaces two bytes with one and everything else is copied
  // as it is.
  out.reserve(text.size());
  for_each_char(text, [&](char32_t c, std::string_view bytes) {
    // Zero means no fold applies. Only precomposed letters are matched, so a plain letter followed
    // by a combining accent keeps that accent.
    char base = 0;
    switch (c) {
      case U'à': case U'á': case U'â': case U'ä': base = 'a'; break;
      case U'ç': base = 'c'; break;
      case U'è': case U'é': case U'ê': case U'ë': base = 'e'; break;
      case U'ì': case U'í': case U'î': case U'ï': base = 'i'; break;
      case U'ñ': base = 'n'; break;
      case U'ò': case U'ó': case U'ô': case U'ö': base = 'o'; break;
      case U'ù': case U'ú': case U'û': case U'ü': base = 'u'; break;
      default: break;
    }
    if (base != 0) {
      out.push_back(base);
    } else {
      // Malformed bytes come through here too and stay in the output, unlike in the functions that
      // keep only alphanumerics.
      out.append(bytes);
    }
  });
  return out;
}

std::string keep_alphanumerics(std::string_view text) {
  std::string out;
  for_each_char(text, [&](char32_t c, std::string_view bytes) {
    if (is_alphanumeric(c)) out.append(bytes);
  });
  return out;
}

std::string first_chars(std::string_view text, size_t n) {
  size_t pos = 0;
  // Moves the cut by whole characters, so it never splits one. For "añ€b" and n = 3, pos goes 1,
  // 3, 6, and the first six bytes are returned.
  for (size_t i = 0; i < n && pos < text.size(); ++i) pos += char_len(utf8::decode(text, pos));
  return std::string(text.substr(0, pos));
}

std::vector<uint32_t> first_code_points(std::string_view text, size_t n) {
  std::vector<uint32_t> out;
  for (size_t pos = 0; out.size() < n && pos < text.size();) {
    const utf8::Decoded d = utf8::decode(text, pos);
    // For a malformed byte this stores the decoder's own cp value, not the marker that the walker
    // substitutes.
    out.push_back(static_cast<uint32_t>(d.cp));
    pos += char_len(d);
  }
  return out;
}

// An empty list gives no clauses, and a repeated kind gives a repeated clause.
std::vector<BooleanQuery::Clause> scope_filter_query(std::span<const std::string> kinds, schema::Field source) {
  std::vector<BooleanQuery::Clause> clauses;
  clauses.reserve(kinds.size());
  for (const std::string& kind : kinds) {
    clauses.emplace_back(ClauseKind::Should, std::make_unique<TermQuery>(schema::Term::from_field_text(source, kind),
                                                                         IndexRecordOption::Basic));
  }
  return clauses;
}

std::vector<BooleanQuery::Clause> type_filter_query(std::span<const std::string> types, schema::Field ext) {
  std::vector<BooleanQuery::Clause> clauses;
  clauses.reserve(types.size());
  for (const std::string& type : types) {
    // Declared inside the loop because toUTF8String appends to its target; a string kept across
    // rounds would carry the earlier types along.
    std::string lower;
    icu::UnicodeString::fromUTF8(icu::StringPiece(type.data(), static_cast<int32_t>(type.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
    clauses.emplace_back(ClauseKind::Should, std::make_unique<TermQuery>(schema::Term::from_field_text(ext, lower),
                                                                         IndexRecordOption::Basic));
  }
  return clauses;
}

std::vector<core::DocAddress> hit_addresses(std::span<const std::pair<float, core::DocAddress>> hits) {
  std::vector<core::DocAddress> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back(h.second);
  return out;
}

}  // namespace morvane::query
