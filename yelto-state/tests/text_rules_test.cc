#include "yelto-state/src/lib/text_rules.h"

#include <gtest/gtest.h>

namespace yelto::state {

// Failures show the words, not their bytes.
void PrintTo(const QueryWord& w, std::ostream* os) { *os << (w.whole ? "whole(" : "prefix(") << w.text << ")"; }
void PrintTo(const TypedWord& t, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(t.pieces);
  if (t.joined) *os << " joined " << ::testing::PrintToString(*t.joined);
  *os << "}";
}

namespace {

TEST(TextRules, TrimTakesUnicodeWhiteSpaceOffBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"7", "7"},
      {" 7 ", "7"},
      {"7\n", "7"},
      {"\t\r\n\v\f7\r\n", "7"},
      {"\xC2\xA0" "7" "\xE3\x80\x80", "7"},                       // U+00A0, U+3000
      {"\xE2\x80\x80" "a b" "\xE2\x80\x8A\xE2\x80\xAF", "a b"},  // U+2000, U+200A, U+202F
      {"\xC2\x85" "x" "\xE2\x80\xA8\xE2\x80\xA9\xE2\x81\x9F\xE1\x9A\x80", "x"},
      {"\xE2\x80\x8B" "7", "\xE2\x80\x8B" "7"},  // U+200B is not white space
      {"", ""},
      {" \n\t ", ""},
      {"\xFF 7 ", "\xFF 7"},  // a byte that is no UTF-8 is kept
      {" 7 \xE2\x80", "7 \xE2\x80"},  // a cut sequence at the end too
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed) << testing::PrintToString(c.text);
}

TEST(TextRules, QueryWordsAreTheFoldedWordsOfTheText) {
  struct Case {
    std::string_view text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"São Paulo", {"sao", "paulo"}},
      {"STRAßE", {"strasse"}},
      {"Über-Plan  2024", {"uber", "plan", "2024"}},  // a hyphen separates, as in the index
      {"foo-bar", {"foo", "bar"}},
      {"¿Qué? ¡Sí!", {"que", "si"}},
      {"Año año AÑO", {"ano", "ano", "ano"}},  // duplicates kept
      {"Ærø œuvre", {"aero", "oeuvre"}},
      {"l'été\u00A02024", {"l", "ete", "2024"}},  // an apostrophe separates; so does a no-break space
      {"ab\xFF" "cd", {"ab", "cd"}},             // not UTF-8: a separator, as the tokenizer takes it
      {"ΣΟΦΟΣ", {"σοφοσ"}},                      // no folding entry: lower case only
      {"  ...  !! - ", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(query_words(c.text), c.words) << c.text;
}

// A piece with marks and another piece after it inside a typed word was typed whole; the last piece
// may begin a longer word whatever marks end it, a star or a question mark asks for more wherever it
// stands, and the pieces written together are the other way to find the typed word.
TEST(TextRules, TypedWordsCutAtSeparatorsKeepTheLastPieceAPrefix) {
  const auto prefix = [](std::string t) { return QueryWord{std::move(t), false}; };
  const auto whole = [](std::string t) { return QueryWord{std::move(t), true}; };
  struct Case {
    std::string_view text;
    std::vector<TypedWord> words;
  };
  const Case cases[] = {
      {"informe anual", {{{prefix("informe")}, {}}, {{prefix("anual")}, {}}}},  // no separator: as before
      {"  Año AÑO ", {{{prefix("ano")}, {}}, {{prefix("ano")}, {}}}},       // no-break space ends a word
      {"l'été", {{{whole("l"), prefix("ete")}, prefix("lete")}}},
      {"e-mail", {{{whole("e"), prefix("mail")}, prefix("email")}}},
      {"ISO-8859-1", {{{whole("iso"), whole("8859"), prefix("1")}, prefix("iso88591")}}},
      {"acpi-info.docx x", {{{whole("acpi"), whole("info"), prefix("docx")}, prefix("acpiinfodocx")}, {{prefix("x")}, {}}}},
      // Marks at the end of a word never ask for less than the word.
      {"factur*", {{{prefix("factur")}, {}}}},
      {"propuesta1*", {{{prefix("propuesta1")}, {}}}},
      {"informe.", {{{prefix("informe")}, {}}}},
      {"informe?", {{{prefix("informe")}, {}}}},
      {"informe,", {{{prefix("informe")}, {}}}},
      {"informe!...", {{{prefix("informe")}, {}}}},
      {"(informe)", {{{prefix("informe")}, {}}}},
      {"informe. nota,", {{{prefix("informe")}, {}}, {{prefix("nota")}, {}}}},
      {"e-mail-", {{{whole("e"), prefix("mail")}, prefix("email")}}},
      {"ISO-8859-*", {{{whole("iso"), prefix("8859")}, prefix("iso8859")}}},
      {"informe.pdf", {{{whole("informe"), prefix("pdf")}, prefix("informepdf")}}},
      // A star or a question mark between pieces asks for more of the piece before it.
      {"fact*ra", {{{prefix("fact"), prefix("ra")}, prefix("factra")}}},
      {"qu?", {{{prefix("qu")}, {}}}},
      {"iso-*8859", {{{prefix("iso"), prefix("8859")}, prefix("iso8859")}}},
      // An apostrophe, typed or typographic, is a mark like the others: before another piece the
      // piece is whole, at the end (a closing quote, an elision typed so far) it asks for no less.
      {"l'", {{{prefix("l")}, {}}}},
      {"d\u2019", {{{prefix("d")}, {}}}},
      {"l'.", {{{prefix("l")}, {}}}},
      {"l'*", {{{prefix("l")}, {}}}},
      {"'factura'", {{{prefix("factura")}, {}}}},
      {"\u2018factura\u2019 clientes'", {{{prefix("factura")}, {}}, {{prefix("clientes")}, {}}}},
      {"l'été l'", {{{whole("l"), prefix("ete")}, prefix("lete")}, {{prefix("l")}, {}}}},
      {"d\u2019Artagnan", {{{whole("d"), prefix("artagnan")}, prefix("dartagnan")}}},
      {"-hola", {{{prefix("hola")}, {}}}},       // nothing before the word: one piece
      {"ab\xFF" "cd", {{{whole("ab"), prefix("cd")}, prefix("abcd")}}},  // a byte that is no UTF-8 separates
      {"São-Paulo", {{{whole("sao"), prefix("paulo")}, prefix("saopaulo")}}},
      {" ?¿ -- ", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(typed_words(c.text), c.words) << c.text;
  EXPECT_EQ(match_words("e-mail año"),
            (std::vector<QueryWord>{whole("e"), prefix("mail"), prefix("email"), prefix("ano")}));
}

// A search looks for its first kMaxQueryWords words, counted in pieces, however long its text: the
// words past them make no clause and are not even read.
TEST(TextRules, SearchWordsStopAtTheirBound) {
  const auto prefix = [](std::string t) { return QueryWord{std::move(t), false}; };
  const auto whole = [](std::string t) { return QueryWord{std::move(t), true}; };
  std::string first;  // kMaxQueryWords - 1 words "w0 w1 …"
  std::vector<TypedWord> first_typed;
  for (std::size_t i = 0; i + 1 < kMaxQueryWords; ++i) {
    first += "w" + std::to_string(i) + " ";
    first_typed.push_back({{prefix("w" + std::to_string(i))}, {}});
  }
  struct Case {
    std::string text;
    std::vector<TypedWord> last;  // the typed words after `first`
  };
  const Case cases[] = {
      {first + "fin", {{{prefix("fin")}, {}}}},                    // exactly the bound
      {first + "fin otra y otra", {{{prefix("fin")}, {}}}},        // words past it dropped
      {first + "iso-8859-1 x", {{{whole("iso")}, {}}}},            // cut inside a typed word: the piece
                                                                   // keeps the separator after it
      {first + "fin" + std::string(1 << 20, '-') + "zz", {{{whole("fin")}, {}}}},
      {first + "fin" + std::string(1 << 20, '?') + " zz", {{{prefix("fin")}, {}}}},
  };
  for (const Case& c : cases) {
    std::vector<TypedWord> expected = first_typed;
    expected.insert(expected.end(), c.last.begin(), c.last.end());
    EXPECT_EQ(typed_words(c.text), expected) << c.text.substr(0, 300);
    EXPECT_EQ(match_words(c.text).size(), kMaxQueryWords);
  }
  // One typed word of many pieces, and a text of a hundred thousand words.
  std::string pieces;
  for (int i = 0; i < 100; ++i) pieces += "p-";
  const std::vector<TypedWord> one = typed_words(pieces);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].pieces, std::vector<QueryWord>(kMaxQueryWords, whole("p")));
  std::string many;
  for (int i = 0; i < 100'000; ++i) many += "ab ";
  EXPECT_EQ(typed_words(many).size(), kMaxQueryWords);
  EXPECT_EQ(query_words(many), std::vector<std::string>(kMaxQueryWords, "ab"));
  EXPECT_EQ(query_words(pieces).size(), kMaxQueryWords);
}

TEST(TextRules, KeepAlphanumericsKeepsWordCharactersOnly) {
  EXPECT_EQ(keep_alphanumerics("p.d-f"), "pdf");
  EXPECT_EQ(keep_alphanumerics(" Ñu_2½ "), "Ñu2½");  // ½ is a number (No); the underscore is not a word character
  EXPECT_EQ(keep_alphanumerics("\xFF\xFE"), "");
}

// A word matches when its folded form begins with a query word; a piece typed whole matches only
// itself, while the last piece and the joined form begin words.
TEST(TextRules, WordMatcherTestsTheFoldedWordAgainstEveryQueryWord) {
  struct Case {
    std::string_view query;
    std::vector<std::string_view> match;
    std::vector<std::string_view> miss;
  };
  const Case cases[] = {
      {"inform são", {"Información", "informe", "São", "SAOS"}, {"reinforms", "sa"}},
      {" ... ", {}, {"anything"}},
      {"L'Été", {"l", "L", "étés", "LETEO"}, {"la", "le"}},
      {"factur* informe.", {"Factura", "facturación", "informes"}, {"fact", "inform"}},
  };
  for (const Case& c : cases) {
    WordMatcher m(match_words(c.query));
    for (std::string_view w : c.match) EXPECT_TRUE(m.matches(w)) << c.query << " / " << w;
    for (std::string_view w : c.miss) EXPECT_FALSE(m.matches(w)) << c.query << " / " << w;
  }
}

TEST(TextRules, FirstCharsCutsOnCharacterBoundaries) {
  EXPECT_EQ(first_chars("Año nuevo", 2), "A\xC3\xB1");
  EXPECT_EQ(first_chars("abc", 10), "abc");
  EXPECT_EQ(first_chars("abc", 0), "");
  EXPECT_EQ(first_chars("\xFF\xFF" "a", 2), "\xFF\xFF");
}

}  // namespace
}  // namespace yelto::state
