// Text rules the application engine shares between indexing and searching: Unicode white space,
// word characters, and the folding that turns a word into the form the index holds.
//
// Folding: the "fold" analyzer of the index (simple tokenizer, lower-caser, ASCII folder) gives
// each word its full Unicode lower-case form passed through the engine's ASCII folding table
// (é -> e, ã -> a, ß -> ss, æ -> ae, ...). `fold_word` is exactly that per-word step, built on the
// engine's own lower-caser and folding table, so a query word folded here equals the term the
// analyzer wrote for the same word: "são" finds São Paulo and "straße" finds Straße.
//
// Every function takes any bytes: a byte that does not start a valid UTF-8 sequence counts as a
// character that is neither white space nor a word character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yelto::state {

// One character of a text: a code point with its length in bytes, or (valid false, U+FFFD) one
// byte that starts no valid UTF-8 sequence (overlong forms, surrogates and values above U+10FFFF
// included), as the index's tokenizer counts it.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
  bool valid;
};
// The character starting at `pos` (< text.size()); never reads past the text.
Utf8Char utf8_char_at(std::string_view text, std::size_t pos);

// U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool is_unicode_whitespace(char32_t c);

// `text` without Unicode white space at either end (a view into `text`).
std::string_view trim_unicode_whitespace(std::string_view text);

// An ASCII letter or digit, or a character beyond ASCII that is Alphabetic or of general
// category Nd, Nl or No: the characters the index's simple tokenizer keeps in a word.
bool is_word_char(char32_t c);

// The word characters of `text`, in order.
std::string keep_alphanumerics(std::string_view text);

// The indexed form of one word: full Unicode lower-case, then the index's ASCII folding table.
std::string fold_word(std::string_view word);
// The same into `out` (cleared first), reusing `scratch` for the lower-cased text.
void fold_word_into(std::string_view word, std::string& out, std::string& scratch);

// The words of a text as the index's tokenizer cuts them: the maximal runs of word characters, in
// order (views into `text`). Every other character separates words, white space and punctuation
// alike: "00049-TreeRCU-gp.svg" gives 00049, TreeRCU, gp, svg. At most `max_words`, the first ones:
// the text is not read past the last of them.
std::vector<std::string_view> split_words(std::string_view text, std::size_t max_words = SIZE_MAX);

// The most words a search looks for in its text, and in each of its filters: the first ones. Each
// word is a clause of the query (a pattern over the terms of a field), so the text that the page
// sends, whatever its length, never makes a query, or the vectors that build it, larger than this.
// The page keeps the same count (lib/search.js, MAX_QUERY_WORDS) and says when it cut a search.
inline constexpr std::size_t kMaxQueryWords = 32;

// The words of a text, in order, duplicates kept, at most kMaxQueryWords: `split_words`, each
// folded with `fold_word`. A query word is thus a term the index can hold, and a filter typed as it
// is written ("acpi-info.docx") asks for each of its words.
std::vector<std::string> query_words(std::string_view text);

// One word of a search as it is looked for: its folded form, and whether a word of a document must
// be that word itself (`whole`) or may be any word beginning with it.
struct QueryWord {
  std::string text;
  bool whole = false;
  bool operator==(const QueryWord&) const = default;
};

// A word as the user typed it between white space, cut into the words the index holds for it.
// A piece followed by marks and then another piece of the typed word ("l" of "l'été", "iso" and
// "8859" of "ISO-8859-1", "informe" of "informe.pdf") was typed whole. The last piece, only marks
// or nothing typed after it, may be the beginning of a longer word: "informe.", "informe,",
// "informe?", "informe*", "'informe'" and "l'" find what "informe" and "l" find (a closing quote
// or an apostrophe at the end asks for no less than the word). A star or a question mark asks for
// more wherever it stands, so the piece before one is a beginning too ("fact*ra"). A word typed
// with separators may also stand written together in a document ("e-mail" as "email"): `joined`
// holds the pieces run together, whole as the last piece is, as the alternative to finding every
// piece.
struct TypedWord {
  std::vector<QueryWord> pieces;     // at least one
  std::optional<QueryWord> joined;   // with two pieces or more
  bool operator==(const TypedWord&) const = default;
};

// The typed words of a search text in order, duplicates kept; words without a word character are
// left out. A text without separators inside its words gives one piece per word, each the
// beginning of a word, exactly as query_words gives them. The pieces of all typed words together
// are at most kMaxQueryWords: the typed word that holds the last of them ends with it (that piece
// whole or not as the marks after it say), and the text after those marks is not read.
std::vector<TypedWord> typed_words(std::string_view text);

// Every word of a search text that marks a word of a document: the pieces of its typed words and
// their joined forms, in order.
std::vector<QueryWord> match_words(std::string_view text);

// Matches the words of a document text against query words: a word matches when its folded form
// equals a whole query word or begins, byte for byte, with another query word. Keeps its buffers
// between calls.
class WordMatcher {
 public:
  explicit WordMatcher(std::vector<QueryWord> query_words) : words_(std::move(query_words)) {}
  bool matches(std::string_view word);
  const std::vector<QueryWord>& query_words() const { return words_; }

 private:
  std::vector<QueryWord> words_;
  std::string folded_;
  std::string scratch_;
};

// The first `n` characters of `text` (all of them when it has fewer), cut on a character
// boundary; a byte that is not valid UTF-8 counts as one character.
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace yelto::state
