/*
 * Tests the filters one at a time and in short chains behind a tokenizer, comparing the token
 * texts that come out. The lower-casing and folding functions are also called directly, so that
 * they can be swept over the whole code point range: lower-casing is compared with ICU's full
 * mapping, and the folding table with fixed totals.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "morvane/src/tokenizer/ascii_folding_filter.h"
#include "morvane/src/tokenizer/lower_caser.h"
#include "morvane/src/tokenizer/remove_long_filter.h"
#include "morvane/src/tokenizer/simple_tokenizer.h"
#include "morvane/src/tokenizer/stemmer_filter.h"
#include "morvane/src/tokenizer/tests/token_helpers.h"
#include "morvane-common/utf8.h"
#include "morvane/src/tokenizer/whitespace_tokenizer.h"

namespace morvane::tokenizer {

namespace utf8 = common::utf8;
namespace {

using testing::collect;
using testing::texts;

std::string utf8_of(char32_t c) {
  std::string s;
  utf8::append(s, c);
  return s;
}

// By position the words are a (0), 40 bytes (1), 39 bytes (2), 40 bytes of Greek (3) and b (4).
// Numbers 1 and 3 are dropped.
TEST(RemoveLongFilter, LimitIsExclusiveAndCountsBytes) {
  TextAnalyzer a = TextAnalyzer::builder(WhitespaceTokenizer{}).filter(RemoveLongFilter(40)).build();
  std::string w39(39, 'x'), w40(40, 'y');
  // Only 20 characters, but 40 bytes, so it would pass if the limit counted characters.
  std::string greek20;  // 20 two-byte letters = 40 bytes
  for (int i = 0; i < 20; ++i) greek20 += "α";
  const auto toks = collect(a, "a " + w40 + " " + w39 + " " + greek20 + " b");
  ASSERT_EQ(toks.size(), 3u);
  EXPECT_EQ(toks[0].text, "a");
  EXPECT_EQ(toks[1].text, w39);
  EXPECT_EQ(toks[1].position, 2u);  // the dropped token leaves a gap
  EXPECT_EQ(toks[2].text, "b");
  EXPECT_EQ(toks[2].position, 4u);
}

TEST(LowerCaser, Table) {
  struct Case {
    std::string in, want;
  };
  // '@' and '[' stand right beside A-Z, and '`' and '{' right beside a-z, so a range check that is
  // off by one shows up. Some malformed literals are cut in two because a hex escape takes in any
  // hex digit that follows, such as the C after \x98.
  const std::vector<Case> cases = {
      {"HeLLo", "hello"},
      {"ÉCOLE", "école"},
      {"\u0130", "i\u0307"},            // one character becomes two
      {"ΣΟΦΟΣ", "σοφοσ"},               // no final sigma: always U+03C3
      {"STRASSE\u1E9E", "strasse\u00df"},  // capital sharp s
      {"МОСКВА", "москва"},
      {"ǅ", "ǆ"},
      {"123-_", "123-_"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{", "abcdefghijklmnopqrstuvwxyz@[`{"},  // only A-Z move
      // Malformed sequences pass through byte for byte, also when one spans several bytes, and
      // the ASCII around them is still lowered.
      {std::string("AB\xE2\x82Z\xF0\x9F\x98" "C\xC0\xAF" "D"),
       std::string("ab\xE2\x82z\xF0\x9F\x98" "c\xC0\xAF" "d")},
      {std::string("\xED\xA0\x80X"), std::string("\xED\xA0\x80x")},  // a surrogate's bytes
  };
  TextAnalyzer a = TextAnalyzer::builder(WhitespaceTokenizer{}).filter(LowerCaser{}).build();
  // No input holds ASCII whitespace, so each one reaches the filter as a single token.
  for (const Case& c : cases) EXPECT_EQ(texts(a, c.in), std::vector<std::string>{c.want}) << c.in;
}

// The per-character mapping equals ICU's full lower-case mapping of that character alone, for
// every code point.
TEST(LowerCaser, MatchesFullMappingForEveryCodePoint) {
  std::string got;
  // Starts above ASCII, whose letters the table test covers.
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    // Surrogates are not characters on their own and have no valid UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Code points above U+FFFF take two UTF-16 units.
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, c);
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::string want;
    // The result may hold several characters, so it is converted one code point at a time: U+0130
    // gives U+0069 and then U+0307.
    for (int32_t i = 0; i < n;) {
      UChar32 d;
      U16_NEXT(dst, i, n, d);
      utf8::append(want, static_cast<char32_t>(d));
    }
    // `got` is reused from round to round, which works because the function clears it first.
    to_lowercase_unicode(utf8_of(static_cast<char32_t>(c)), got);
    ASSERT_EQ(got, want) << "U+" << std::hex << c;
  }
}

// Pins the table by its totals, so a lost, added or resized row is noticed even if no test names
// it.
TEST(AsciiFolding, TableCounts) {
  std::size_t total = 0;
  std::map<std::size_t, std::size_t> by_length;
  std::set<std::string_view> distinct;
  // Start at the opposite ends so that the first folded character replaces both.
  char32_t lowest = 0x10FFFF, highest = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const std::string_view r = fold_char_to_ascii(c);
    // An empty result means that the character has no folding.
    if (r.empty()) continue;
    ++total;
    ++by_length[r.size()];
    distinct.insert(r);
    lowest = std::min(lowest, c);
    highest = std::max(highest, c);
    for (char ch : r) ASSERT_LT(static_cast<unsigned char>(ch), 0x80);
  }
  EXPECT_EQ(total, 1242u);
  // The four length counts add up to the total, 1072 + 111 + 48 + 11 = 1242, so no replacement is
  // longer than four bytes.
  EXPECT_EQ(by_length[1], 1072u);
  EXPECT_EQ(by_length[2], 111u);
  EXPECT_EQ(by_length[3], 48u);
  EXPECT_EQ(by_length[4], 11u);
  EXPECT_EQ(distinct.size(), 229u);
  EXPECT_EQ(lowest, 0xABu);
  EXPECT_EQ(highest, 0xFF5Eu);
}

TEST(AsciiFolding, TellingRows) {
  // Includes rows that are easy to "correct" by mistake: the small letters U+01E5 and U+01E7 fold
  // to a capital G.
  const std::vector<std::pair<char32_t, std::string_view>> rows = {
      {0xC6, "AE"},   {0xDF, "ss"},  {0xDE, "TH"},   {0xFE, "th"},   {0xF0, "d"},     {0x132, "IJ"},  {0x138, "q"},
      {0x149, "n"},   {0x152, "OE"}, {0x17F, "s"},   {0x1C4, "DZ"},  {0x1C5, "Dz"},   {0x238, "db"},  {0x239, "qp"},
      {0x1E9E, "SS"}, {0x2018, "'"}, {0x201C, "\""}, {0x2014, "-"},  {0x203C, "!!"},  {0x2047, "??"}, {0x2460, "1"},
      {0x2473, "20"}, {0x2474, "(1)"}, {0x2488, "1."}, {0x249C, "(a)"}, {0x24B6, "A"}, {0x24D0, "a"}, {0x24EA, "0"},
      {0xFB03, "ffi"}, {0xFB06, "st"}, {0xFF21, "A"}, {0x1D00, "A"},   {0x280, "R"},    {0x1E5, "G"},   {0x1E7, "G"},
      {0x2C6F, "a"},  {0xA73E, "c"}, {0xA784, "s"},  {0xA785, "S"},  {0x2184, "c"},   {0x2E28, "(("}, {0x2E29, "))"},
      {0xAB, "\""},   {0xB2, "2"},   {0xFF3C, "\\"},
  };
  for (const auto& [c, want] : rows) EXPECT_EQ(fold_char_to_ascii(c), want) << std::hex << "U+" << unsigned(c);
  // Characters without a folding, among them plain 'A' (U+0041) and U+FB05, although its neighbour
  // U+FB06 folds to "st".
  for (char32_t c : {0xA1, 0xBF, 0xAA, 0xBA, 0xD7, 0xF7, 0x2026, 0x20AC, 0x301, 0x3B1, 0x430, 0x41, 0xFB05, 0xFF40,
                     0xFF5C, 0x1E9F, 0x1EFD}) {
    EXPECT_EQ(fold_char_to_ascii(c), "") << std::hex << "U+" << unsigned(c);
  }
}

TEST(AsciiFolding, AfterLowerCaser) {
  struct Case {
    std::string in, want;
  };
  // Folding runs last, so its capitals stay: U+01E7 is already lower case, folds to G, and "agGe"
  // comes out. Full-width letters are lowered first and then folded to ASCII. Letters without a
  // folding, such as Cyrillic, are kept.
  const std::vector<Case> cases = {
      {"ñandú", "nandu"},     {"straße", "strasse"},      {"æon", "aeon"},  {"ag\u01e7e", "agGe"},
      {"москва", "москва"},   {"ΣΟΦΟΣ", "σοφοσ"},         {"plain", "plain"}, {"Ｆｕｌｌ", "full"},
      {"ﬃx", "ffix"},
  };
  TextAnalyzer a =
      TextAnalyzer::builder(WhitespaceTokenizer{}).filter(LowerCaser{}).filter(AsciiFoldingFilter{}).build();
  for (const Case& c : cases) EXPECT_EQ(texts(a, c.in), std::vector<std::string>{c.want}) << c.in;
}

TEST(AsciiFolding, MalformedBytesPassThrough) {
  std::string out;
  // A complete é followed by a lone lead byte: the first folds to "e", the second is copied as it
  // is.
  fold_to_ascii(std::string("\xC3\xA9\xC3"), out);
  EXPECT_EQ(out, std::string("e\xC3"));
}

TEST(StemmerFilter, SpanishAndEnglish) {
  struct Case {
    StemmerLanguage lang;
    std::string in;
    std::vector<std::string> want;
  };
  // The empty text yields no token, so the stemmer is not called for it.
  const std::vector<Case> cases = {
      {StemmerLanguage::Spanish, "canciones", {"cancion"}},
      {StemmerLanguage::English, "running", {"run"}},
      {StemmerLanguage::English, "running dogs", {"run", "dog"}},
      {StemmerLanguage::Spanish, "", {}},
  };
  for (const Case& c : cases) {
    TextAnalyzer a =
        TextAnalyzer::builder(SimpleTokenizer{}).filter(LowerCaser{}).filter(StemmerFilter(c.lang)).build();
    EXPECT_EQ(texts(a, c.in), c.want) << c.in;
  }
}

TEST(StemmerFilter, EveryLanguageHasAnAlgorithm) {
  // Relies on Turkish being the last enumerator and on the values running from 0 without gaps. A
  // language added after it needs this bound moved.
  for (int i = 0; i <= static_cast<int>(StemmerLanguage::Turkish); ++i) {
    // The constructor ends in a fatal error if libstemmer does not know the name, so building the
    // stemmer is already part of the check.
    Stemmer s(static_cast<StemmerLanguage>(i));
    EXPECT_FALSE(s.stem("abc").empty()) << stemmer_algorithm_name(static_cast<StemmerLanguage>(i));
  }
}

}  // namespace
}  // namespace morvane::tokenizer
