#include "yelto-state/src/lib/search_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "yelto-state/tests/search_reference.h"

namespace yelto::state {
namespace {

// "w0 w1 ... w{n-1}" with the word at `mark` replaced by "informe"; separators vary so that the
// snippet's single spaces are seen to replace them.
std::vector<std::string> numbered_words(size_t n, std::optional<size_t> mark) {
  std::vector<std::string> words;
  for (size_t i = 0; i < n; ++i) words.push_back(mark && i == *mark ? "informe" : "w" + std::to_string(i));
  return words;
}

std::string body_of(const std::vector<std::string>& words) {
  static const char* kSeparators[] = {" ", ", ", ".\n", " - ", "\t"};
  std::string body;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) body += kSeparators[i % 5];
    body += words[i];
  }
  return body;
}

std::string window(const std::vector<std::string>& words, size_t begin, size_t end) {
  std::string out = begin > 0 ? "\xE2\x80\xA6 " : "";
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out += ' ';
    out += words[i] == "informe" ? "<mark>informe</mark>" : words[i];
  }
  if (end < words.size()) out += " \xE2\x80\xA6";
  return out;
}

TEST(Snippet, WindowStartsSixWordsBeforeTheFirstMatch) {
  struct Case {
    size_t words;
    std::optional<size_t> mark;
    size_t begin;
    size_t end;
  };
  const Case cases[] = {
      {100, 3, 0, 34},    // near the start: no leading ellipsis
      {100, 6, 0, 34},    // exactly six before
      {100, 7, 1, 35},
      {100, 10, 4, 38},   // middle: both ellipses
      {100, 90, 84, 100}, // near the end: only the leading one
      {100, 99, 93, 100},
      {20, std::nullopt, 0, 20},  // no match: from the start, nothing left out
      {40, std::nullopt, 0, 34},
      {0, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    const auto words = numbered_words(c.words, c.mark);
    WordMatcher matcher(match_words("inform"));
    EXPECT_EQ(snippet_html(body_of(words), matcher), window(words, c.begin, c.end))
        << c.words << " words, mark " << (c.mark ? std::to_string(*c.mark) : "none");
  }
}

TEST(Snippet, MarksEveryMatchingWordOfTheWindowAndFoldsLikeTheIndex) {
  WordMatcher matcher(match_words("inform sao"));
  EXPECT_EQ(snippet_html("Información: el informe de São Paulo, reinforms.", matcher),
            "<mark>Información</mark> el <mark>informe</mark> de <mark>São</mark> Paulo reinforms");
  WordMatcher none(match_words("zzz"));
  EXPECT_EQ(snippet_html("a <b> & c", none), "a b c");  // separators, markup included, are dropped
}

TEST(Snippet, LooksAtTheFirst16000BytesCutOnACharacterBoundary) {
  // 15,999 bytes of "a" words, then "é" (2 bytes) straddling byte 16,000, then a match.
  std::string body;
  while (body.size() < 15'996) body += "aaa ";
  body += "bb";  // 15,998 bytes
  body += "x\xC3\xA9";  // 'x' is byte 15,998, é spans bytes 15,999 and 16,000
  while (body.size() < 20'000) body += " informe";
  WordMatcher matcher(match_words("bbx"));
  const std::string html = snippet_html(body, matcher);
  EXPECT_TRUE(html.ends_with("<mark>bbx</mark>")) << html.substr(html.size() - 40);
  WordMatcher later(match_words("informe"));
  EXPECT_EQ(snippet_html(body, later).find("mark"), std::string::npos);  // past the cut
}

TEST(Snippet, BytesThatAreNotUtf8SeparateWords) {
  WordMatcher matcher(match_words("b"));
  EXPECT_EQ(snippet_html("a\xFF" "b\xC3", matcher), "a <mark>b</mark>");
}

// Bodies of every shape against the snippet as first written (snippet_reference.h): ASCII and
// accented words in every case, digits, markup, bytes that are not UTF-8, sequences cut short,
// and characters of two to four bytes placed across byte 16,000; matches early, late, past the
// cut or nowhere.
TEST(Snippet, EqualsTheFirstWrittenSnippetOnRandomBodies) {
  const std::vector<std::string> pieces = {
      "informe", "INFORME", "Información", "informal", "reinforms", "São", "SÃO", "école", "ÉCOLE", "Straße",
      "x9", "X9y", "2024", "½", "日本語", "ǅungla", "a", "Z", "-", " ", "  ", ",", ".\n", "\t", "<b>", "&amp;",
      "\xFF", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xF0\x9F\x98\x80", "\xC3\xA9", "\xE2\x80\xA6"};
  const std::vector<std::string> queries = {"inform", "informe", "sao", "ecole", "strasse", "x9", "2", "a", "z",
                                            "inform sao", "nothing", "ñ", "informe.", "x9-2", "a-z"};
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    std::mt19937_64 rng(seed);
    // Short bodies, bodies around the 16,000-byte cut, and long ones.
    const std::size_t target = seed % 3 == 0 ? 15'990 + rng() % 20 : seed % 3 == 1 ? rng() % 400 : 16'000 + rng() % 8'000;
    std::string body;
    while (body.size() < target) {
      // Mostly filler that matches nothing, so that matches fall anywhere.
      body += rng() % 8 == 0 ? pieces[rng() % pieces.size()] : "w" + std::to_string(rng() % 1000);
      body += pieces[18 + rng() % 8];  // a separator
    }
    for (const std::string& q : queries) {
      WordMatcher fast(match_words(q));
      WordMatcher model(match_words(q));
      ASSERT_EQ(snippet_html(body, fast), testing::reference_snippet_html(body, model))
          << "seed " << seed << ", query " << q;
    }
  }
}

TEST(Snippet, EveryAsciiByteSeparatesOrJoinsLikeTheTokenizer) {
  for (int c = 0; c < 0x80; ++c) {
    const std::string body = std::string("Xq") + static_cast<char>(c) + "qX";
    WordMatcher fast(match_words("xq"));
    WordMatcher model(match_words("xq"));
    EXPECT_EQ(snippet_html(body, fast), testing::reference_snippet_html(body, model)) << "byte " << c;
  }
}

TEST(Snippet, CharactersAcrossTheCutEndTheTextBeforeThem) {
  // A word of "a" up to byte 16,000 - k, then a k+1-byte character that would pass the cut.
  const std::vector<std::string> chars = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const std::string& c : chars) {
    for (std::size_t back = 0; back <= c.size(); ++back) {
      std::string body;
      while (body.size() < 15'900) body += "aaaa ";
      body += "informe ";
      body.resize(kSnippetBodyBytes - back, 'b');
      body += c;
      body += "b informe";
      WordMatcher fast(match_words("b"));
      WordMatcher model(match_words("b"));
      EXPECT_EQ(snippet_html(body, fast), testing::reference_snippet_html(body, model))
          << c.size() << "-byte character at " << kSnippetBodyBytes - back;
    }
  }
}

TEST(Preview, MarksAndCountsMatchingWordsAndKeepsSeparators) {
  WordMatcher matcher(match_words("inform"));
  const PreviewHtml p = preview_html("Información informe reinforms", matcher);
  EXPECT_EQ(p.html, "<mark>Información</mark> <mark>informe</mark> reinforms");
  EXPECT_EQ(p.match_count, 2u);

  WordMatcher quoted(match_words("x"));
  const PreviewHtml q = preview_html("a<b>&\"c\" 'x'\nx-y", quoted);
  EXPECT_EQ(q.html, "a&lt;b&gt;&amp;\"c\" '<mark>x</mark>'\n<mark>x</mark>-y");
  EXPECT_EQ(q.match_count, 2u);
}

TEST(Preview, WithoutQueryWordsTheBodyIsEscapedWhole) {
  for (std::string_view query : {"", "   ", "?!-"}) {
    WordMatcher matcher(match_words(query));
    const PreviewHtml p = preview_html("Información <&> \"x\"\n", matcher);
    EXPECT_EQ(p.html, "Información &lt;&amp;&gt; \"x\"\n") << query;
    EXPECT_EQ(p.match_count, 0u);
  }
}

TEST(Preview, RendersTheFirst60000Characters) {
  // Two-byte characters, so a byte count would cut elsewhere.
  auto body_of_chars = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "\xC3\xA9";  // é
    return s;
  };
  WordMatcher none(match_words(""));
  WordMatcher any(match_words("é"));
  // A body longer than the limit says where it was cut, with query words or without; one that
  // fits whole (to its last character) says nothing.
  struct Case {
    size_t chars;
    WordMatcher* matcher;
    uint32_t cut_at;
  };
  for (const Case& c : {Case{70'000, &none, 60'000}, Case{60'001, &any, 60'000}, Case{60'000, &none, 0},
                        Case{60'000, &any, 0}, Case{0, &none, 0}}) {
    const PreviewHtml p = preview_html(body_of_chars(c.chars), *c.matcher);
    EXPECT_EQ(p.cut_at, c.cut_at) << c.chars;
    if (c.matcher == &none) {
      EXPECT_EQ(p.html, body_of_chars(std::min<size_t>(c.chars, 60'000))) << c.chars;
    }
  }

  // A word cut by the limit is the word before the cut, and matches as such.
  std::string body(59'996, ' ');
  body += "informe";  // "info" is characters 59,997-60,000
  WordMatcher matcher(match_words("info"));
  const PreviewHtml p = preview_html(body, matcher);
  EXPECT_TRUE(p.html.ends_with("<mark>info</mark>"));
  EXPECT_EQ(p.match_count, 1u);
  WordMatcher longer(match_words("inform"));
  EXPECT_EQ(preview_html(body, longer).match_count, 0u);
}

TEST(Preview, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  WordMatcher matcher(match_words("b"));
  const PreviewHtml p = preview_html("a\xFF" "b\xE2\x80", matcher);
  EXPECT_EQ(p.html, "a\xEF\xBF\xBD<mark>b</mark>\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace yelto::state
