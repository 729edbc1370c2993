#include "morvane/src/query/boolean_query/block_max_pruning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "morvane/src/postings/top_n.h"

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

// A top-k collection through pruning keeps the page of the plain pruning loop over the summing
// union, whatever the skips: terms from dense to rare with skewed frequencies and lengths (so
// block bounds differ), 2 to 8 terms (repeats included), k from 1 to 50, over a fixed seed. The two
// add a document's term scores in different orders, so equal scores may differ in the last bit:
// the pages agree document by document except where two scores tie.
TEST(BlockMaxPruning, TopKPagesEqualThePlainLoopOverTheUnion) {
  std::mt19937_64 rng(20261214);
  constexpr uint32_t kMaxDoc = 6000;
  std::map<std::string, std::vector<TestPosting>> terms;
  const double densities[] = {0.6, 0.4, 0.3, 0.2, 0.1, 0.05, 0.02, 0.01};
  for (size_t t = 0; t < std::size(densities); ++t) {
    std::vector<TestPosting> list;
    for (uint32_t d = 0; d < kMaxDoc; ++d) {
      if (std::uniform_real_distribution<double>(0, 1)(rng) < densities[t]) {
        const uint32_t tf = rng() % 10 == 0 ? 2 + static_cast<uint32_t>(rng() % 20) : 1;
        list.push_back({d, tf, {}});
      }
    }
    terms["t" + std::to_string(t)] = std::move(list);
  }
  std::vector<uint32_t> lengths(kMaxDoc);
  for (uint32_t& l : lengths) l = rng() % 50 == 0 ? 25 + static_cast<uint32_t>(rng() % 10) : 25 + static_cast<uint32_t>(rng() % 400);
  const Fixture f(kMaxDoc, terms, [&](uint32_t d) { return lengths[d]; });

  using Top = postings::BasicTopNComputer<float, uint32_t>;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> names;
    const size_t n = 2 + rng() % 7;
    for (size_t i = 0; i < n; ++i) names.push_back("t" + std::to_string(rng() % std::size(densities)));
    const size_t k = std::vector<size_t>{1, 3, 10, 50}[rng() % 4];
    SCOPED_TRACE(::testing::PrintToString(names) + " k=" + std::to_string(k));

    Top pruned_top(k);
    prune_term_disjunction(f.scorers(names), kLowestScore, [&](DocId d, float s) {
      pruned_top.push(s, d);
      return pruned_top.threshold().value_or(kLowestScore);
    });

    Top plain_top(k);
    float threshold = kLowestScore;
    for (const auto& [d, s] : f.union_of(names)) {
      if (!(s > threshold)) continue;
      plain_top.push(s, d);
      threshold = plain_top.threshold().value_or(kLowestScore);
    }

    const auto pruned_page = std::move(pruned_top).into_sorted_vec();
    const auto plain_page = std::move(plain_top).into_sorted_vec();
    ASSERT_EQ(pruned_page.size(), plain_page.size());
    const auto eps = [](float x) { return 1e-5f * std::max(1.0f, std::abs(x)); };
    for (size_t i = 0; i < plain_page.size(); ++i) {
      EXPECT_NEAR(pruned_page[i].key, plain_page[i].key, eps(plain_page[i].key));
      if (pruned_page[i].doc == plain_page[i].doc) continue;
      // Another document only where the plain page holds a tie of it at this rank.
      bool tie = false;
      for (const auto& e : plain_page) tie = tie || (e.doc == pruned_page[i].doc);
      const bool last_rank_tie = i + 1 == plain_page.size();
      EXPECT_TRUE(tie || last_rank_tie) << "rank " << i << ": " << pruned_page[i].doc << " for " << plain_page[i].doc;
    }
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace morvane::query
