/*
 * Checks how plan_search turns a request into a SearchPlan, a plain value that can be compared
 * without running a search. The text, scope, types and filters of a request each fill their own
 * part of the plan, and a part with nothing usable in it adds no restriction. The functions that
 * write patterns from folded words and the one that chooses the sort order are also tested
 * directly.
 */
#include "yelto-state/src/lib/search_plan.h"

#include <gtest/gtest.h>

#include <limits>

namespace yelto::state {
namespace {

// Upper end of a size range that has no maximum.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The same text is planned under each search_in value, and only the title and body flags may
// change. Any value in the table other than "name" and "content" searches both, a wrongly cased
// one included.
TEST(SearchPlan, WordsSearchTitlePrefixesAndBodiesAsSearchInAllows) {
  struct Case {
    std::string_view search_in;
    bool title;
    bool body;
  };
  const Case cases[] = {
      {"", true, true},       {"both", true, true},  {"name", true, false},
      {"content", false, true}, {"Name", true, true},  // compared exactly
  };
  // Each word with its Spanish stem, the form the stemmed fields hold: "informes" and "informe"
  // stand for the same word there.
  const auto word = [](std::string text, bool whole, std::string stem) {
    return PlannedWord{QueryWord{std::move(text), whole}, std::move(stem)};
  };
  for (const Case& c : cases) {
    SearchRequest r;
    r.text = "São-Paulo  informes ";
    r.search_in = c.search_in;
    const SearchPlan plan = plan_search(r);
    // The hyphen keeps sao and paulo as two pieces of one clause, with the joined saopaulo beside
    // them; the spaces start a new clause. Only sao is marked whole, since another piece follows
    // it, while the last piece may still be the beginning of a longer word. A clause of one piece
    // has no joined form.
    const std::vector<WordClause> expected = {
        {{word("sao", true, "sao"), word("paulo", false, "paul")}, word("saopaulo", false, "saopaul"), c.title, c.body},
        {{word("informes", false, "inform")}, std::nullopt, c.title, c.body}};
    EXPECT_EQ(plan.words, expected) << c.search_in;
  }
}

// Text and filters of any length make at most kMaxQueryWords clauses each.
TEST(SearchPlan, LongTextsMakeABoundedQuery) {
  std::string words;
  // All 50,000 words are the same, so the counts below also show that repeats are not merged into
  // one clause.
  for (int i = 0; i < 50'000; ++i) words += "ab ";
  SearchRequest r;
  r.text = words;
  r.filters.name = words;
  r.filters.from = words;
  r.filters.to = words;
  r.filters.folder = words;
  const SearchPlan plan = plan_search(r);
  EXPECT_EQ(plan.words.size(), kMaxQueryWords);
  EXPECT_EQ(plan.name_words.size(), kMaxQueryWords);
  // The three filters share one list but are capped separately.
  EXPECT_EQ(plan.prefixes.size(), 3 * kMaxQueryWords);
  r.types.assign(100'000, "pdf");
  EXPECT_EQ(plan_search(r).types.size(), kMaxQueryKinds);
}

// Blank text and text of punctuation alone are treated alike: the plan matches everything, not
// nothing.
TEST(SearchPlan, TextWithoutWordsAddsNoClause) {
  for (std::string_view text : {"", "   \t", "?¿ -- !!"}) {
    SearchRequest r;
    r.text = text;
    EXPECT_TRUE(plan_search(r).matches_everything()) << text;
  }
}

// "mail" takes in attachments too, while "mailonly" and "attachments" narrow to one source. An
// unknown scope leaves the list empty, which restricts nothing.
TEST(SearchPlan, ScopesAndKinds) {
  struct Case {
    std::string_view scope;
    std::vector<std::string_view> sources;
  };
  const Case cases[] = {
      {"files", {"file"}},
      {"mail", {"mail", "attachment"}},
      {"mailonly", {"mail"}},
      {"attachments", {"attachment"}},
      {"Mail", {}},  // compared exactly
      {"", {}},
      {"all", {}},
  };
  for (const Case& c : cases) {
    SearchRequest r;
    r.scope = c.scope;
    EXPECT_EQ(plan_search(r).sources, c.sources) << c.scope;
  }
  SearchRequest r;
  r.types = {"PDF", "Docx", "ÉXT", "tar.gz"};
  // Types are lower-cased beyond ASCII but not folded, so ÉXT keeps its accent; the ext field is
  // indexed raw, without folding.
  EXPECT_EQ(plan_search(r).types, (std::vector<std::string>{"pdf", "docx", "éxt", "tar.gz"}));
}

TEST(SearchPlan, Filters) {
  struct Case {
    std::string_view what;
    SearchFilters filters;
    SearchPlan expected;
  };
  // Starts from a default plan and edits only the members a case is about, so the comparison also
  // proves that the filter left the others alone.
  auto plan = [](auto&& edit) {
    SearchPlan p;
    edit(p);
    return p;
  };
  // A date of zero or below sets no filter. For sizes, a maximum of 0 means no upper end, so 5000
  // and 0 give 5000 to kU64Max; a minimum of 0 stays as the lower end when a maximum is given, and
  // both at 0 make no range.
  const Case cases[] = {
      {"name words as title prefixes", {.name = "Informe ANUAL"},
       plan([](SearchPlan& p) { p.name_words = {"informe", "anual"}; })},
      {"sender, recipients, folder as word beginnings",
       {.from = "José", .to = "ana b", .folder = "/home/Docs"},
       plan([](SearchPlan& p) {
         // Each word gets an entry of its own, in the order from, to, folder, and in typed order
         // within a field. The slashes of /home/Docs separate words as spaces do.
         p.prefixes = {{PrefixField::From, "jose.*"},
                       {PrefixField::To, "ana.*"},
                       {PrefixField::To, "b.*"},
                       {PrefixField::Folder, "home.*"},
                       {PrefixField::Folder, "docs.*"}};
       })},
      {"extension lower-cased, word characters only", {.ext = " .PDF "},
       plan([](SearchPlan& p) { p.ext_pattern = "pdf.*"; })},
      {"extension without word characters", {.ext = ".-"}, SearchPlan{}},
      {"attachments", {.has_att = true}, plan([](SearchPlan& p) { p.has_att = true; })},
      {"date", {.date_from_ms = 1'700'000'000'000}, plan([](SearchPlan& p) { p.modified_from = 1'700'000'000'000; })},
      {"date 0", {.date_from_ms = 0}, SearchPlan{}},
      {"date negative", {.date_from_ms = -5}, SearchPlan{}},
      {"size up to 1000", {.size_min = 0, .size_max = 1000}, plan([](SearchPlan& p) { p.size_range = {{0, 1000}}; })},
      {"size from 5000", {.size_min = 5000, .size_max = 0},
       plan([](SearchPlan& p) { p.size_range = {{5000, kU64Max}}; })},
      {"size both 0", {.size_min = 0, .size_max = 0}, SearchPlan{}},
  };
  for (const Case& c : cases) {
    SearchRequest r;
    r.filters = c.filters;
    EXPECT_EQ(plan_search(r), c.expected) << c.what;
  }
}

TEST(SearchPlan, PatternsMatchFoldedWordsLiterally) {
  // Folding can leave non-word ASCII in a word ("⑴" folds to "(1)"); it must not act as syntax.
  EXPECT_EQ(prefix_pattern("informe"), "informe.*");
  // Each doubled backslash in the literal is one in the pattern. Unescaped, the parentheses would
  // form a group and the pattern would match a plain 1 instead of "(1)".
  EXPECT_EQ(prefix_pattern("(1)"), "\\(1\\).*");
  EXPECT_EQ(prefix_pattern("a.b*c+d?e|f[g]h{i}j^k$l#m&n-o~p\\q r"),
            "a\\.b\\*c\\+d\\?e\\|f\\[g\\]h\\{i\\}j\\^k\\$l\\#m\\&n\\-o\\~p\\\\q\\ r.*");
  SearchRequest r;
  r.text = "\xE2\x91\xB4";  // ⑴
  const SearchPlan plan = plan_search(r);
  // Guards the access to the first clause below.
  ASSERT_EQ(plan.words.size(), 1u);
  EXPECT_EQ(plan.words[0].pieces.at(0).word.text, "(1)");
  // A word typed whole is searched as the word alone.
  EXPECT_EQ(word_pattern({"(1)", true}), "\\(1\\)");
  EXPECT_EQ(word_pattern({"(1)", false}), "\\(1\\).*");
}

// Date and size sort by their own fields; text columns sort by a numeric key field and also name
// the text behind it. The direction is ignored for relevance and for an empty or unknown field:
// "asc" still gives a descending order.
TEST(SearchPlan, SortChoices) {
  using K = SortOrder::Kind;
  using T = SortText;
  struct Case {
    std::string_view field;
    std::string_view dir;
    std::string_view text;
    SortOrder expected;
  };
  // The bytes C2 A0 are a no-break space and count as blank, so that text leaves nothing to score
  // and falls back to the date. "folder" and "mfolder" choose the same order.
  const Case cases[] = {
      {"date", "asc", "x", {K::I64Field, "modified_ms", false}},
      {"date", "desc", "x", {K::I64Field, "modified_ms", true}},
      {"date", "ASC", "x", {K::I64Field, "modified_ms", true}},  // exactly "asc" or descending
      {"size", "asc", "", {K::U64Field, "size", false}},
      {"name", "asc", "", {K::U64Field, "name_sort", false, T::Title}},
      {"from", "", "", {K::U64Field, "from_sort", true, T::From}},
      {"to", "asc", "", {K::U64Field, "to_sort", false, T::To}},
      {"type", "asc", "", {K::U64Field, "ext_sort", false, T::Ext}},
      {"folder", "asc", "", {K::U64Field, "folder_sort", false, T::Folder}},
      {"mfolder", "asc", "", {K::U64Field, "folder_sort", false, T::Folder}},
      {"relevance", "asc", "informe", {K::Score, "", true}},
      {"", "asc", "?!", {K::Score, "", true}},  // not blank: by score even without words
      {"relevance", "asc", " \t\xC2\xA0", {K::I64Field, "modified_ms", true}},  // blank: newest first
      {"Date", "asc", "", {K::I64Field, "modified_ms", true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_sort(c.field, c.dir, c.text), c.expected) << c.field << " " << c.dir << " '" << c.text << "'";
  }
}

}  // namespace
}  // namespace yelto::state
