// Every scorer checked against a set model over random postings with deleted documents: the
// documents it yields (through each loop and through random seeks), its counts, and its scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "morvane/src/collector/top_docs.h"
#include "morvane/src/query/all_query.h"
#include "morvane/src/query/boolean_query/boolean_query.h"
#include "morvane/src/query/boost_query.h"
#include "morvane/src/query/range_query/range_query.h"
#include "morvane/src/query/regex_query.h"
#include "morvane/src/query/term_query.h"
#include "morvane/src/query/tests/query_test_util.h"

namespace morvane::query {
namespace {

using core::testing::SegmentContent;
using core::testing::TestPosting;
using testing::kBody;
using testing::kSize;
using testing::TestIndex;

// Term names run from t0 to t9. The small vocabulary makes random clauses repeat a term or share
// documents often, and regex_case needs at least t1 and t3 to be among them.
constexpr int kTerms = 10;

std::string term_name(int t) { return "t" + std::to_string(t); }

// What the model knows of one segment.
struct SegmentModel {
  // Document ids run from 0 to max_doc - 1, deleted ones included.
  uint32_t max_doc = 0;
  // A term that drew no documents has no key here, so lookups go through find and treat a missing
  // key as the empty set.
  std::map<std::string, std::set<uint32_t>> body;  // term -> documents
  std::vector<uint64_t> size;                      // per document
  // Kept apart from body and size, which still hold these documents: scorers yield deleted
  // documents, and just the live counts leave them out.
  std::set<uint32_t> deleted;
};

// The index and the models are filled side by side in one loop, so models[ord] describes the
// segment that the searcher returns for ord. Adding to one without the other would compare a
// segment with the wrong model.
struct RandomIndex {
  TestIndex index;
  std::vector<SegmentModel> models;

  // One generator drives every choice, so a seed fixes the whole index. A draw added in the middle
  // changes everything generated after it.
  explicit RandomIndex(uint64_t seed) {
    std::mt19937_64 rng(seed);
    const int segments = 1 + static_cast<int>(rng() % 3);
    for (int s = 0; s < segments; ++s) {
      SegmentModel m;
      // The sizes cover an empty segment, a single document, one document less than a 64-document
      // block, and segments longer than the 4,096 documents of a union window.
      const uint32_t sizes[] = {0, 1, 63, 300, 2000, 5000, 9000};
      m.max_doc = sizes[rng() % 7];
      SegmentContent c;
      c.max_doc = m.max_doc;
      auto& body = c.fields[kBody.id];
      body.lengths.resize(m.max_doc);
      // Lengths run from 1 to 40. A length of 0 would make the modulo in the frequency draw below
      // divide by zero.
      for (uint32_t d = 0; d < m.max_doc; ++d) body.lengths[d] = 1 + rng() % 40;
      for (int t = 0; t < kTerms; ++t) {
        // From absent to dense, with lists long enough for several blocks.
        const double densities[] = {0.0, 0.0005, 0.01, 0.05, 0.2, 0.5, 0.9};
        const double p = densities[rng() % 7];
        std::vector<TestPosting> list;
        // Documents are visited in ascending order, so each posting list comes out sorted without
        // a separate sort.
        for (uint32_t d = 0; d < m.max_doc; ++d) {
          if (std::uniform_real_distribution<double>(0, 1)(rng) < p) {
            // A frequency is at most 5 and at most the length of the document: a length of 3 gives
            // 1 to 3, a length of 30 gives 1 to 5.
            const uint32_t tf = 1 + rng() % std::min<uint32_t>(5, body.lengths[d]);
            list.push_back({d, tf, {}});
            m.body[term_name(t)].insert(d);
          }
        }
        // A term without postings is left out of the segment altogether, as it is in the model.
        // Queries for it then exercise the absent-term path.
        if (!list.empty()) body.terms[core::testing::text_value(term_name(t))] = std::move(list);
      }
      auto& size = c.fields[kSize.id];
      // Each document gets exactly one value from 0 to 99. The model keeps it by document, the
      // index by encoded value, so the range query and its model reach the answer from opposite
      // sides.
      for (uint32_t d = 0; d < m.max_doc; ++d) {
        const uint64_t v = rng() % 100;
        m.size.push_back(v);
        size.terms[schema::encode_u64_value(v)].push_back({d, 1, {}});
      }
      std::vector<uint32_t> deleted;
      // About one segment in three keeps all its documents; in the others about one document in
      // ten is deleted. Both the path with deletions and the one without get covered.
      if (rng() % 3 != 0) {
        for (uint32_t d = 0; d < m.max_doc; ++d) {
          if (rng() % 10 == 0) {
            deleted.push_back(d);
            m.deleted.insert(d);
          }
        }
      }
      // The content goes in before the model is moved away, and both are appended in the same
      // pass, which keeps their ordinals equal.
      index.add_content(c, deleted);
      models.push_back(std::move(m));
    }
  }
};

// A query with the model of its documents (per segment) and of its score.
struct Case {
  QueryPtr query;
  // Returns the matching documents with the deleted ones still in; callers subtract those where a
  // live count is wanted.
  std::function<std::set<uint32_t>(const SegmentModel&)> docs;
  std::string text;
};

Case term_case(int t) {
  // The name is captured by value below, because the returned model function outlives this call.
  const std::string name = term_name(t);
  return {std::make_unique<TermQuery>(testing::body_term(name), schema::IndexRecordOption::WithFreqs),
          [name](const SegmentModel& m) {
            auto it = m.body.find(name);
            return it == m.body.end() ? std::set<uint32_t>{} : it->second;
          },
          name};
}

Case all_case() {
  return {std::make_unique<AllQuery>(),
          [](const SegmentModel& m) {
            std::set<uint32_t> s;
            for (uint32_t d = 0; d < m.max_doc; ++d) s.insert(d);
            return s;
          },
          "all"};
}

// The bounds are half-open: lo matches and hi does not. Equal bounds, such as 50 and 50, match
// nothing.
Case range_case(uint64_t lo, uint64_t hi) {
  return {std::make_unique<RangeQuery>(RangeQuery::new_u64_bounds("size", ValueBound<uint64_t>::included(lo),
                                                                  ValueBound<uint64_t>::excluded(hi))),
          [lo, hi](const SegmentModel& m) {
            std::set<uint32_t> s;
            for (uint32_t d = 0; d < m.max_doc; ++d)
              if (m.size[d] >= lo && m.size[d] < hi) s.insert(d);
            return s;
          },
          "size[" + std::to_string(lo) + "," + std::to_string(hi) + ")"};
}

// Terms t1 and t3 through a pattern.
Case regex_case() {
  return {std::make_unique<RegexQuery>(*RegexQuery::from_pattern("t[13]", kBody)),
          [](const SegmentModel& m) {
            std::set<uint32_t> s;
            // The pattern matches the union of both terms. Either can be missing from a segment,
            // and a document holding both enters the set once.
            for (const char* n : {"t1", "t3"}) {
              auto it = m.body.find(n);
              if (it != m.body.end()) s.insert(it->second.begin(), it->second.end());
            }
            return s;
          },
          "regex"};
}

// Five of the eight draws fall through to a term; the all, range and regex leaves take one each.
Case random_leaf(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0: return all_case();
    case 1: {
      const uint64_t lo = rng() % 100;
      // The width may be 0, which gives an empty range, and the upper end may pass the largest
      // stored value: 95 plus 20 gives [95,115), which matches 95 to 99.
      return range_case(lo, lo + rng() % 30);
    }
    case 2: return regex_case();
    default: return term_case(static_cast<int>(rng() % kTerms));
  }
}

// Builds the query and its set model from the same draws. It takes 0 to 4 clauses, so the empty
// boolean query is covered too, and depth bounds the nesting: with depth 1 a clause may itself be
// boolean, but its own clauses are leaves.
Case boolean_case(std::mt19937_64& rng, int depth) {
  const size_t n = rng() % 5;
  std::vector<BooleanQuery::Clause> clauses;
  std::vector<std::pair<ClauseKind, std::function<std::set<uint32_t>(const SegmentModel&)>>> parts;
  std::string text = "(";
  for (size_t i = 0; i < n; ++i) {
    const ClauseKind kind = static_cast<ClauseKind>(rng() % 3);
    // At depth 0 the condition stops before its random draw, so no number is consumed there.
    Case leaf = depth > 0 && rng() % 4 == 0 ? boolean_case(rng, depth - 1) : random_leaf(rng);
    text += std::string(clause_kind_name(kind)) + ":" + leaf.text + " ";
    // This moves just the query out of the leaf; its model function is still intact and is copied
    // on the next line.
    clauses.emplace_back(kind, std::move(leaf.query));
    parts.emplace_back(kind, leaf.docs);
  }
  text += ")";
  // The parts are captured by value, since the function is called long after this frame is gone.
  auto docs = [parts](const SegmentModel& m) {
    // The optional tells "no Must clause" from "Must clauses that match nothing". With a plain
    // empty set, a failed Must would wrongly fall back to the Should documents.
    std::optional<std::set<uint32_t>> must;
    std::set<uint32_t> should, excluded;
    bool has_should = false;
    for (const auto& [kind, f] : parts) {
      const std::set<uint32_t> s = f(m);
      if (kind == ClauseKind::Must) {
        if (!must) {
          must = s;
        } else {
          // The intersection goes into a fresh set because its output may not overlap the sets it
          // is reading.
          std::set<uint32_t> both;
          std::set_intersection(must->begin(), must->end(), s.begin(), s.end(), std::inserter(both, both.end()));
          must = std::move(both);
        }
      } else if (kind == ClauseKind::Should) {
        has_should = true;
        should.insert(s.begin(), s.end());
      } else {
        excluded.insert(s.begin(), s.end());
      }
    }
    // Once a Must clause exists, Should clauses no longer decide which documents match. Must
    // {2,5}, Should {5,9} and excluded {2} give {5}; without the Must the result would be {5,9}. A
    // query with neither kind matches nothing, whatever it excludes.
    std::set<uint32_t> positive = must ? *must : (has_should ? should : std::set<uint32_t>{});
    std::set<uint32_t> out;
    std::set_difference(positive.begin(), positive.end(), excluded.begin(), excluded.end(),
                        std::inserter(out, out.end()));
    return out;
  };
  return {std::make_unique<BooleanQuery>(std::move(clauses)), docs, text};
}

// A new scorer already stands on its first document, so the loop reads doc() before it advances.
// The scorer is used up afterwards.
std::vector<uint32_t> walk(Scorer& s) {
  std::vector<uint32_t> out;
  for (DocId d = s.doc(); d != TERMINATED; d = s.advance()) out.push_back(d);
  return out;
}

// Runs one query, with and without scoring, through each way of reading its matches and compares
// them with the model. An ASSERT that fails here leaves just this function, which is why the
// calling test checks for failures itself.
void check_case(const RandomIndex& ri, const core::Searcher& searcher, const Case& c, std::mt19937_64& rng) {
  SCOPED_TRACE(c.text);
  for (const bool scoring : {false, true}) {
    // Both modes must match the same documents; the mode may change the scores and the scorers
    // chosen, not the result set.
    const ScoringMode mode = scoring ? ScoringMode::enabled(searcher) : ScoringMode::disabled(searcher.schema());
    auto weight = c.query->weight(mode);
    ASSERT_TRUE(weight.ok()) << weight.error().display();
    for (size_t ord = 0; ord < ri.models.size(); ++ord) {
      const SegmentModel& m = ri.models[ord];
      const core::SegmentReader& reader = searcher.segment_reader(static_cast<uint32_t>(ord));
      const std::set<uint32_t> expected_set = c.docs(m);
      // The ordered set becomes a sorted vector, which can be compared with the collected
      // documents directly and searched by binary search below.
      const std::vector<uint32_t> expected(expected_set.begin(), expected_set.end());
      uint32_t alive = 0;
      for (uint32_t d : expected) alive += m.deleted.contains(d) ? 0 : 1;

      auto scorer = (*weight)->scorer(reader, 1.0f);
      ASSERT_TRUE(scorer.ok());
      // The expectation includes deleted documents: dropping them is not the scorer's work.
      EXPECT_EQ(walk(**scorer), expected);

      std::vector<uint32_t> scored;
      ASSERT_TRUE((*weight)->for_each(reader, [&](DocId d, float) { scored.push_back(d); }).ok());
      EXPECT_EQ(scored, expected);

      std::vector<uint32_t> blocks;
      size_t calls = 0;
      ASSERT_TRUE((*weight)->for_each_no_score(reader, [&](std::span<const DocId> b) {
                               ++calls;
                               // An ASSERT in a lambda returns from the lambda alone, and it needs
                               // a void return type, which this callback has.
                               ASSERT_LE(b.size(), 64u);
                               blocks.insert(blocks.end(), b.begin(), b.end());
                             }).ok());
      EXPECT_EQ(blocks, expected);
      // The loop ends with a block shorter than 64, which may be empty. 130 matches give 64, 64
      // and 2, so 3 calls; 128 give 64, 64 and 0, also 3; no matches give 1.
      EXPECT_EQ(calls, expected.size() / 64 + 1);

      std::vector<uint32_t> pruned;
      ASSERT_TRUE((*weight)->for_each_pruning(kLowestScore, reader, [&](DocId d, float) {
                               pruned.push_back(d);
                               // The callback's return value is the next threshold. Holding it at
                               // the lowest score means nothing may be pruned, so the full list is
                               // expected.
                               return kLowestScore;
                             }).ok());
      EXPECT_EQ(pruned, expected);

      EXPECT_EQ(*(*weight)->count(reader), alive);

      // Random seeks and steps against the model's lower bounds.
      auto s = *(*weight)->scorer(reader, 1.0f);
      DocId current = s->doc();
      for (int step = 0; step < 40 && current != TERMINATED; ++step) {
        if (rng() % 3 == 0) {
          // The expected document is looked up before the scorer moves, while current is still the
          // old one. With matches {3,9,20} and current 3, upper_bound finds 9.
          auto it = std::upper_bound(expected.begin(), expected.end(), current);
          current = s->advance();
          ASSERT_EQ(current, it == expected.end() ? TERMINATED : *it);
        } else {
          // The target lies at least one above the current document. Short jumps reach up to 50
          // ahead and tend to stay close by; long ones reach up to 6,000 and can leave a union's
          // window.
          const DocId target = current + 1 + static_cast<DocId>(rng() % (rng() % 2 ? 50 : 6000));
          // Unlike a step, a seek may land on the target itself, hence lower_bound and not
          // upper_bound.
          auto it = std::lower_bound(expected.begin(), expected.end(), target);
          current = s->seek(target);
          ASSERT_EQ(current, it == expected.end() ? TERMINATED : *it) << "seek " << target;
        }
      }
      // A seek at or below the current document changes nothing.
      if (current != TERMINATED) {
        EXPECT_EQ(s->seek(current), current);
        EXPECT_EQ(s->seek(current / 2), current);
      }
      // Counting starts at the current document and uses up the scorer, so it needs a new one
      // standing on the first match.
      auto counted = *(*weight)->scorer(reader, 1.0f);
      EXPECT_EQ(counted->count_including_deleted(), expected.size());
    }
    // The count of the whole query adds up live matches over the segments, so it is checked once
    // per mode, outside the segment loop.
    auto total = c.query->count(searcher);
    ASSERT_TRUE(total.ok());
    uint64_t expected_total = 0;
    for (const SegmentModel& m : ri.models)
      for (uint32_t d : c.docs(m)) expected_total += m.deleted.contains(d) ? 0 : 1;
    EXPECT_EQ(*total, expected_total);
  }
}

TEST(ScorerModel, EveryQueryKindMatchesTheSetModel) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    const RandomIndex ri(seed);
    const core::Searcher searcher = ri.index.searcher();
    // The queries draw from their own generator, so changing how they are drawn leaves the index
    // of a seed as it was.
    std::mt19937_64 rng(seed * 977);
    for (int t = 0; t < kTerms; ++t) check_case(ri, searcher, term_case(t), rng);
    check_case(ri, searcher, all_case(), rng);
    check_case(ri, searcher, regex_case(), rng);
    check_case(ri, searcher, range_case(10, 35), rng);
    check_case(ri, searcher, range_case(50, 50), rng);
    for (int i = 0; i < 30; ++i) check_case(ri, searcher, boolean_case(rng, 1), rng);
    // Failed assertions in check_case do not stop this loop; returning here keeps one fault from
    // repeating for each later seed.
    if (::testing::Test::HasFailure()) return;
  }
}

// The score of a document under a boolean query of term clauses: the sum of the scores of the
// positive clauses on it (each taken from its own term weight).
TEST(ScorerModel, BooleanScoresAreTheSumsOfTheTermScores) {
  for (uint64_t seed = 20; seed < 26; ++seed) {
    SCOPED_TRACE(seed);
    const RandomIndex ri(seed);
    const core::Searcher searcher = ri.index.searcher();
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 20; ++round) {
      std::vector<std::pair<ClauseKind, int>> picks;
      const size_t n = 2 + rng() % 4;
      // Clauses may repeat a term. Each one still counts on its own: a term picked twice that
      // scores 0.5 on a document contributes 1.0.
      for (size_t i = 0; i < n; ++i) picks.emplace_back(static_cast<ClauseKind>(rng() % 2), static_cast<int>(rng() % kTerms));
      std::vector<BooleanQuery::Clause> clauses;
      for (const auto& [kind, t] : picks)
        clauses.emplace_back(kind, std::make_unique<TermQuery>(testing::body_term(term_name(t)),
                                                               schema::IndexRecordOption::WithFreqs));
      const BooleanQuery q(std::move(clauses));
      auto weight = *q.weight(ScoringMode::enabled(searcher));
      for (size_t ord = 0; ord < ri.models.size(); ++ord) {
        const core::SegmentReader& reader = searcher.segment_reader(static_cast<uint32_t>(ord));
        // Per clause: document -> score.
        std::vector<std::map<uint32_t, float>> clause_scores;
        // Scores are stored by clause and not by term, so that repeated terms are summed twice.
        // Each weight comes from the same searcher and so uses the same collection statistics.
        for (const auto& [kind, t] : picks) {
          TermQuery tq(testing::body_term(term_name(t)), schema::IndexRecordOption::WithFreqs);
          auto tw = *tq.weight(ScoringMode::enabled(searcher));
          std::map<uint32_t, float> m;
          ASSERT_TRUE(tw->for_each(reader, [&](DocId d, float s) { m[d] = s; }).ok());
          clause_scores.push_back(std::move(m));
        }
        const bool has_must = std::any_of(picks.begin(), picks.end(), [](auto& p) { return p.first == ClauseKind::Must; });
        std::map<uint32_t, float> got;
        ASSERT_TRUE(weight->for_each(reader, [&](DocId d, float s) { got[d] = s; }).ok());
        for (const auto& [d, s] : got) {
          double expected = 0;
          for (size_t i = 0; i < picks.size(); ++i) {
            auto it = clause_scores[i].find(d);
            if (picks[i].first == ClauseKind::Must) {
              // A document the boolean query yields has to match each Must clause; a Should clause
              // may be missing and then adds nothing.
              ASSERT_NE(it, clause_scores[i].end());
            }
            if (it != clause_scores[i].end()) expected += it->second;
          }
          // The tolerance is needed because the scorer may add its floats in another order than
          // this double sum. It is absolute up to a score of 1 and relative above: a score of 20
          // may differ by 0.0002.
          EXPECT_NEAR(s, expected, 1e-5 * std::max(1.0, expected)) << "doc " << d << " must " << has_must;
        }
      }
    }
  }
}

// Top-k through block-max pruning equals the top-k of scoring every document of the union.
TEST(ScorerModel, PrunedTopKEqualsExhaustiveTopK) {
  int disjunctions = 0;
  // Each seed runs 50 rounds, so 20 seeds reach the 1,000 disjunctions. The counter sits in the
  // inner loop's header and therefore also advances when a round without matches is skipped.
  for (uint64_t seed = 100; disjunctions < 1000; ++seed) {
    const RandomIndex ri(seed);
    const core::Searcher searcher = ri.index.searcher();
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 50; ++round, ++disjunctions) {
      std::vector<BooleanQuery::Clause> clauses;
      const size_t n = 2 + rng() % 5;
      for (size_t i = 0; i < n; ++i)
        clauses.emplace_back(ClauseKind::Should, std::make_unique<TermQuery>(
                                                     testing::body_term(term_name(static_cast<int>(rng() % kTerms))),
                                                     schema::IndexRecordOption::WithFreqs));
      const BooleanQuery q(std::move(clauses));
      // A small k lets the threshold rise early and prunes much; 100 can exceed the number of
      // matches, so that the page holds them all.
      const size_t k = std::vector<size_t>{1, 3, 10, 100}[rng() % 4];
      SCOPED_TRACE(q.debug() + " k=" + std::to_string(k));
      auto pruned = searcher.search(q, collector::TopDocs(k));
      ASSERT_TRUE(pruned.ok());

      // Exhaustive: every live match scored through the union.
      auto weight = *q.weight(ScoringMode::enabled(searcher));
      std::vector<std::pair<float, core::DocAddress>> all;
      std::map<core::DocAddress, float> score_of;
      for (uint32_t ord = 0; ord < ri.models.size(); ++ord) {
        const core::SegmentReader& reader = searcher.segment_reader(ord);
        // The clauses are combined directly, which gives a scorer that knows of no threshold. The
        // cast is unchecked and relies on a boolean query producing a BooleanWeight.
        ScorerPtr s = box_combined(
            *static_cast<const BooleanWeight&>(*weight).combine_clauses(reader, 1.0f, CombinerForm::Summing),
            CombinerForm::Summing);
        for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) {
          // The union also yields deleted documents, while a search returns live ones, so they are
          // dropped before ranking.
          if (!reader.is_alive(d)) continue;
          all.emplace_back(s->score(), core::DocAddress{ord, d});
          score_of[{ord, d}] = s->score();
        }
      }
      std::sort(all.begin(), all.end(), [](auto& a, auto& b) {
        // Equal scores are ordered by the lower address, which makes the ranking fully determined.
        return a.first != b.first ? a.first > b.first : a.second < b.second;
      });
      ASSERT_EQ(pruned->size(), std::min(k, all.size()));
      if (all.empty()) continue;
      // The list is not empty here, so the index is valid: with k = 10 and 4 matches the threshold
      // is the score of all[3].
      const float kth = all[std::min(k, all.size()) - 1].first;
      // Rounding can differ between the two paths, so documents this close to the k-th score may
      // trade places without being wrong.
      const auto eps = [](float x) { return 1e-5f * std::max(1.0f, std::abs(x)); };
      std::set<core::DocAddress> in_page;
      for (const auto& [score, address] : *pruned) {
        // Checked first because the operator[] below would insert a missing address with score 0.
        ASSERT_TRUE(score_of.contains(address));
        EXPECT_NEAR(score, score_of[address], eps(score));
        EXPECT_GE(score_of[address], kth - eps(kth));
        in_page.insert(address);
      }
      // Everything clearly above the k-th score is on the page.
      for (const auto& [score, address] : all) {
        // The list is sorted by falling score, so nothing after the first document inside the
        // tolerance can be clearly above the k-th score.
        if (score <= kth + eps(kth)) break;
        EXPECT_TRUE(in_page.contains(address)) << core::debug_string(address);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace morvane::query
