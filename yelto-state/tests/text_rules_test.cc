#include "yelto-state/src/lib/text_rules.h"

#include <gtest/gtest.h>

namespace yelto::state {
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

TEST(TextRules, KeepAlphanumericsKeepsWordCharactersOnly) {
  EXPECT_EQ(keep_alphanumerics("p.d-f"), "pdf");
  EXPECT_EQ(keep_alphanumerics(" Ñu_2½ "), "Ñu2½");  // ½ is a number (No); the underscore is not a word character
  EXPECT_EQ(keep_alphanumerics("\xFF\xFE"), "");
}

TEST(TextRules, WordMatcherTestsTheFoldedWordAgainstEveryQueryWord) {
  WordMatcher m(query_words("inform são"));
  EXPECT_TRUE(m.matches("Información"));
  EXPECT_TRUE(m.matches("informe"));
  EXPECT_FALSE(m.matches("reinforms"));
  EXPECT_TRUE(m.matches("São"));
  EXPECT_TRUE(m.matches("SAOS"));
  EXPECT_FALSE(m.matches("sa"));
  WordMatcher none(query_words(" ... "));
  EXPECT_FALSE(none.matches("anything"));
}

TEST(TextRules, FirstCharsCutsOnCharacterBoundaries) {
  EXPECT_EQ(first_chars("Año nuevo", 2), "A\xC3\xB1");
  EXPECT_EQ(first_chars("abc", 10), "abc");
  EXPECT_EQ(first_chars("abc", 0), "");
  EXPECT_EQ(first_chars("\xFF\xFF" "a", 2), "\xFF\xFF");
}

}  // namespace
}  // namespace yelto::state
