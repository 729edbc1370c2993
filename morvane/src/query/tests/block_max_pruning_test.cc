#include "morvane/src/query/boolean_query/block_max_pruning.h"

#include <gtest/gtest.h>

#include "morvane/src/query/boolean_query/boolean_query.h"
#include "morvane/src/query/term_query.h"
#include "morvane/src/query/tests/query_test_util.h"

namespace morvane::query {
namespace {

using core::testing::SegmentContent;
using core::testing::TestPosting;
using testing::kBody;

// A segment whose body terms have the given postings; every document has the given length.
struct Fixture {
  testing::TestIndex t;
  core::Searcher searcher;

  Fixture(uint32_t max_doc, const std::map<std::string, std::vector<TestPosting>>& terms,
          std::function<uint32_t(uint32_t)> length)
      : searcher(build(max_doc, terms, std::move(length))) {}

  core::Searcher build(uint32_t max_doc, const std::map<std::string, std::vector<TestPosting>>& terms,
                       std::function<uint32_t(uint32_t)> length) {
    SegmentContent c;
    c.max_doc = max_doc;
    auto& body = c.fields[kBody.id];
    for (uint32_t d = 0; d < max_doc; ++d) body.lengths.push_back(length(d));
    for (const auto& [name, list] : terms) body.terms[core::testing::text_value(name)] = list;
    t.add_content(c);
    return t.searcher();
  }

  std::vector<postings::TermScorer> scorers(const std::vector<std::string>& names) const {
    std::vector<postings::TermScorer> out;
    for (const std::string& n : names) {
      TermQuery q(testing::body_term(n), schema::IndexRecordOption::WithFreqs);
      auto w = *q.specialized_weight(ScoringMode::enabled(searcher));
      out.push_back(*w.term_scorer(searcher.segment_reader(0), 1.0f));
    }
    return out;
  }
  // Every document of the union with its summed score.
  std::vector<std::pair<DocId, float>> union_of(const std::vector<std::string>& names) const {
    std::vector<ScorerPtr> parts;
    for (auto& s : scorers(names)) parts.push_back(std::make_unique<TermScorerBox>(std::move(s)));
    ScorerPtr u = box_combined(disjunction_of(std::move(parts), CombinerForm::Summing), CombinerForm::Summing);
    std::vector<std::pair<DocId, float>> out;
    for (DocId d = u->doc(); d != TERMINATED; d = u->advance()) out.emplace_back(d, u->score());
    return out;
  }
};

std::vector<TestPosting> every(uint32_t from, uint32_t to, uint32_t step, uint32_t tf = 1) {
  std::vector<TestPosting> out;
  for (uint32_t d = from; d < to; d += step) out.push_back({d, tf, {}});
  return out;
}

TEST(BlockMaxPruning, WithTheLowestThresholdEveryUnionDocumentIsPassedInOrder) {
  const Fixture f(1000, {{"a", every(0, 1000, 3, 2)}, {"b", every(0, 1000, 5)}, {"c", every(7, 900, 11, 3)}},
                  [](uint32_t d) { return 5 + d % 17; });
  const std::vector<std::string> names = {"a", "b", "c"};
  std::vector<std::pair<DocId, float>> passed;
  prune_term_disjunction(f.scorers(names), kLowestScore, [&](DocId d, float s) {
    passed.emplace_back(d, s);
    return kLowestScore;
  });
  const auto expected = f.union_of(names);
  ASSERT_EQ(passed.size(), expected.size());
  for (size_t i = 0; i < passed.size(); ++i) {
    EXPECT_EQ(passed[i].first, expected[i].first);
    EXPECT_NEAR(passed[i].second, expected[i].second, 1e-6);
  }
}

TEST(BlockMaxPruning, AScoreEqualToTheThresholdIsNeverPassed) {
  // Identical documents: every one scores the same.
  const Fixture f(300, {{"a", every(0, 300, 1)}, {"b", every(0, 300, 1)}}, [](uint32_t) { return 4; });
  std::vector<DocId> passed;
  prune_term_disjunction(f.scorers({"a", "b"}), kLowestScore, [&](DocId d, float s) {
    passed.push_back(d);
    return s;  // from now on a document must beat this very score
  });
  EXPECT_EQ(passed, std::vector<DocId>{0});
}

TEST(BlockMaxPruning, BoundsBelowTheThresholdEndTheCallWithoutScoring) {
  const Fixture f(300, {{"a", every(0, 300, 2)}, {"b", every(1, 300, 2)}}, [](uint32_t) { return 4; });
  PruningStats stats;
  int calls = 0;
  prune_term_disjunction(
      f.scorers({"a", "b"}), 1000.0f, [&](DocId, float) { return ++calls, 1000.0f; }, &stats);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(stats.documents_scored, 0u);
}

TEST(BlockMaxPruning, TheBestDocumentRightAfterASkippedBlockIsFound) {
  // Both terms are on every document. Documents 0 and 1 score fairly well (frequency 3), every
  // other document poorly, except document 256 (the first of the third block), where "a" is
  // frequent in a short field. A top-1 collection sets its threshold from documents 0 and 1; the
  // second block cannot beat it and is skipped, and the skip must land on 256, not after it.
  std::vector<TestPosting> a = every(0, 600, 1);
  std::vector<TestPosting> b = every(0, 600, 1);
  a[0].term_freq = a[1].term_freq = b[0].term_freq = b[1].term_freq = 3;
  a[256].term_freq = 40;
  const Fixture f(600, {{"a", a}, {"b", b}}, [](uint32_t d) { return d == 256 ? 40 : 400; });
  for (const auto& order : {std::vector<std::string>{"a", "b"}, std::vector<std::string>{"b", "a"}}) {
    // The threshold of a top-1 collection is the second best score seen so far.
    float best = kLowestScore, second = kLowestScore;
    DocId best_doc = TERMINATED;
    PruningStats stats;
    prune_term_disjunction(
        f.scorers(order), kLowestScore,
        [&](DocId d, float s) {
          if (s > best) {
            second = best;
            best = s;
            best_doc = d;
          } else if (s > second) {
            second = s;
          }
          return second;
        },
        &stats);
    EXPECT_EQ(best_doc, 256u);
    // The second, fourth and fifth blocks are passed without scoring their documents.
    EXPECT_LT(stats.documents_scored, 350u);
  }
}

}  // namespace
}  // namespace morvane::query
