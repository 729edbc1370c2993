/*
 * Defines what the index holds: the schema, the analyzers its text fields name, and the derived
 * title-prefix and sort values. The fields refer to their analyzers by name only, so
 * register_analyzers has to run on the index's tokenizer manager before text is indexed or
 * searched through them. title_prefixes folds and cuts the words itself, and the "fold" analyzer
 * then only has to split its output at the spaces. sort_text_into is the one place that turns text
 * into sort bytes; sort_text and sort_key both use it, so a key always agrees with the beginning
 * of the full sort form.
 */
#include "yelto-state/src/lib/index_schema.h"

#include "yelto-state/src/lib/text_rules.h"

namespace yelto::state {

namespace schema = morvane::schema;
namespace tokenizer = morvane::tokenizer;

namespace {

// Indexed with the "es" analyzer, frequencies and positions; stored.
schema::TextOptions spanish_text() {
  schema::TextOptions o;
  o.set_indexing_options(schema::TextFieldIndexing{}
                             .set_tokenizer(kSpanishAnalyzer)
                             .set_record_option(schema::IndexRecordOption::WithFreqsAndPositions));
  o.stored = true;
  return o;
}

// Indexed with the "fold" analyzer, documents only; not stored.
schema::TextOptions fold_text() {
  schema::TextOptions o;
  o.set_indexing_options(schema::TextFieldIndexing{}.set_tokenizer(kFoldAnalyzer));
  return o;
}

// The whole value as one term ("raw"), documents only; stored.
schema::TextOptions raw_stored() { return schema::TextOptions::with_stored(schema::RAW_STRING_OPTIONS); }

// Numeric options by their five flags: indexed, fieldnorms, fast, stored, coerce.
constexpr schema::NumericOptions kIndexedStoredFast{true, true, true, true, false};
constexpr schema::NumericOptions kFastOnly{false, false, true, false, false};
constexpr schema::NumericOptions kIndexedFast{true, true, true, false, false};

}  // namespace

// Ids follow the order of the add calls, which must stay the order of SchemaFields. Moving, adding
// or removing a call changes the stored schema, so it needs a new kSchemaVersion.
std::pair<schema::Schema, SchemaFields> build_schema() {
  schema::SchemaBuilder b;
  SchemaFields f;
  auto text = [&](const char* name, schema::TextOptions o) {
    return b.add_field(schema::FieldEntry::new_text(name, std::move(o)));
  };
  f.id = text("id", raw_stored());
  f.source = text("source", schema::TextOptions::with_fast(raw_stored()));
  f.uri = text("uri", raw_stored());
  f.title = text("title", spanish_text());
  f.body = text("body", spanish_text());
  // The title is indexed three times: stemmed above, as whole folded words here and as prefixes
  // below. Only the stemmed field stores the text, since a hit needs just one copy.
  f.title_fold = text("title_fold", fold_text());
  f.title_prefix = text("title_prefix", fold_text());
  f.body_fold = text("body_fold", fold_text());
  f.ext = text("ext", schema::TextOptions::with_fast(raw_stored()));
  f.modified_ms = b.add_field(schema::FieldEntry::new_i64("modified_ms", kIndexedStoredFast));
  f.size = b.add_field(schema::FieldEntry::new_u64("size", kIndexedStoredFast));
  f.from = b.add_text_field("from", schema::STORED_FLAG);
  f.to = b.add_text_field("to", schema::STORED_FLAG);
  f.folder = b.add_text_field("folder", schema::STORED_FLAG);
  f.from_fold = text("from_fold", fold_text());
  f.to_fold = text("to_fold", fold_text());
  f.folder_fold = text("folder_fold", fold_text());
  // The sort columns are not indexed, so they can order a page but not be searched. choose_sort
  // names them by these same strings, and a rename has to be made in both places.
  f.name_sort = b.add_field(schema::FieldEntry::new_u64("name_sort", kFastOnly));
  f.from_sort = b.add_field(schema::FieldEntry::new_u64("from_sort", kFastOnly));
  f.to_sort = b.add_field(schema::FieldEntry::new_u64("to_sort", kFastOnly));
  f.folder_sort = b.add_field(schema::FieldEntry::new_u64("folder_sort", kFastOnly));
  f.ext_sort = b.add_field(schema::FieldEntry::new_u64("ext_sort", kFastOnly));
  f.has_att = b.add_field(schema::FieldEntry::new_u64("has_att", kIndexedFast));
  return {std::move(b).build(), f};
}

// The filters run in this order. Folding comes before stemming because plan_search stems words
// that are already folded; with the two swapped, its stems could differ from the indexed terms.
tokenizer::TextAnalyzer spanish_analyzer() {
  return tokenizer::TextAnalyzer::builder(tokenizer::SimpleTokenizer{})
      .filter(tokenizer::LowerCaser{})
      .filter(tokenizer::AsciiFoldingFilter{})
      .filter(tokenizer::StemmerFilter(kStemmerLanguage))
      .build();
}

tokenizer::TextAnalyzer fold_analyzer() {
  return tokenizer::TextAnalyzer::builder(tokenizer::SimpleTokenizer{})
      .filter(tokenizer::LowerCaser{})
      .filter(tokenizer::AsciiFoldingFilter{})
      .build();
}

void register_analyzers(tokenizer::TokenizerManager& manager) {
  manager.register_analyzer(kSpanishAnalyzer, spanish_analyzer());
  manager.register_analyzer(kFoldAnalyzer, fold_analyzer());
}

namespace {

// Bounds what one word adds: an ASCII word of 24 or more characters gives 300 bytes of prefixes
// and 24 spaces, 324 bytes in all.
constexpr std::size_t kMaxPrefixChars = 24;

// Appends the prefixes of 1 to 24 characters of one folded word, each followed by a space.
void append_prefixes(std::string& out, std::string_view folded) {
  std::size_t end = 0;
  // Counts characters while `end` counts bytes, so a prefix never ends inside a multi-byte
  // character. A shorter word stops at its own end.
  for (std::size_t n = 0; n < kMaxPrefixChars && end < folded.size(); ++n) {
    end += utf8_char_at(folded, end).len;
    out.append(folded.substr(0, end));
    out.push_back(' ');
  }
}

}  // namespace

std::string title_prefixes(std::string_view title) {
  std::string out;
  std::string folded;
  std::string scratch;
  for (std::string_view word : split_words(title)) {
    fold_word_into(word, folded, scratch);
    append_prefixes(out, folded);
  }
  return out;
}

namespace {

// Expects a character that is already lower-case: É (0xC9) passed directly would give 0x7F, while
// é (0xE9) gives 'e'. The gaps between the ranges, such as æ (0xE6) and ø (0xF8), also give 0x7F,
// which sorts after the ASCII letters and digits.
std::uint8_t sort_byte(char32_t c) {
  if (c < 0x80) return static_cast<std::uint8_t>(c);
  if (c >= 0xE0 && c <= 0xE5) return 'a';
  if (c == 0xE7) return 'c';
  if (c >= 0xE8 && c <= 0xEB) return 'e';
  if (c >= 0xEC && c <= 0xEF) return 'i';
  if (c == 0xF1) return 'n';
  if (c >= 0xF2 && c <= 0xF6) return 'o';
  if (c >= 0xF9 && c <= 0xFC) return 'u';
  return 0x7F;
}

}  // namespace

void sort_text_into(std::string_view text, std::size_t max_bytes, std::string& out) {
  out.clear();
  const std::string_view trimmed = trim_unicode_whitespace(text);
  std::string lowered;
  std::size_t pos = 0;
  // Stops once the output is full, so a long text costs no more than its beginning.
  while (pos < trimmed.size() && out.size() < max_bytes) {
    const Utf8Char d = utf8_char_at(trimmed, pos);
    const std::string_view one = trimmed.substr(pos, d.len);
    pos += d.len;
    if (!d.valid) {  // not UTF-8: one character beyond ASCII
      out.push_back(static_cast<char>(0x7F));
      continue;
    }
    tokenizer::to_lowercase_unicode(one, lowered);  // may give more than one character
    std::size_t lp = 0;
    // The limit is checked again here because one character can lower-case to several: İ becomes i
    // and a combining dot, giving 'i' and 0x7F, and only the 'i' is kept when one byte is left.
    while (lp < lowered.size() && out.size() < max_bytes) {
      const Utf8Char l = utf8_char_at(lowered, lp);
      lp += l.len;
      out.push_back(static_cast<char>(sort_byte(l.cp)));
    }
  }
}

std::string sort_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  sort_text_into(text, max_bytes, out);
  return out;
}

std::uint64_t sort_key(std::string_view text) {
  std::string bytes;
  sort_text_into(text, kSortKeyBytes, bytes);
  std::uint64_t key = 0;
  // Runs all eight rounds even for short text, so the first byte always lands in the highest
  // position. "Año" gives 0x616E6F0000000000. Stopping at the last byte would put "b" (0x62)
  // before "ab" (0x6162).
  for (std::size_t i = 0; i < kSortKeyBytes; ++i) {
    key = (key << 8) | (i < bytes.size() ? static_cast<std::uint8_t>(bytes[i]) : 0);
  }
  return key;
}

}  // namespace yelto::state
