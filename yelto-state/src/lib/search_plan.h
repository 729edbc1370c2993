// What a search asks for and what it answers, and the plan that turns the user's text and filters
// into the clauses of one boolean query over the program's index (search.h runs it).
//
// Clauses, each required (all must hold), in this order:
//   - per word typed between white space (text_rules.h, typed_words; at most kMaxQueryWords pieces
//     in all): each of its pieces, or the pieces written together; a piece is found as a word of
//     the title or of the body, as the search-in value allows: a piece that may begin a longer word
//     (the last piece of a typed word, whatever marks end it, and a piece before a star or a
//     question mark) as a title prefix (term of `title_prefix`, boost 3) or the beginning of a body
//     word (regular expression "word.*" over `body_fold`), a piece typed whole (before marks and
//     another piece) as that word in the title (term of `title_fold`, boost 3) or in the body
//     (regular expression "word" over `body_fold`); either field suffices;
//   - the kinds: one of the extensions (terms of `ext`, lower-cased), the first kMaxQueryKinds;
//   - the scope: one of its sources ("files" file; "mail" mail or attachment; "mailonly" mail;
//     "attachments" attachment; anything else no clause);
//   - the name filter: every query word of it (query_words: the first kMaxQueryWords) as a title
//     prefix;
//   - the sender, recipients and folder filters: every query word of them as the beginning of a
//     word of `from_fold`, `to_fold`, `folder_fold`;
//   - the extension filter: the beginning of `ext` (lower-cased, word characters only);
//   - with attachments only: `has_att` is 1;
//   - modified at or after `dateFromMs` when it is above 0;
//   - size between `sizeMin` and `sizeMax` (0 for no upper bound) unless both are 0.
// No clause at all matches every document.
//
// Ranking (the relevance order): a title match scores 3 × the BM25 score of its title term, a body
// match 1, so a title match ranks above mentions in bodies. Between documents those score alike
// (above all the many that only mention a word in their bodies), the word itself decides: each of
// the title and the body holding the word itself (terms of `title_fold` and `body_fold`) and
// holding another form of it (its Spanish stem, terms of the stemmed `title` and `body`) adds
// kTieBreak, a constant far below any difference of the scores above. So of bodies that mention
// "informe", the one that says "informe" comes first, then the one that says "informes" (the same
// stem), then those that only say "información"; for "año" the body that says "año" comes before
// the many that say "another"; and a file named "Informes trimestrales" ranks with the title
// matches of "informe", above every body that says it. These clauses rank and admit nothing: which
// documents match is the clauses above alone.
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

#include "yelto-state/src/lib/text_rules.h"

namespace yelto::state {

// Hits one search answers at most; larger page sizes are cut to it before anything is sized.
inline constexpr std::size_t kMaxSearchPageSize = 200;
inline constexpr float kTitlePrefixBoost = 3.0f;
// The most kinds (extensions) one search restricts to: the first ones. The page's chips name about
// twenty; a longer list only comes from outside and must not size the query.
inline constexpr std::size_t kMaxQueryKinds = 64;
// Each of up to four constant clauses per word adds this: below the differences between title
// scores (BM25 scores of different title lengths or term counts differ by far more) and exactly
// representable, so that the scores the rest of the query gives alike stay alike, and only then is
// one ahead of the other.
inline constexpr float kTieBreak = 1.0f / 4096;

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

// A word of the text as the plan looks for it: the query word, and its Spanish stem (the term the
// stemmed `title` and `body` hold for it), which only ranks.
struct PlannedWord {
  QueryWord word;
  std::string stem;
  bool operator==(const PlannedWord&) const = default;
};

// One typed word: every piece, or the joined form alone.
struct WordClause {
  std::vector<PlannedWord> pieces;
  std::optional<PlannedWord> joined;
  bool title = false;  // as a title term, boosted
  bool body = false;   // as a body word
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
// The pattern of the terms a query word finds: the word alone when whole, else its beginnings.
std::string word_pattern(const QueryWord& word);

SearchPlan plan_search(const SearchRequest& request);

// The stored text a sort key is made of (sort_key, index_schema.h): its whole sort form orders the
// documents whose keys are equal (sorted_page.h).
enum class SortText { None, Title, From, To, Folder, Ext };

// The order of a page.
struct SortOrder {
  enum class Kind { Score, I64Field, U64Field };
  Kind kind = Kind::Score;
  std::string_view field;  // the fast field's name for I64Field and U64Field
  bool descending = true;
  SortText text = SortText::None;  // for the sort keys of texts
  bool operator==(const SortOrder&) const = default;
};

// "date" modified_ms, "size" size, "name" name_sort (title), "from" from_sort (from), "to"
// to_sort (to), "type" ext_sort (ext), "folder" and "mfolder" folder_sort (folder), in the
// direction ("asc" ascending, anything else descending); any other field: by score when the text
// is not blank, else newest first.
SortOrder choose_sort(std::string_view sort_field, std::string_view sort_dir, std::string_view text);

}  // namespace yelto::state
