/*
 * Pins down what the index stores and what queries rely on: the field list with its options, the
 * serialized schema, the text analyzers, and the folded forms used for prefixes and sorting. Fixed
 * tables are compared with what build_schema, the analyzers and the text functions return. Some
 * tests instead run two paths over the same text and require equal results, such as query words
 * against analyzer terms or sort keys against sort texts. No test depends on another; each builds
 * the schema or analyzer it needs. The last test reads a system word list and skips itself where
 * the list cannot be opened.
 */
#include "yelto-state/src/lib/index_schema.h"

#include <gtest/gtest.h>

#include <fstream>

#include "morvane-common/json.h"
#include "yelto-state/src/lib/text_rules.h"

namespace yelto::state {
namespace {

namespace schema = morvane::schema;
using schema::FieldKind;
using schema::IndexRecordOption;

// Takes the analyzer by value, so a caller can pass a const one and reuse it for many texts; the
// stream is drawn from this call's own copy.
std::vector<std::string> analyze(morvane::tokenizer::TextAnalyzer analyzer, std::string_view text) {
  std::vector<std::string> tokens;
  // The loop advances before it reads a token, so a text without tokens gives an empty vector.
  auto stream = analyzer.box_token_stream(text);
  while (stream->advance()) tokens.push_back(stream->token().text);
  return tokens;
}

// Writes the key's eight bytes as hex pairs, most significant first, which is the order in which
// integer comparison weighs them. Zero bytes are written too: a key holding only "a" reads 61
// followed by seven 00.
std::string bytes_of(std::uint64_t key) {
  std::string out;
  // The index must be signed: the loop ends when it drops to -1, which an unsigned one would never
  // reach.
  for (int i = 7; i >= 0; --i) {
    static const char hex[] = "0123456789ABCDEF";
    const unsigned b = (key >> (8 * i)) & 0xFF;
    // The space goes before each pair except the first, so the result has no trailing space and
    // can equal the table strings.
    if (!out.empty()) out.push_back(' ');
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// Checks each field both by id and by name, since stored documents and queries address fields by
// id and a reordering would shift every later one.
TEST(IndexSchema, TwentyThreeFieldsInIdOrderWithTheirOptions) {
  struct Expected {
    const char* name;
    FieldKind kind;
    const char* tokenizer;  // nullptr: not indexed as text
    // Compared only in rows with a tokenizer; in the other rows the value is a filler.
    IndexRecordOption record;
    bool indexed, stored, fast;
  };
  constexpr auto B = IndexRecordOption::Basic;
  constexpr auto P = IndexRecordOption::WithFreqsAndPositions;
  // A row's position is its field id: title_prefix is the seventh row and so Field 6. The loop
  // runs to kSchemaFieldCount, not to the table's length, so each field of the schema needs its
  // row here.
  const Expected expected[] = {
      {"id", FieldKind::Str, "raw", B, true, true, false},
      {"source", FieldKind::Str, "raw", B, true, true, true},
      {"uri", FieldKind::Str, "raw", B, true, true, false},
      {"title", FieldKind::Str, "es", P, true, true, false},
      {"body", FieldKind::Str, "es", P, true, true, false},
      {"title_fold", FieldKind::Str, "fold", B, true, false, false},
      {"title_prefix", FieldKind::Str, "fold", B, true, false, false},
      {"body_fold", FieldKind::Str, "fold", B, true, false, false},
      {"ext", FieldKind::Str, "raw", B, true, true, true},
      {"modified_ms", FieldKind::I64, nullptr, B, true, true, true},
      {"size", FieldKind::U64, nullptr, B, true, true, true},
      {"from", FieldKind::Str, nullptr, B, false, true, false},
      {"to", FieldKind::Str, nullptr, B, false, true, false},
      {"folder", FieldKind::Str, nullptr, B, false, true, false},
      {"from_fold", FieldKind::Str, "fold", B, true, false, false},
      {"to_fold", FieldKind::Str, "fold", B, true, false, false},
      {"folder_fold", FieldKind::Str, "fold", B, true, false, false},
      {"name_sort", FieldKind::U64, nullptr, B, false, false, true},
      {"from_sort", FieldKind::U64, nullptr, B, false, false, true},
      {"to_sort", FieldKind::U64, nullptr, B, false, false, true},
      {"folder_sort", FieldKind::U64, nullptr, B, false, false, true},
      {"ext_sort", FieldKind::U64, nullptr, B, false, false, true},
      {"has_att", FieldKind::U64, nullptr, B, true, false, true},
  };
  const auto [s, f] = build_schema();
  // Stops the test on a mismatch, because the loop looks up every id below this count.
  ASSERT_EQ(s.num_fields(), kSchemaFieldCount);
  for (std::uint32_t i = 0; i < kSchemaFieldCount; ++i) {
    const Expected& e = expected[i];
    // Adds the field's name to each failure message, which would otherwise show just the differing
    // values.
    SCOPED_TRACE(e.name);
    const schema::FieldEntry& entry = s.get_field_entry(Field{i});
    EXPECT_EQ(entry.name(), e.name);
    EXPECT_EQ(s.get_field(e.name).value(), Field{i});
    EXPECT_EQ(entry.field_type().kind(), e.kind);
    EXPECT_EQ(entry.is_indexed(), e.indexed);
    EXPECT_EQ(entry.is_stored(), e.stored);
    EXPECT_EQ(entry.is_fast(), e.fast);
    EXPECT_EQ(entry.has_fieldnorms(), e.indexed);  // every indexed field keeps norms
    const schema::TextFieldIndexing* indexing = entry.field_type().text_indexing();
    // A null tokenizer means no text indexing at all. That covers the numeric fields and also the
    // texts that are only stored, such as from, whose searchable form is from_fold.
    if (e.tokenizer == nullptr) {
      EXPECT_EQ(indexing, nullptr);
    } else {
      // Must stop the test here, as the next two checks dereference the pointer.
      ASSERT_NE(indexing, nullptr);
      EXPECT_EQ(indexing->tokenizer, e.tokenizer);
      EXPECT_EQ(indexing->record, e.record);
    }
    // Branches on the kind, not on the tokenizer: from has no tokenizer but still carries text
    // options.
    if (e.kind == FieldKind::Str) {
      // Fast text columns are plain flags, with no fast-field analyzer.
      EXPECT_EQ(entry.field_type().text_options().fast.tokenizer(), nullptr);
      EXPECT_FALSE(entry.field_type().text_options().coerce);
    } else {
      EXPECT_FALSE(entry.field_type().numeric_options().coerce);
    }
  }
  // Spot checks that the named handles returned beside the schema carry the same ids as the table:
  // the first field, the last and three between them.
  EXPECT_EQ(f.id, Field{0});
  EXPECT_EQ(f.title_prefix, Field{6});
  EXPECT_EQ(f.modified_ms, Field{9});
  EXPECT_EQ(f.folder_fold, Field{16});
  EXPECT_EQ(f.has_att, Field{22});
}

// The schema is stored in every index's meta.json and compared at open: a change here without a new
// schema version makes existing indexes fail to open instead of being rebuilt.
TEST(IndexSchema, StoredFormIsUnchanged) {
  // The adjacent literals join into one string without whitespace or line breaks, so key order and
  // spacing count in the comparison. A text that is not indexed has no "indexing" object at all,
  // while a numeric field always writes an "indexed" flag.
  const std::string golden =
      "["
      R"({"name":"id","type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"raw"},"stored":true,"fast":false}},)"
      R"({"name":"source","type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"raw"},"stored":true,"fast":true}},)"
      R"({"name":"uri","type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"raw"},"stored":true,"fast":false}},)"
      R"({"name":"title","type":"text","options":{"indexing":{"record":"position","fieldnorms":true,"tokenizer":"es"},"stored":true,"fast":false}},)"
      R"({"name":"body","type":"text","options":{"indexing":{"record":"position","fieldnorms":true,"tokenizer":"es"},"stored":true,"fast":false}},)"
      R"({"name":"title_fold","type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"fold"},"stored":false,"fast":false}},)"
      R"({"name":"title_prefix","type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"fold"},"stored":false,"fast":false}},)"
      R"({"name":"body_fold","type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"fold"},"stored":false,"fast":false}},)"
      R"({"name":"ext","type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"raw"},"stored":true,"fast":true}},)"
      R"({"name":"modified_ms","type":"i64","options":{"indexed":true,"fieldnorms":true,"fast":true,"stored":true}},)"
      R"({"name":"size","type":"u64","options":{"indexed":true,"fieldnorms":true,"fast":true,"stored":true}},)"
      R"({"name":"from","type":"text","options":{"stored":true,"fast":false}},)"
      R"({"name":"to","type":"text","options":{"stored":true,"fast":false}},)"
      R"({"name":"folder","type":"text","options":{"stored":true,"fast":false}},)"
      R"({"name":"from_fold","type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"fold"},"stored":false,"fast":false}},)"
      R"({"name":"to_fold","type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"fold"},"stored":false,"fast":false}},)"
      R"({"name":"folder_fold","type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"fold"},"stored":false,"fast":false}},)"
      R"({"name":"name_sort","type":"u64","options":{"indexed":false,"fieldnorms":false,"fast":true,"stored":false}},)"
      R"({"name":"from_sort","type":"u64","options":{"indexed":false,"fieldnorms":false,"fast":true,"stored":false}},)"
      R"({"name":"to_sort","type":"u64","options":{"indexed":false,"fieldnorms":false,"fast":true,"stored":false}},)"
      R"({"name":"folder_sort","type":"u64","options":{"indexed":false,"fieldnorms":false,"fast":true,"stored":false}},)"
      R"({"name":"ext_sort","type":"u64","options":{"indexed":false,"fieldnorms":false,"fast":true,"stored":false}},)"
      R"({"name":"has_att","type":"u64","options":{"indexed":true,"fieldnorms":true,"fast":true,"stored":false}})"
      "]";
  std::string text;
  morvane::common::json::Writer w(text);
  build_schema().first.write(w);
  // Asserted before the comparison, so a failed write is not mistaken for a changed schema.
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(text, golden);
  // A deliberate schema change has to edit the golden text and this version together.
  EXPECT_STREQ(kSchemaVersion, "7");
}

// Folding lower-cases, drops accents and may lengthen a word, as in STRAßE to strasse; the
// apostrophe splits l'été into l and ete. The Spanish analyzer folds as well but leaves stems, so
// Canciones gives cancion.
TEST(IndexSchema, AnalyzersFoldAndTheSpanishOneStems) {
  EXPECT_EQ(analyze(fold_analyzer(), "São Paulo, STRAßE l'été"),
            (std::vector<std::string>{"sao", "paulo", "strasse", "l", "ete"}));
  EXPECT_EQ(analyze(spanish_analyzer(), "Canciones ÁRBOLES"), (std::vector<std::string>{"cancion", "arbol"}));
  const std::string long_word(60, 'x');  // neither analyzer drops long tokens
  EXPECT_EQ(analyze(fold_analyzer(), long_word), std::vector<std::string>{long_word});
  // Only the number of tokens is checked, so this holds whatever the stemmer makes of the text.
  EXPECT_EQ(analyze(spanish_analyzer(), long_word).size(), 1u);

  morvane::tokenizer::TokenizerManager manager;
  // After registration the analyzers are reached by name, and the one found under kFoldAnalyzer
  // has to fold as fold_analyzer does.
  register_analyzers(manager);
  ASSERT_TRUE(manager.get(kSpanishAnalyzer).has_value());
  EXPECT_EQ(analyze(*manager.get(kFoldAnalyzer), "Ñandú"), std::vector<std::string>{"nandu"});
}

// A name or a phrase typed as it stands in a file asks for exactly the words the index holds for
// it: its query words are the "fold" analyzer's terms of the same text.
TEST(IndexSchema, QueryWordsAreTheIndexedWordsOfTheSameText) {
  // The texts mix hyphens, dots, underscores, slashes, digits beside letters, a long dash and the
  // byte FF, which never occurs in valid UTF-8. These are places where two ways of splitting words
  // could part.
  const std::string_view texts[] = {
      "acpi-info",
      "acpi-info.docx",
      "memory-barriers",
      "00049-TreeRCU-gp.svg",
      "Documentation/RCU/Design/Memory-Ordering/TreeRCU-gp.svg",
      "memory_barriers.txt",
      "__init__.py",
      "v2.6.32-rc1",
      "linux-6.1.0_amd64.deb",
      "1.000,50€",
      "Über-Plan_2024 (final).PDF",
      "l'été—año",
      "e-mail:ana@example.com",
      "x\xFFy",
  };
  const auto fold = fold_analyzer();
  // Whole vectors are compared, so the order and number of words must agree, not just the set.
  for (std::string_view text : texts) EXPECT_EQ(query_words(text), analyze(fold, text)) << text;
}

// Each word gives its prefixes from shortest to longest, each followed by a space, so a result is
// either empty or ends in a space. Folding comes before cutting: Ærø becomes aero and gives a, ae,
// aer and aero.
TEST(IndexSchema, TitlePrefixes) {
  struct Case {
    std::string_view title;
    std::string_view prefixes;
  };
  const Case cases[] = {
      {"Über-Plan 2024", "u ub ube uber p pl pla plan 2 20 202 2024 "},
      {"Año Nuevo", "a an ano n nu nue nuev nuevo "},
      {"São Paulo", "s sa sao p pa pau paul paulo "},
      {"Straße", "s st str stra stras strass strasse "},  // every prefix of the indexed "strasse"
      {"  a.b ", "a b "},
      {"Ærø", "a ae aer aero "},
      {"", ""},
      {" -- !! ", ""},
      {"x\xFFy", "x y "},
  };
  for (const Case& c : cases) EXPECT_EQ(title_prefixes(c.title), c.prefixes) << c.title;

  // Thirty letters against a limit of 24: the longest prefix expected ends in x, and the whole
  // word is not among the prefixes.
  const std::string thirty = "abcdefghijklmnopqrstuvwxyzabcd";
  std::string expected;
  for (std::size_t n = 1; n <= 24; ++n) expected += thirty.substr(0, n) + " ";
  EXPECT_EQ(title_prefixes(thirty), expected);
  // É takes two bytes but folds to the single letter e, so the first prefixes are e, ea and eab;
  // the six bytes compared end inside the third.
  EXPECT_EQ(title_prefixes("É" + thirty).substr(0, 6), "e ea e");  // 24 characters of the folded word
}

// A key packs the first eight bytes of the folded text, first byte highest, after leading blanks
// are dropped. Comparing keys as integers therefore compares the texts byte by byte. A character
// the sort table does not fold to ASCII becomes a single 7F, which sorts after all letters and
// digits; æ is one of them, though the fold analyzer spells it ae.
TEST(IndexSchema, SortKeys) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
  };
  // The two characters of 日本 take three bytes each in UTF-8 yet give one 7F each, and an invalid
  // byte also counts as one character. An inner space is kept, so "Informe anual 2024" fills its
  // key with "informe" and 20.
  const Case cases[] = {
      {"  Zeta", "7A 65 74 61 00 00 00 00"},
      {"Ábaco", "61 62 61 63 6F 00 00 00"},
      {"æble", "7F 62 6C 65 00 00 00 00"},
      {"日本", "7F 7F 00 00 00 00 00 00"},
      {"Informe anual 2024", "69 6E 66 6F 72 6D 65 20"},
      {"a", "61 00 00 00 00 00 00 00"},
      {"", "00 00 00 00 00 00 00 00"},
      {" \t\n\xE3\x80\x80 ", "00 00 00 00 00 00 00 00"},
      {"ÃÅÕÇÑÜ", "61 61 6F 63 6E 75 00 00"},  // the sort table folds ã å õ as well
      {"ðø÷ÿß", "7F 7F 7F 7F 7F 00 00 00"},
      {"İz", "69 7F 7A 00 00 00 00 00"},  // İ lower-cases to two characters
      {"\xFFz", "7F 7A 00 00 00 00 00 00"},
      {"ABCDEFGHIJ", "61 62 63 64 65 66 67 68"},
  };
  for (const Case& c : cases) EXPECT_EQ(bytes_of(sort_key(c.text)), c.bytes) << c.text;
  // As raw UTF-8 the order would be reversed, since á starts with C3 and Z is 5A. The folded keys
  // compare 61 with 7A.
  EXPECT_LT(sort_key("ábaco"), sort_key("Zeta"));
  // The zero fill decides here: the second bytes are 00 and 62.
  EXPECT_LT(sort_key("a"), sort_key("ab"));
}

// The whole sort form continues the key: its first eight bytes are the key's, and the bytes after
// them order the texts the key leaves equal.
TEST(IndexSchema, SortTextsAreTheWholeFormOfTheKey) {
  struct Case {
    std::string_view text;
    std::string_view sorted;
  };
  // The literal is split after \x7F because b is a hex digit and would be read as part of the
  // escape; the s of "stanbul" is not one.
  const Case cases[] = {
      {"  Informe trimestral 2020 Enero ", "informe trimestral 2020 enero"},
      {"factura-0037.txt", "factura-0037.txt"},
      {"Ñandú ÁRBOL æble", "nandu arbol \x7F" "ble"},
      {"İstanbul", "i\x7Fstanbul"},  // İ lower-cases to two characters
      {"\xFFz", "\x7Fz"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sort_text(c.text, 1000), c.sorted) << c.text;
    // The limit counts bytes of the result, not of the input: the two leading spaces of the first
    // case use up none of the five, which leaves "infor".
    EXPECT_EQ(sort_text(c.text, 5), c.sorted.substr(0, 5)) << c.text;
    std::string key = sort_text(c.text, kSortKeyBytes);
    // Short forms need the same zero fill as the key; the limit above means that nothing is cut
    // here.
    key.resize(kSortKeyBytes, '\0');
    std::uint64_t read = 0;
    // Each round moves the earlier bytes up by eight bits, so the first ends highest, as in
    // sort_key. The cast keeps a byte above 7F from spreading its sign bits where char is signed.
    for (char b : key) read = (read << 8) | static_cast<std::uint8_t>(b);
    EXPECT_EQ(read, sort_key(c.text)) << c.text;
  }
  // Both texts begin with "informe " and its space, eight bytes that fill the key, so the keys
  // tie. Only the longer sort text reaches enero and octubre.
  EXPECT_EQ(sort_key("informe trimestral 2020 enero"), sort_key("informe trimestral 2020 octubre"));
  EXPECT_LT(sort_text("informe trimestral 2020 enero", 1000), sort_text("Informe trimestral 2020 octubre", 1000));
}

// Every word of a Spanish word list, indexed into a "fold" field and into `title_prefix`, is found
// by its own query word: the query word equals the analyzer's term, and it is a `title_prefix`
// term when it has at most 24 characters. Each title prefix analyzes to exactly itself.
TEST(IndexSchema, EveryWordOfTheWordListIsFoundByItsQueryWord) {
  std::ifstream list("/usr/share/dict/spanish");
  if (!list) GTEST_SKIP() << "no /usr/share/dict/spanish (package wspanish)";
  auto fold = fold_analyzer();
  std::size_t checked = 0;
  std::string word;
  while (std::getline(list, word)) {
    // Keeps only words that keep_alphanumerics leaves unchanged, because the checks below treat a
    // word as a single term and look at terms[0] alone.
    if (word.empty() || keep_alphanumerics(word) != word) continue;
    const std::vector<std::string> terms = analyze(fold, word);
    // ASSERT ends the test at the first bad word instead of reporting thousands of failures.
    ASSERT_EQ(query_words(word), terms) << word;
    const std::string prefixes = title_prefixes(word);
    const std::vector<std::string> prefix_terms = analyze(fold, prefixes);
    std::vector<std::string> pieces;
    // Every prefix ends in a space, so nothing is left over when find fails: "a an ano " gives a,
    // an and ano.
    for (std::size_t start = 0, end; (end = prefixes.find(' ', start)) != std::string::npos; start = end + 1)
      pieces.push_back(prefixes.substr(start, end - start));
    // title_prefix is itself indexed with the "fold" analyzer, so a prefix that it changed or
    // split would be stored under another term than the one searched.
    ASSERT_EQ(prefix_terms, pieces) << word;
    // The longest prefix comes last, so it must be the whole term or, for a longer one, its first
    // 24 characters.
    ASSERT_EQ(std::string(first_chars(terms[0], 24)), pieces.back()) << word;
    ++checked;
  }
  // Without this, a nearly empty list or a filter that skips almost everything would let the test
  // pass unnoticed.
  EXPECT_GT(checked, 80000u);
}

}  // namespace
}  // namespace yelto::state
