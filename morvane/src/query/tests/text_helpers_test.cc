/*
 * Pins the text helpers, filter builders and hit-list helpers through small fixed inputs and exact
 * expected values. Most cases sit on the borders between character classes, or between bytes and
 * characters. The filter tests share one function that checks every clause and hands back its term
 * text, so the assertions compare plain string lists.
 */
#include "morvane/src/query/text_helpers.h"

#include <gtest/gtest.h>

#include "morvane/src/query/term_query.h"

namespace morvane::query {
namespace {

using Words = std::vector<std::string>;

TEST(SplitWords, Table) {
  const std::pair<std::string, Words> cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"-- !! ...", {}},
      {"hola mundo", {"hola", "mundo"}},
      {"  self-made  man ", {"selfmade", "man"}},
      {"año\u00A02024", {"año", "2024"}},             // no-break space separates
      {"a\u3000b\u2028c\u0085d", {"a", "b", "c", "d"}},
      {"a\x1c" "b\x1f" "c", {"abc"}},                   // U+001C..U+001F are dropped, not separators
      {"Ωμέγα ١٢٣ 漢字", {"Ωμέγα", "١٢٣", "漢字"}},
      {"½ ²", {"½", "²"}},                             // category No
      {"e-mail, (x)", {"email", "x"}},
      {"a\xff" "b c", {"ab", "c"}},                   // a malformed byte is neither
  };
  // Streaming the input text names the failing row, since every row runs through this one line.
  for (const auto& [text, words] : cases) EXPECT_EQ(split_words(text), words) << text;
}

TEST(FoldAccents, LowerCaseLatinOnly) {
  EXPECT_EQ(fold_accents("àáâä ç èéêë ìíîï ñ òóôö ùúûü"), "aaaa c eeee iiii n oooo uuuu");
  // These characters have no entry in the folding switch, and neither do capitals, so the text
  // must come back byte for byte.
  EXPECT_EQ(fold_accents("ã õ å æ ð ÷ ø ÁÉÑ"), "ã õ å æ ð ÷ ø ÁÉÑ");
  EXPECT_EQ(fold_accents("canción"), "cancion");
}

TEST(KeepAlphanumerics, DropsTheRest) {
  EXPECT_EQ(keep_alphanumerics("¡Hola, señor-X 42!"), "HolaseñorX42");
  EXPECT_EQ(keep_alphanumerics(" \t"), "");
}

TEST(FirstChars, CountCharactersNotBytes) {
  // The three characters kept take 1, 2 and 3 bytes, so a cut counted in bytes would stop inside
  // the euro sign.
  EXPECT_EQ(first_chars("añ€b", 3), "añ€");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  EXPECT_EQ(first_chars("abc", 0), "");
  EXPECT_EQ(first_code_points("a€𝄞z", 3), (std::vector<uint32_t>{0x61, 0x20AC, 0x1D11E}));
  // A limit beyond the end returns what there is, without padding.
  EXPECT_EQ(first_code_points("ab", 24), (std::vector<uint32_t>{0x61, 0x62}));
}

// Checks the kind, record option and field of each clause on the way, and returns the term values
// in clause order.
std::vector<std::string> term_texts(const std::vector<BooleanQuery::Clause>& clauses, schema::Field field) {
  std::vector<std::string> out;
  for (const auto& [kind, q] : clauses) {
    EXPECT_EQ(kind, ClauseKind::Should);
    const TermQuery* t = q->downcast<TermQuery>();
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(t->record_option(), schema::IndexRecordOption::Basic);
    EXPECT_EQ(t->term().field(), field);
    out.emplace_back(t->term().value_bytes().begin(), t->term().value_bytes().end());
  }
  return out;
}

TEST(FilterQueries, ScopeKeepsTextsTypesAreLowerCased) {
  const schema::Field source{5}, ext{6};
  const std::vector<std::string> kinds = {"Files", "mail"};
  EXPECT_EQ(term_texts(scope_filter_query(kinds, source), source), kinds);
  const std::vector<std::string> types = {"PDF", "Docx", "ΣΟΦΟΣ", "İ"};
  EXPECT_EQ(term_texts(type_filter_query(types, ext), ext),
            (std::vector<std::string>{"pdf", "docx", "σοφος", "i\u0307"}));
  EXPECT_TRUE(scope_filter_query({}, source).empty());
  EXPECT_TRUE(type_filter_query({}, ext).empty());
}

TEST(HitAddresses, KeepOrderDropValues) {
  const std::vector<std::pair<float, core::DocAddress>> hits = {{2.0f, {1, 5}}, {1.0f, {0, 9}}};
  EXPECT_EQ(hit_addresses(hits), (std::vector<core::DocAddress>{{1, 5}, {0, 9}}));
  // The addresses are out of order on purpose, so a helper that sorted them would fail.
  const std::vector<std::pair<int64_t, core::DocAddress>> keyed = {{-4, {0, 1}}, {7, {0, 0}}};
  // The value type is spelled out because it cannot be deduced through the conversion from vector
  // to span.
  EXPECT_EQ(keyed_hit_addresses<int64_t>(keyed), (std::vector<core::DocAddress>{{0, 1}, {0, 0}}));
}

}  // namespace
}  // namespace morvane::query
