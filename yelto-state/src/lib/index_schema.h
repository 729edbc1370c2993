// The shape of the program's full-text index: its 23 fields, the analyzers "es" and "fold" its
// text fields name, and the two values the document writer derives for every document (the
// title-prefix text and the 8-byte sort keys).
//
// The schema version: a folder whose ".schema_version" file does not hold kSchemaVersion was
// written under another shape and is rebuilt from nothing (index_folder.h). Change the version
// whenever the schema, an analyzer or a derived value changes what the index holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "morvane/morvane.h"

namespace yelto::state {

using Field = morvane::schema::Field;

inline constexpr char kSchemaVersion[] = "7";
inline constexpr char kSchemaVersionFile[] = ".schema_version";

// The analyzers' names in the index's tokenizer manager.
inline constexpr char kSpanishAnalyzer[] = "es";
inline constexpr char kFoldAnalyzer[] = "fold";
// The stemmer of "es", which a search also applies to its words to find their other forms.
inline constexpr morvane::tokenizer::StemmerLanguage kStemmerLanguage = morvane::tokenizer::StemmerLanguage::Spanish;

// The values of the `source` field.
inline constexpr char kSourceFile[] = "file";
inline constexpr char kSourceMail[] = "mail";
inline constexpr char kSourceAttachment[] = "attachment";

// The field ids of the schema, in schema order (a field's id is its position, 0 to 22).
struct SchemaFields {
  Field id;            // text "raw", stored: the document key
  Field source;        // text "raw", stored, fast: "file", "mail" or "attachment"
  Field uri;           // text "raw", stored
  Field title;         // text "es" with positions, stored
  Field body;          // text "es" with positions, stored
  Field title_fold;    // text "fold"
  Field title_prefix;  // text "fold": title_prefixes(title)
  Field body_fold;     // text "fold"
  Field ext;           // text "raw", stored, fast
  Field modified_ms;   // i64 indexed, stored, fast
  Field size;          // u64 indexed, stored, fast
  Field from;          // text, stored only
  Field to;            // text, stored only
  Field folder;        // text, stored only
  Field from_fold;     // text "fold"
  Field to_fold;       // text "fold"
  Field folder_fold;   // text "fold"
  Field name_sort;     // u64 fast only: sort_key(title)
  Field from_sort;     // u64 fast only
  Field to_sort;       // u64 fast only
  Field folder_sort;   // u64 fast only
  Field ext_sort;      // u64 fast only
  Field has_att;       // u64 indexed, fast: 1 or 0
  bool operator==(const SchemaFields&) const = default;
};

inline constexpr std::size_t kSchemaFieldCount = 23;

// The schema, its fields added in id order, with their ids.
std::pair<morvane::schema::Schema, SchemaFields> build_schema();

// "es": simple tokenizer, lower-caser, ASCII folder, Spanish stemmer.
morvane::tokenizer::TextAnalyzer spanish_analyzer();
// "fold": simple tokenizer, lower-caser, ASCII folder. Neither analyzer drops long tokens.
morvane::tokenizer::TextAnalyzer fold_analyzer();
// Registers both under their names (replacing analyzers registered before under them).
void register_analyzers(morvane::tokenizer::TokenizerManager& manager);

// The text indexed in `title_prefix`: for every word of the title (a maximal run of word
// characters, text_rules.h), its folded form (fold_word) cut to 24 characters, then each of its
// prefixes of 1 to that many characters followed by one space. Empty for a title without words.
// Über-Plan 2024 gives "u ub ube uber p pl pla plan 2 20 202 2024 ".
//
// The prefixes are taken of the folded word, so every prefix of the term the "fold" analyzer
// writes for a title word is itself a term of `title_prefix` (Straße gives stras as well as
// strass), and a query word folded the same way finds its title by any beginning.
std::string title_prefixes(std::string_view title);

// The order of a text in the sorts by name, sender, recipients, folder and extension: white space
// trimmed, then per character its full lower-case form, each resulting character giving one byte
// (à-å a, ç c, è-ë e, ì-ï i, ñ n, ò-õ/ö o, ù-ü u; other characters below 128 themselves; every
// other character 0x7F). The first `max_bytes` of those bytes.
std::string sort_text(std::string_view text, std::size_t max_bytes);
// The same into `out` (cleared first).
void sort_text_into(std::string_view text, std::size_t max_bytes, std::string& out);

// The bytes of a text the index keeps as its sort key.
inline constexpr std::size_t kSortKeyBytes = 8;

// The 8-byte sort key of a text, stored in the five sort fields: its first eight sort_text bytes,
// read big-endian with unfilled bytes 0. Blank text gives 0. Texts whose sort keys differ order as
// their keys do; texts with the same key, whose first eight bytes are alike, are ordered by their
// whole sort_text when a search sorts by them (sorted_page.h): the key orders them only so far.
std::uint64_t sort_key(std::string_view text);

}  // namespace yelto::state
