// The boolean, boost, all-documents, regular-expression and range queries, and what every query
// answers alike: counts, explanations, copies and debug forms.
#include <gtest/gtest.h>

#include <typeinfo>

#include "morvane/src/query/all_query.h"
#include "morvane/src/query/boolean_query/boolean_query.h"
#include "morvane/src/query/boolean_query/union.h"
#include "morvane/src/fieldnorm/code.h"
#include "morvane/src/query/boost_query.h"
#include "morvane/src/query/range_query/range_query.h"
#include "morvane/src/query/regex_query.h"
#include "morvane/src/query/term_query.h"
#include "morvane/src/query/tests/query_test_util.h"

namespace morvane::query {
namespace {

using testing::body_doc;
using testing::body_term;
using testing::kBody;
using testing::TestIndex;

// Frequencies are read by default, because pruning by block maxima depends on them. Tests pass
// Basic to turn that off.
QueryPtr term(std::string_view t, schema::IndexRecordOption o = schema::IndexRecordOption::WithFreqs) {
  return std::make_unique<TermQuery>(body_term(t), o);
}

BooleanQuery boolean(std::vector<std::pair<ClauseKind, QueryPtr>> clauses) { return BooleanQuery(std::move(clauses)); }

// Makes a new term query for each entry and keeps the given order, which the explanation test
// relies on.
std::vector<BooleanQuery::Clause> clauses_of(std::initializer_list<std::pair<ClauseKind, std::string_view>> c) {
  std::vector<BooleanQuery::Clause> out;
  for (const auto& [k, t] : c) out.emplace_back(k, term(t));
  return out;
}

// Segment 0: documents 0..5.
//   0: a b   1: a   2: b c   3: c   4: a c   5: d
TestIndex small_index() {
  // The expected values below follow from this content: a is in 3 documents, b in 2, c in 3 and d
  // in 1. That makes 9 tokens over 6 documents, an average length of 1.5.
  TestIndex t;
  t.add({body_doc({"a", "b"}), body_doc({"a"}), body_doc({"b", "c"}), body_doc({"c"}), body_doc({"a", "c"}),
         body_doc({"d"})});
  return t;
}

// Blocks are appended as they come, with no sorting or removal of repeats, so comparing the result
// also checks the order and that no document is passed twice. Deleted documents are not filtered
// out here.
std::vector<DocId> docs_of(const Weight& w, const core::SegmentReader& r) {
  std::vector<DocId> out;
  EXPECT_TRUE(w.for_each_no_score(r, [&](std::span<const DocId> b) { out.insert(out.end(), b.begin(), b.end()); }).ok());
  return out;
}

// Keyed by document, so the size is the number of distinct documents scored. Order and repeats are
// checked through docs_of instead.
std::map<DocId, float> scores_of(const Weight& w, const core::SegmentReader& r) {
  std::map<DocId, float> out;
  EXPECT_TRUE(w.for_each(r, [&](DocId d, float s) { out[d] = s; }).ok());
  return out;
}

// A must-not clause only takes documents away. Without a should or must clause there is nothing to
// take them from, so the result is empty rather than the complement.
TEST(BooleanQuery, NoClausesOrOnlyMustNotMatchNothingInEveryLoop) {
  const TestIndex t = small_index();
  const core::Searcher searcher = t.searcher();
  const auto& r = searcher.segment_reader(0);
  for (auto& q : {boolean({}), BooleanQuery(clauses_of({{ClauseKind::MustNot, "a"}})),
                  BooleanQuery(clauses_of({{ClauseKind::MustNot, "a"}, {ClauseKind::MustNot, "c"}}))}) {
    SCOPED_TRACE(q.debug());
    for (const bool scoring : {true, false}) {
      auto w = *q.weight(scoring ? ScoringMode::enabled(searcher) : ScoringMode::disabled(searcher.schema()));
      // A new scorer already stands on its first document, so an empty one reports the end marker
      // before any advance.
      EXPECT_EQ((*w->scorer(r, 1.0f))->doc(), TERMINATED);
      EXPECT_TRUE(docs_of(*w, r).empty());
      EXPECT_TRUE(scores_of(*w, r).empty());
      int pruned = 0;
      // The lowest threshold holds back no scored document, so zero calls here means that nothing
      // matched, not that matches were pruned.
      EXPECT_TRUE(w->for_each_pruning(kLowestScore, r, [&](DocId, float) { return ++pruned, kLowestScore; }).ok());
      EXPECT_EQ(pruned, 0);
      EXPECT_EQ(*w->count(r), 0u);
    }
  }
}

TEST(BooleanQuery, OneClauseGivesTheClausesOwnScorer) {
  const TestIndex t = small_index();
  const core::Searcher searcher = t.searcher();
  // With a single clause, should and must mean the same: the document has to match it.
  for (ClauseKind kind : {ClauseKind::Should, ClauseKind::Must}) {
    const BooleanQuery q(clauses_of({{kind, "a"}}));
    auto w = *q.weight(ScoringMode::enabled(searcher));
    auto s = *w->scorer(searcher.segment_reader(0), 1.0f);
    // A non-null term scorer shows that no union or other wrapper was put around the clause.
    EXPECT_NE(s->as_term_scorer(), nullptr);
    // Not pruned by block maxima: one plain scorer, no term disjunction.
    auto combined = *static_cast<const BooleanWeight&>(*w).combine_clauses(searcher.segment_reader(0), 1.0f,
                                                                            CombinerForm::Summing);
    EXPECT_EQ(combined.index(), 1u);
  }
}

TEST(BooleanQuery, TwoShouldTermsArePrunedUnlessOneIsMissing) {
  const TestIndex t = small_index();
  const core::Searcher searcher = t.searcher();
  const auto& r = searcher.segment_reader(0);
  const BooleanQuery both(clauses_of({{ClauseKind::Should, "a"}, {ClauseKind::Should, "c"}}));
  auto w = *both.weight(ScoringMode::enabled(searcher));
  // Index 0 is the alternative that holds the separate term scorers for pruning by block maxima;
  // index 1 is one ready-made scorer.
  EXPECT_EQ((*static_cast<const BooleanWeight&>(*w).combine_clauses(r, 1.0f, CombinerForm::Summing)).index(), 0u);
  // No document holds "zz", so one of the two clauses has no postings in this segment.
  const BooleanQuery missing(clauses_of({{ClauseKind::Should, "a"}, {ClauseKind::Should, "zz"}}));
  auto m = *missing.weight(ScoringMode::enabled(searcher));
  auto combined = *static_cast<const BooleanWeight&>(*m).combine_clauses(r, 1.0f, CombinerForm::Summing);
  ASSERT_EQ(combined.index(), 1u);
  // Taking typeid of the dereferenced pointer gives the dynamic type, here a summing union over
  // concrete term scorers.
  EXPECT_EQ(typeid(*std::get<1>(combined)), typeid(Union<postings::TermScorer, true>));
  // Documents only: no frequencies to prune with.
  std::vector<BooleanQuery::Clause> basic;
  basic.emplace_back(ClauseKind::Should, term("a", schema::IndexRecordOption::Basic));
  basic.emplace_back(ClauseKind::Should, term("c", schema::IndexRecordOption::Basic));
  auto b = *BooleanQuery(std::move(basic)).weight(ScoringMode::enabled(searcher));
  EXPECT_EQ((*static_cast<const BooleanWeight&>(*b).combine_clauses(r, 1.0f, CombinerForm::Summing)).index(), 1u);
}

TEST(BooleanQuery, MustWithShouldScoresBothOrIgnoresShouldWithoutScoring) {
  const TestIndex t = small_index();
  const core::Searcher searcher = t.searcher();
  const auto& r = searcher.segment_reader(0);
  const BooleanQuery q(clauses_of({{ClauseKind::Must, "a"}, {ClauseKind::Should, "c"}}));
  auto scored = scores_of(**q.weight(ScoringMode::enabled(searcher)), r);
  auto a = scores_of(**term("a")->weight(ScoringMode::enabled(searcher)), r);
  auto c = scores_of(**term("c")->weight(ScoringMode::enabled(searcher)), r);
  // Documents 2 and 3 hold c but not a, so the should clause alone does not bring them in.
  ASSERT_EQ(scored.size(), 3u);  // the documents of a
  EXPECT_EQ(scored[0], 0.0f + a[0]);
  EXPECT_EQ(scored[1], 0.0f + a[1]);
  // Only document 4 holds both terms, so it alone gets c's score on top of a's. The comparisons
  // are exact, with no tolerance.
  EXPECT_EQ(scored[4], (0.0f + a[4]) + c[4]);
  // Once a must clause decides what matches, a should clause can only change scores. With scoring
  // off it has no effect and is dropped.
  auto w = *q.weight(ScoringMode::disabled(searcher.schema()));
  EXPECT_EQ(docs_of(*w, r), (std::vector<DocId>{0, 1, 4}));
  auto s = *w->scorer(r, 1.0f);
  EXPECT_NE(s->as_term_scorer(), nullptr);  // the must clause alone
}

TEST(BooleanQuery, MustNotRemovesEvenTheFirstDocument) {
  const TestIndex t = small_index();
  const core::Searcher searcher = t.searcher();
  // The term a is on 0, 1 and 4, and b is on 0. The scorer for a starts on document 0, so the
  // exclusion has to apply to the starting position and not just to later advances.
  const BooleanQuery q(clauses_of({{ClauseKind::Should, "a"}, {ClauseKind::MustNot, "b"}}));
  auto w = *q.weight(ScoringMode::enabled(searcher));
  EXPECT_EQ(docs_of(*w, searcher.segment_reader(0)), (std::vector<DocId>{1, 4}));
}

TEST(BooleanQuery, ExplainsMatchingClausesInOrderWithoutMustNot) {
  const TestIndex t = small_index();
  const core::Searcher searcher = t.searcher();
  // The clauses are deliberately out of alphabetical order, so the details can only come out as c
  // then a by following clause order.
  const BooleanQuery q(clauses_of(
      {{ClauseKind::Should, "c"}, {ClauseKind::MustNot, "d"}, {ClauseKind::Should, "b"}, {ClauseKind::Should, "a"}}));
  auto e = q.explain(searcher, {0, 4});
  ASSERT_TRUE(e.ok()) << e.error().display();
  EXPECT_EQ(e->description(), "BooleanClause. sum of ...");
  ASSERT_EQ(e->details()->size(), 2u);  // c and a; b does not hold document 4
  const float c = (*term("c")->explain(searcher, {0, 4})).value();
  const float a = (*term("a")->explain(searcher, {0, 4})).value();
  EXPECT_EQ((*e->details())[0].value(), c);
  EXPECT_EQ((*e->details())[1].value(), a);
  // The clause values above must match exactly, but the total is allowed a small rounding
  // difference.
  EXPECT_NEAR(e->value(), a + c, 1e-6);
  // Document 5 holds only d, which is the excluded term, so explaining it is an error and not a
  // score of zero.
  auto miss = q.explain(searcher, {0, 5});
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().display(), "An invalid argument was passed: 'Document #(5) does not match'");
  // Without scoring.
  auto w = *q.weight(ScoringMode::disabled(searcher.schema()));
  auto plain = w->explain(searcher.segment_reader(0), 4);
  ASSERT_TRUE(plain.ok());
  // With scoring off, a match is explained by a constant 1.0 in place of a sum over clauses.
  EXPECT_EQ(plain->description(), "BooleanQuery with no scoring");
  EXPECT_EQ(plain->value(), 1.0f);
}

TEST(BooleanQuery, CopiesAreDeepAndShareCompiledPatterns) {
  auto regex = std::make_unique<RegexQuery>(*RegexQuery::from_pattern("a.*", kBody));
  // This extra handle keeps the automaton alive for the test and is itself included in use_count.
  const auto automaton = regex->regex();
  std::vector<BooleanQuery::Clause> inner;
  inner.emplace_back(ClauseKind::Must, std::move(regex));
  inner.emplace_back(ClauseKind::MustNot, term("x"));
  std::vector<BooleanQuery::Clause> outer;
  outer.emplace_back(ClauseKind::Should, std::make_unique<BooleanQuery>(std::move(inner)));
  outer.emplace_back(ClauseKind::Should, std::make_unique<AllQuery>());
  auto original = std::make_unique<BooleanQuery>(std::move(outer));
  const long before = automaton.use_count();
  auto copy = original->box_clone();
  // Exactly one more owner means that the copied regex query shares the automaton. A recompiled
  // pattern would leave the count unchanged.
  EXPECT_EQ(automaton.use_count(), before + 1);
  const std::string text = original->debug();
  // The original is destroyed before the copy is read, so a copy still pointing into the
  // original's clauses could not pass as independent.
  original.reset();
  EXPECT_EQ(copy->debug(), text);
  // The path goes through the first outer clause, the nested boolean query, to its first clause,
  // the regex query.
  const auto* nested = copy->downcast<BooleanQuery>()->clauses()[0].second->downcast<BooleanQuery>();
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->clauses()[0].second->downcast<RegexQuery>()->regex(), automaton);

  const TestIndex t = small_index();
  // The all-documents clause is a should clause, so all 6 documents count whatever the nested
  // query matches. This also shows that the copy can still be run.
  EXPECT_EQ(*copy->count(t.searcher()), 6u);
}

TEST(QueryDebugForms, Texts) {
  const TermQuery tq(body_term("a"), schema::IndexRecordOption::Basic);
  EXPECT_EQ(tq.debug(), "TermQuery(" + body_term("a").debug() + ")");
  EXPECT_EQ(AllQuery().debug(), "AllQuery");
  // A whole-number boost prints without a decimal part: 3.0 becomes "3", while 0.5 stays "0.5".
  EXPECT_EQ(BoostQuery(std::make_unique<AllQuery>(), 3.0f).debug(), "Boost(query=AllQuery, boost=3)");
  EXPECT_EQ(BoostQuery(std::make_unique<AllQuery>(), 0.5f).debug(), "Boost(query=AllQuery, boost=0.5)");
  std::vector<BooleanQuery::Clause> clauses;
  clauses.emplace_back(ClauseKind::Should, std::make_unique<AllQuery>());
  clauses.emplace_back(ClauseKind::MustNot, term("b"));
  EXPECT_EQ(BooleanQuery(std::move(clauses)).debug(),
            "BooleanQuery { subqueries: [(Should, AllQuery), (MustNot, TermQuery(" + body_term("b").debug() + "))] }");
  // Bounds are held as eight-byte keys with the highest byte first, so 5 appears in the last
  // place. That layout makes byte order agree with numeric order.
  EXPECT_EQ(RangeQuery::new_u64_bounds("size", ValueBound<uint64_t>::included(5), ValueBound<uint64_t>::unbounded())
                .debug(),
            "RangeQuery { field: \"size\", value_type: U64, lower_bound: Included([0, 0, 0, 0, 0, 0, 0, 5]), "
            "upper_bound: Unbounded, limit: None }");
  // Signed values have their top bit flipped so that negative keys sort before positive ones. For
  // -1, all bits are set, and the flip turns the first byte from 255 into 127.
  EXPECT_EQ(RangeQuery::new_i64_bounds("d", ValueBound<int64_t>::unbounded(), ValueBound<int64_t>::excluded(-1))
                .debug(),
            "RangeQuery { field: \"d\", value_type: I64, lower_bound: Unbounded, upper_bound: Excluded([127, 255, "
            "255, 255, 255, 255, 255, 255]), limit: None }");
  const RangeQuery limited("t", schema::Type::Str, KeyBound::unbounded(), KeyBound::unbounded(), 7);
  EXPECT_NE(limited.debug().find("limit: Some(7) }"), std::string::npos);
  const RegexQuery rq = *RegexQuery::from_pattern("ab", schema::Field{3});
  // The automaton's own text is taken from the query, so this checks only the wrapping around it
  // and the field number.
  EXPECT_EQ(rq.debug(), "RegexQuery { regex: " + rq.regex()->debug() + ", field: Field(3) }");
  EXPECT_EQ(core::debug_string(core::DocAddress{2, 17}), "DocAddress { segment_ord: 2, doc_id: 17 }");
}

TEST(BoostQuery, MultipliesScoresAndExplainsOnce) {
  const TestIndex t = small_index();
  const core::Searcher searcher = t.searcher();
  const auto& r = searcher.segment_reader(0);
  const BoostQuery q(term("a"), 3.0f);
  auto boosted = scores_of(**q.weight(ScoringMode::enabled(searcher)), r);
  auto plain = scores_of(**term("a")->weight(ScoringMode::enabled(searcher)), r);
  ASSERT_EQ(boosted.size(), plain.size());
  // The expected weight is built by hand: a is in 3 of 6 documents with 9 tokens in all, document
  // 1 has length 1, and documents 0 and 4 have length 2. The boost goes into the weight before
  // scoring, as in the tested path, so the floats can be compared exactly.
  for (const auto& [d, s] : plain) EXPECT_EQ(boosted[d], postings::Bm25Weight::for_term(3, 6, 9).with_boost(3.0f).score(
                                                            fieldnorm::to_fieldnorm_id(d == 1 ? 1 : 2), 1)) << d;
  auto e = q.explain(searcher, {0, 1});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->description(), "Boost x3 of ...");
  ASSERT_EQ(e->details()->size(), 1u);
  // The child holds the unboosted value and the parent multiplies it once. A boost also applied
  // inside the child would not show in this ratio, but the single child keeps the tree to one
  // boost step.
  EXPECT_EQ(e->value(), (*e->details())[0].value() * 3.0f);
  // Without scoring the boost cannot matter: the inner weight itself.
  auto w = *q.weight(ScoringMode::disabled(searcher.schema()));
  EXPECT_EQ(typeid(*w), typeid(TermQueryWeight));
  // A boost changes scores only, so the count is that of the inner term: documents 0, 1 and 4.
  EXPECT_EQ(*q.count(searcher), 3u);
}

TEST(AllQuery, CountsLiveDocumentsAndExplainsInRange) {
  TestIndex t;
  // The second argument lists the deleted documents, so document 1 is dead while the segment still
  // spans ids 0 to 2.
  t.add({body_doc({"a"}), body_doc({"b"}), body_doc({"c"})}, {1});
  // A segment with no documents checks that the scorer and the count cope with a maximum of zero.
  t.add({});
  const core::Searcher searcher = t.searcher();
  const AllQuery q;
  EXPECT_EQ(*q.count(searcher), 2u);
  auto w = *q.weight(ScoringMode::enabled(searcher));
  // The weight's loop still passes the deleted document 1, although the count above leaves it out.
  // Callers of the loop have to filter deletions themselves.
  EXPECT_EQ(docs_of(*w, searcher.segment_reader(0)), (std::vector<DocId>{0, 1, 2}));
  EXPECT_TRUE(docs_of(*w, searcher.segment_reader(1)).empty());
  EXPECT_EQ(*w->count(searcher.segment_reader(1)), 0u);
  auto e = q.explain(searcher, {0, 2});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->description(), "AllQuery");
  EXPECT_EQ(e->value(), 1.0f);
  // Id 3 equals the segment's document count, so it is the first id refused; id 2 above is the
  // last one accepted.
  EXPECT_EQ(q.explain(searcher, {0, 3}).error().display(), "An invalid argument was passed: 'Document #(3) does not match'");
}

// The end marker is no document: every kind refuses to explain it (and the first id past the
// segment) with its own text, however its scorer ends.
TEST(QueryServices, ExplainingTheEndMarkerOrPastTheSegmentIsNotAMatch) {
  const TestIndex t = small_index();
  const core::Searcher searcher = t.searcher();
  const std::string no_match = "An invalid argument was passed: 'Document #({}) does not match'";
  // Works on a copy of the template, so each call starts from text that still has its placeholder.
  const auto text_for = [&](DocId d) {
    std::string s = no_match;
    return s.replace(s.find("{}"), 2, std::to_string(d));
  };
  struct Case {
    std::string name;
    QueryPtr query;
    // Set for the regex query, whose error text does not name the document.
    bool regex_text;
  };
  std::vector<Case> cases;
  cases.push_back({"term", term("a"), false});
  cases.push_back({"boolean", boolean(clauses_of({{ClauseKind::Should, "a"}, {ClauseKind::Should, "c"}})).box_clone(),
                   false});
  cases.push_back({"must", boolean(clauses_of({{ClauseKind::Must, "a"}, {ClauseKind::Must, "c"}})).box_clone(), false});
  cases.push_back({"range", std::make_unique<RangeQuery>("body", schema::Type::Str,
                                                         KeyBound::included(core::testing::text_value("a")),
                                                         KeyBound::unbounded()),
                   false});
  // This pattern accepts all the terms of the index, so a refusal can only come from the document
  // id.
  cases.push_back({"regex", (*RegexQuery::from_pattern("[a-d]", kBody)).box_clone(), true});
  cases.push_back({"all", std::make_unique<AllQuery>(), false});
  for (const Case& c : cases) {
    // Ids run from 0 to 5, so 6 is the first one past the segment.
    for (const DocId d : {DocId{6}, TERMINATED}) {
      SCOPED_TRACE(c.name + " doc " + std::to_string(d));
      auto e = c.query->explain(searcher, {0, d});
      ASSERT_FALSE(e.ok()) << e->description();
      EXPECT_EQ(e.error().display(),
                c.regex_text ? std::string("An invalid argument was passed: 'Document does not exist'") : text_for(d));
    }
  }
}

TEST(RegexQuery, MatchesWholeTermsOnce) {
  TestIndex t;
  // Document 2 holds three terms with the same beginning, so a prefix pattern reaches it three
  // times.
  t.add({body_doc({"abc"}), body_doc({"abcd"}), body_doc({"abc", "abcx", "abcd"}), body_doc({"xabc"})});
  const core::Searcher searcher = t.searcher();
  const auto& r = searcher.segment_reader(0);
  // The pattern "abc" must cover the whole term, so it takes neither "abcd" nor "xabc" and leaves
  // documents 0 and 2. With "abc.*", document 2 is reached through all three of its terms but is
  // listed once.
  const struct {
    const char* pattern;
    std::vector<DocId> docs;
  } cases[] = {{"abc", {0, 2}}, {"abc.*", {0, 1, 2}}, {"abc[dx]", {1, 2}}, {"zz.*", {}}};
  for (const auto& c : cases) {
    const RegexQuery q = *RegexQuery::from_pattern(c.pattern, kBody);
    auto w = *q.weight(ScoringMode::enabled(searcher));
    EXPECT_EQ(docs_of(*w, r), c.docs) << c.pattern;
    auto scores = scores_of(*w, r);
    // The score stays at 1.0 even for a document with several matching terms, because matches are
    // joined in a set and not summed.
    for (const auto& [d, s] : scores) EXPECT_EQ(s, 1.0f);
  }
  const RegexQuery none = *RegexQuery::from_pattern("zz.*", kBody);
  auto w = *none.weight(ScoringMode::enabled(searcher));
  EXPECT_EQ((*w->scorer(r, 1.0f))->doc(), TERMINATED);
  int calls = 0;
  // Each call adds one plus its block's size, so a final count of 1 means exactly one call with an
  // empty block. Callbacks therefore have to accept an empty span.
  EXPECT_TRUE(w->for_each_no_score(r, [&](std::span<const DocId> b) { calls += 1 + static_cast<int>(b.size()); }).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(none.explain(searcher, {0, 0}).error().display(), "An invalid argument was passed: 'Document does not exist'");
  EXPECT_EQ((*RegexQuery::from_pattern("abc", kBody).value().explain(searcher, {0, 0})).description(), "AutomatonScorer");
}

TEST(RegexQuery, PatternsThatDoNotCompileFailAtConstruction) {
  auto bad = RegexQuery::from_pattern("a(", kBody);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), EngineError::Kind::InvalidArgument);
  // Finding the prefix at position 0 checks only how the message begins, leaving the compiler's
  // wording open.
  EXPECT_EQ(std::get<EngineError::InvalidArgument>(bad.error().variant()).text.rfind("RegexQueryError: ", 0), 0u);
  auto lazy = RegexQuery::from_pattern("a+?", kBody);
  ASSERT_FALSE(lazy.ok());
  EXPECT_EQ(std::get<EngineError::InvalidArgument>(lazy.error().variant()).text,
            "RegexQueryError: Lazy reptition operators such as '+?' are not allowed.");
  // The two counted repeats ask for 2000 copies of the class. The pattern is valid, but its
  // automaton goes over the size limit.
  auto big = RegexQuery::from_pattern("[a-z]{1000}[a-z]{1000}", kBody);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(std::get<EngineError::InvalidArgument>(big.error().variant()).text.find("exceeds size limit"),
            std::string::npos);
}

TEST(RangeQuery, TermPathOverTextTermsAndErrors) {
  TestIndex t;
  t.add({body_doc({"a"}), body_doc({"b"}), body_doc({"bz"}), body_doc({"c"}), body_doc({"d"}), body_doc({"b", "c"})});
  const core::Searcher searcher = t.searcher();
  // The range takes b, bz and c but stops before d. Document 5 holds both b and c and still
  // appears once, while document 4 holds only d and is left out.
  const RangeQuery q("body", schema::Type::Str, KeyBound::included(core::testing::text_value("b")),
                     KeyBound::excluded(core::testing::text_value("d")));
  auto w = *q.weight(ScoringMode::enabled(searcher));
  EXPECT_EQ(docs_of(*w, searcher.segment_reader(0)), (std::vector<DocId>{1, 2, 3, 5}));
  EXPECT_EQ((*q.explain(searcher, {0, 2})).description(), "RangeQuery");
  EXPECT_EQ(q.explain(searcher, {0, 4}).error().display(), "An invalid argument was passed: 'Document #(4) does not match'");
  // At most two terms of the range: b and bz.
  const RangeQuery limited("body", schema::Type::Str, KeyBound::included(core::testing::text_value("b")),
                           KeyBound::unbounded(), 2);
  // The limit counts terms, not documents: b gives 1 and 5, and bz gives 2. Document 3 holds only
  // c, the third term, so it is missing.
  EXPECT_EQ(docs_of(**limited.weight(ScoringMode::enabled(searcher)), searcher.segment_reader(0)),
            (std::vector<DocId>{1, 2, 5}));

  // Building the query succeeds whatever the field's type. The mismatch shows up only when the
  // weight is made, where the schema is at hand.
  auto wrong_type = RangeQuery::new_u64_bounds("body", ValueBound<uint64_t>::unbounded(), ValueBound<uint64_t>::unbounded())
                        .weight(ScoringMode::enabled(searcher));
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_EQ(std::get<EngineError::SchemaError>(wrong_type.error().variant()).text,
            "Create a range query of the type U64, when the field given was of type Str");
  // The field is given by name and looked up when the weight is made, so an unknown name also
  // fails at that point.
  auto missing = RangeQuery::new_u64_bounds("nope", ValueBound<uint64_t>::unbounded(), ValueBound<uint64_t>::unbounded())
                     .weight(ScoringMode::enabled(searcher));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::FieldNotFound);
}

TEST(QueryServices, CountsOverNoSegmentsAndOverDeletedMatches) {
  TestIndex empty;
  // With no segments there is nothing to add up, and the count is a plain zero and not an error.
  EXPECT_EQ(*term("a")->count(empty.searcher()), 0u);
  TestIndex t;
  t.add({body_doc({"a"}), body_doc({"a"})}, {0, 1});
  t.add({body_doc({"a"})});
  // The first segment has both of its matches deleted and gives 0, and the second gives 1.
  EXPECT_EQ(*term("a")->count(t.searcher()), 1u);
  // The document frequency still includes deleted documents, 2 + 1, so it can be larger than the
  // count of live matches.
  EXPECT_EQ(*t.searcher().doc_freq(body_term("a")), 3u);
}

}  // namespace
}  // namespace morvane::query
