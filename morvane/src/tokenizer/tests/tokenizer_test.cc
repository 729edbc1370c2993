/*
 * Tests each tokenizer without filters, so that offsets, positions and texts are seen as the
 * tokenizer made them. Most cases run a small analyzer through collect or texts and compare the
 * result with hand-written tokens; one compares random input with a simple model instead. The last
 * tests cover the stream interface: its ways of visiting tokens and the fresh start of a second
 * stream.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "morvane/src/tokenizer/facet_tokenizer.h"
#include "morvane/src/tokenizer/raw_tokenizer.h"
#include "morvane/src/tokenizer/simple_tokenizer.h"
#include "morvane/src/tokenizer/tests/token_helpers.h"
#include "morvane/src/tokenizer/whitespace_tokenizer.h"

namespace morvane::tokenizer {
namespace {

using testing::collect;
using testing::texts;
using testing::tok;

// "été" takes five bytes, two for each é, so it runs from 2 to 7. The end offset is exclusive.
TEST(SimpleTokenizer, OffsetsAreBytesAndPositionsCount) {
  TextAnalyzer a = TextAnalyzer::builder(SimpleTokenizer{}).build();
  EXPECT_EQ(collect(a, "l'été 2024, año"),
            (std::vector<Token>{tok(0, 1, 0, "l"), tok(2, 7, 1, "été"), tok(8, 12, 2, "2024"), tok(14, 18, 3, "año")}));
}

TEST(SimpleTokenizer, WordCharacterTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  // U+0301 is a combining mark that is neither alphabetic nor a number, so a decomposed é breaks
  // the word after its "e". U+00AA is the first character past ASCII that can be part of a word.
  const std::vector<Case> cases = {
      {"decomposed accent splits", "e\u0301t", {"e", "t"}},
      {"feminine ordinal and superscript two stay", "1\u00aa x\u00b2y", {"1\u00aa", "x\u00b2y"}},
      {"greek word", "λόγος και", {"λόγος", "και"}},
      {"cjk run is one word", "東京都", {"東京都"}},
      {"no-break space separates", "a\u00a0b", {"a", "b"}},
      {"underscore apostrophe hyphen separate", "a_b'c-d", {"a", "b", "c", "d"}},
      {"roman numeral Nl and vulgar fraction No", "\u2163x \u00bd", {"\u2163x", "\u00bd"}},
      {"arabic-indic digits", "\u0661\u0662", {"\u0661\u0662"}},
      {"symbols below U+00AA separate", "a\u00a9b", {"a", "b"}},
      {"empty", "", {}},
      {"only separators", " ,.;-- ", {}},
      // Malformed UTF-8 never reads out of bounds; the bad bytes separate words.
      {"truncated sequence at end", std::string("ab\xC3"), {"ab"}},
      {"stray continuation byte", std::string("ab\x80"
                                              "cd"),
       {"ab", "cd"}},
  };
  // One analyzer serves all the cases, so state left over from an earlier text would show up too.
  TextAnalyzer a = TextAnalyzer::builder(SimpleTokenizer{}).build();
  for (const Case& c : cases) EXPECT_EQ(texts(a, c.text), c.want) << c.name;
}

// Malformed sequences of several bytes (a truncated three- or four-byte character, an overlong
// form, a surrogate) separate words like any other separator: offsets and positions of the words
// around them are those of the bytes.
TEST(SimpleTokenizer, MalformedSequencesSeparateWithExactOffsets) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Token> want;
  };
  // A malformed sequence moves the offsets by its byte length but uses no position: in the first
  // case two bad bytes put "cd" at offset 4 with position 1. Literals are split where the next
  // letter would otherwise be read as part of the hex escape, as in \x82 followed by "cd".
  const std::vector<Case> cases = {
      {"truncated three-byte", std::string("ab\xE2\x82" "cd"), {tok(0, 2, 0, "ab"), tok(4, 6, 1, "cd")}},
      {"truncated four-byte then word", std::string("\xF0\x9F\x98x"), {tok(3, 4, 0, "x")}},
      {"overlong slash", std::string("a\xC0\xAF" "b"), {tok(0, 1, 0, "a"), tok(3, 4, 1, "b")}},
      {"surrogate", std::string("a\xED\xA0\x80" "b"), {tok(0, 1, 0, "a"), tok(4, 5, 1, "b")}},
      {"malformed inside a non-ASCII word", std::string("\xC3\xA9\xE2\x82\xC3\xA9"),
       {tok(0, 2, 0, "\xC3\xA9"), tok(4, 6, 1, "\xC3\xA9")}},
      {"truncated at the end", std::string("ab\xF0\x9F"), {tok(0, 2, 0, "ab")}},
  };
  TextAnalyzer a = TextAnalyzer::builder(SimpleTokenizer{}).build();
  for (const Case& c : cases) EXPECT_EQ(collect(a, c.text), c.want) << c.name;
}

// ASCII text is scanned eight bytes at a time: random texts over the letters, digits and the
// characters right beside their ranges ('/', ':', '@', '[', '`', '{'), with a non-ASCII letter
// now and then, split exactly as a byte-by-byte reading of the word-character rule does.
TEST(SimpleTokenizer, AsciiWordsAgreeWithAByteByByteModel) {
  // The seed is fixed and the output of mt19937 is set by the standard, so a failing text comes
  // back on the next run.
  const unsigned seed = 1214;
  std::mt19937 rng(seed);
  const std::string alphabet = "aAzZ09/:@[`{ _~\x7F\x01";
  TextAnalyzer a = TextAnalyzer::builder(SimpleTokenizer{}).build();
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Up to 39 bytes, or 40 when é lands at the end, gives words that cross several eight-byte
    // steps as well as tails shorter than eight.
    const size_t len = rng() % 40;
    while (text.size() < len) {
      if (rng() % 50 == 0) text += "\xC3\xA9";  // é, a word character
      else text += alphabet[rng() % alphabet.size()];
    }
    std::vector<Token> want;
    // Counting any byte from 0x80 on as part of a word is right only because é is the only
    // non-ASCII character generated. Adding a non-ASCII separator to the texts would break this
    // model.
    auto is_word = [&](size_t i) {
      const auto b = static_cast<unsigned char>(text[i]);
      return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    };
    for (size_t i = 0; i < text.size();) {
      if (!is_word(i)) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < text.size() && is_word(j)) ++j;
      // No token is dropped here, so the position equals the number of tokens found so far.
      want.push_back(tok(i, j, want.size(), text.substr(i, j - i)));
      i = j;
    }
    ASSERT_EQ(collect(a, text), want) << "seed " << seed << " text \"" << text << "\"";
  }
}

// U+00A9 and U+00AA are the two sides of the lower bound. U+0301 and U+3000 lie above it and are
// still refused, so the Unicode properties decide there.
TEST(SimpleTokenizer, IsWordCharBoundaries) {
  EXPECT_FALSE(is_word_char(0xA9));
  EXPECT_TRUE(is_word_char(0xAA));
  EXPECT_FALSE(is_word_char(0x301));
  EXPECT_FALSE(is_word_char('_'));
  EXPECT_TRUE(is_word_char(0x4E00));
  EXPECT_FALSE(is_word_char(0x3000));
}

TEST(WhitespaceTokenizer, SplitsOnlyOnAsciiWhitespace) {
  TextAnalyzer a = TextAnalyzer::builder(WhitespaceTokenizer{}).build();
  EXPECT_EQ(collect(a, "  foo   bar  "), (std::vector<Token>{tok(2, 5, 0, "foo"), tok(8, 11, 1, "bar")}));
  // The vertical tab does not count as whitespace here.
  EXPECT_EQ(texts(a, "a\vb c"), (std::vector<std::string>{"a\vb", "c"}));
  // Four separators in a row produce no empty tokens, and the no-break and ideographic spaces stay
  // inside the word.
  EXPECT_EQ(texts(a, "x\t\n\f\ry\u00a0z\u3000w"), (std::vector<std::string>{"x", "y\u00a0z\u3000w"}));
  EXPECT_TRUE(collect(a, "").empty());
  EXPECT_TRUE(collect(a, " \t ").empty());
}

TEST(RawTokenizer, OneTokenOfTheWholeText) {
  TextAnalyzer a = TextAnalyzer::builder(RawTokenizer{}).build();
  // 15 bytes with the outer and the double spaces, none of them trimmed.
  EXPECT_EQ(collect(a, " Hello,  World "), (std::vector<Token>{tok(0, 15, 0, " Hello,  World ")}));
  EXPECT_EQ(collect(a, ""), (std::vector<Token>{tok(0, 0, 0, "")}));
  auto stream = a.box_token_stream("x");
  ASSERT_NE(stream->next(), nullptr);
  // Once the single token has been handed out the stream stays at its end, whether asked through
  // next() or advance().
  EXPECT_EQ(stream->next(), nullptr);
  EXPECT_FALSE(stream->advance());
}

TEST(FacetTokenizer, OneTokenPerAncestor) {
  TextAnalyzer a = TextAnalyzer::builder(FacetTokenizer{}).build();
  using namespace std::string_literals;
  // Facet levels are separated by NUL bytes, so the s suffix is needed: a plain literal would end
  // at the first one. Three levels give four tokens, the first being the empty root, and all have
  // offsets and position 0.
  EXPECT_EQ(collect(a, "top\0a\0b"s), (std::vector<Token>{tok(0, 0, 0, ""), tok(0, 0, 0, "top"),
                                                           tok(0, 0, 0, "top\0a"s), tok(0, 0, 0, "top\0a\0b"s)}));
  EXPECT_EQ(collect(a, ""), (std::vector<Token>{tok(0, 0, 0, "")}));
  EXPECT_EQ(texts(a, "solo"), (std::vector<std::string>{"", "solo"}));
}

TEST(TokenStream, ProcessAndNextVisitTheSameTokens) {
  TextAnalyzer a = TextAnalyzer::builder(SimpleTokenizer{}).build();
  std::vector<std::string> by_process;
  // The temporary stream lives until the end of the full expression, long enough for process() to
  // visit all tokens.
  a.box_token_stream("uno dos tres")->process([&](const Token& t) { by_process.push_back(t.text); });
  std::vector<std::string> by_next;
  auto s = a.box_token_stream("uno dos tres");
  while (const Token* t = s->next()) by_next.push_back(t->text);
  EXPECT_EQ(by_process, (std::vector<std::string>{"uno", "dos", "tres"}));
  EXPECT_EQ(by_next, by_process);
}

TEST(TokenStream, NewStreamResetsThePosition) {
  TextAnalyzer a = TextAnalyzer::builder(SimpleTokenizer{}).build();
  // advance() adds one to the position kept in the tokenizer's own token, so start() has to reset
  // it. Otherwise "c" would carry on counting after "a b".
  EXPECT_EQ(collect(a, "a b").back().position, 1u);
  EXPECT_EQ(collect(a, "c").front(), tok(0, 1, 0, "c"));
}

}  // namespace
}  // namespace morvane::tokenizer
