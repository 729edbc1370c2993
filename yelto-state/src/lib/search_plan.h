// What a search asks for and what it answers, and the plan that turns the user's text and filters
// into the clauses of one boolean query over the program's index (search.h runs it).
//
// Clauses, each required (all must hold), in this order:
//   - per query word of the text: the word as a title prefix (term of `title_prefix`, boost 3)
//     unless searching content only, or as the beginning of a body word (regular expression
//     "word.*" over `body_fold`) unless searching names only; either one suffices;
//   - the kinds: one of the extensions (terms of `ext`, lower-cased);
//   - the scope: one of its sources ("files" file; "mail" mail or attachment; "mailonly" mail;
//     "attachments" attachment; anything else no clause);
//   - the name filter: every query word of it as a title prefix;
//   - the sender, recipients and folder filters: every query word of them as the beginning of a
//     word of `from_fold`, `to_fold`, `folder_fold`;
//   - the extension filter: the beginning of `ext` (lower-cased, word characters only);
//   - with attachments only: `has_att` is 1;
//   - modified at or after `dateFromMs` when it is above 0;
//   - size between `sizeMin` and `sizeMax` (0 for no upper bound) unless both are 0.
// No clause at all matches every document.
//
// Ranking (the relevance order): a query word scores 3 × the BM25 score of its title prefix term
// plus 1 for a body word beginning with it, and kExactWordBoost more for each of the title and the
// body holding the word itself (terms of `title_fold` and `body_fold`, constant scores; they rank
// and admit nothing). So a document holding the typed word ranks above documents that only hold
// longer words beginning with it, and which documents match stays as it was.
//
// Query words are folded with the index's own folding (text_rules.h), which may leave a few
// non-word ASCII characters in a word ("⑴" folds to "(1)"): patterns escape them, so every word
// is searched for literally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yelto::state {

// Hits one search answers at most; larger page sizes are cut to it before anything is sized.
inline constexpr std::size_t kMaxSearchPageSize = 200;
inline constexpr float kTitlePrefixBoost = 3.0f;
// Above everything else one query word can score: a BM25 score with frequency 1 is at most
// ln(1 + 2^32) × (1 + K1) / (1 + K1 × (1 - B)) ≈ 22.2 × 1.69 < 38 (K1 1.2, B 0.75, at most 2^32
// documents), so a title prefix gives less than 114 and a body prefix 1.
inline constexpr float kExactWordBoost = 1000.0f;

// The page's filters; an empty text, 0 or false leaves a filter unset.
struct SearchFilters {
  std::string name;
  std::string from;
  std::string to;
  std::string folder;
  std::string ext;
  std::int64_t date_from_ms = 0;
  std::uint64_t size_min = 0;
  std::uint64_t size_max = 0;  // 0: no upper bound
  bool has_att = false;
  bool operator==(const SearchFilters&) const = default;
};

struct SearchRequest {
  std::string text;
  std::vector<std::string> types;  // extensions; empty for every kind
  std::string scope;               // "files", "mail", "mailonly", "attachments", or anything else
  std::string search_in;           // "content", "name", or anything else for both
  SearchFilters filters;
  std::string sort_field;          // "date", "size", "name", "from", "to", "type", "folder", "mfolder", else relevance
  std::string sort_dir;            // "asc", else descending
  std::size_t limit = kMaxSearchPageSize;
  std::size_t offset = 0;
};

struct SearchHit {
  std::string id;
  std::string title;
  float score = 0;
  std::optional<std::string> ext;  // none when absent or empty
  std::string source;
  std::optional<std::int64_t> modified_ms;
  std::optional<std::uint64_t> size;
  std::string uri;
  std::string snippet;
  std::optional<std::string> from;  // none when absent or empty
  std::optional<std::string> to;
  std::optional<std::string> folder;
  bool operator==(const SearchHit&) const = default;
};

struct SearchPage {
  std::uint64_t total = 0;
  std::vector<SearchHit> hits;
  bool operator==(const SearchPage&) const = default;
};

// The stored-text fields a prefix filter searches.
enum class PrefixField { From, To, Folder };

struct WordClause {
  std::string word;
  bool title = false;  // term of title_prefix, boosted
  bool body = false;   // pattern over body_fold
  bool operator==(const WordClause&) const = default;
};

struct PrefixClause {
  PrefixField field;
  std::string pattern;  // regular expression over the field's terms
  bool operator==(const PrefixClause&) const = default;
};

struct SearchPlan {
  std::vector<WordClause> words;
  std::vector<std::string> types;         // terms of `ext`, any one
  std::vector<std::string_view> sources;  // terms of `source`, any one
  std::vector<std::string> name_words;    // terms of `title_prefix`, each required
  std::vector<PrefixClause> prefixes;     // each required
  std::optional<std::string> ext_pattern;
  bool has_att = false;
  std::optional<std::int64_t> modified_from;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> size_range;  // both inclusive

  bool matches_everything() const;
  bool operator==(const SearchPlan&) const = default;
};

// `word` as a regular expression matching itself literally.
std::string regex_literal(std::string_view word);
// The pattern of the terms that begin with `word`: regex_literal(word) + ".*".
std::string prefix_pattern(std::string_view word);

SearchPlan plan_search(const SearchRequest& request);

// The order of a page.
struct SortOrder {
  enum class Kind { Score, I64Field, U64Field };
  Kind kind = Kind::Score;
  std::string_view field;  // the fast field's name for I64Field and U64Field
  bool descending = true;
  bool operator==(const SortOrder&) const = default;
};

// "date" modified_ms, "size" size, "name" name_sort, "from" from_sort, "to" to_sort, "type"
// ext_sort, "folder" and "mfolder" folder_sort, in the direction ("asc" ascending, anything else
// descending); any other field: by score when the text is not blank, else newest first.
SortOrder choose_sort(std::string_view sort_field, std::string_view sort_dir, std::string_view text);

}  // namespace yelto::state
