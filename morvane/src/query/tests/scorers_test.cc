// Edge cases of the doc-set defaults, the simple scorers, unions and intersections.
#include <gtest/gtest.h>

#include <typeinfo>

#include "morvane/src/query/all_query.h"
#include "morvane/src/query/bitset/bitset_doc_set.h"
#include "morvane/src/query/boolean_query/intersection.h"
#include "morvane/src/query/boolean_query/union.h"
#include "morvane/src/query/term_query.h"
#include "morvane/src/query/tests/query_test_util.h"
#include "morvane/src/query/weight.h"

namespace morvane::query {
namespace {

// A scorer over a fixed list of (document, score), using the default seek, fill and counts.
class ListScorer final : public Scorer {
 public:
  // Documents must come in ascending order without repeats. The hint is independent of the list's
  // length, so a test can steer the choices that unions and intersections base on estimates.
  explicit ListScorer(std::vector<std::pair<DocId, float>> docs, uint32_t hint = 0)
      : docs_(std::move(docs)), hint_(hint) {}
  DocId advance() override {
    // The position stops at the end of the list, so advancing again keeps returning TERMINATED.
    if (i_ < docs_.size()) ++i_;
    return doc();
  }
  DocId doc() const override { return i_ < docs_.size() ? docs_[i_].first : TERMINATED; }
  uint32_t size_hint() const override { return hint_; }
  // Valid only while the scorer stands on a document; at the end there is no entry to read.
  float score() override { return docs_[i_].second; }

 private:
  std::vector<std::pair<DocId, float>> docs_;
  uint32_t hint_;
  size_t i_ = 0;
};

// Gives each document the same score, so a sum in a test shows which parts contributed.
ScorerPtr list(std::vector<DocId> docs, float score = 1.0f, uint32_t hint = 0) {
  std::vector<std::pair<DocId, float>> v;
  for (DocId d : docs) v.emplace_back(d, score);
  return std::make_unique<ListScorer>(std::move(v), hint);
}

// Half-open: range(0, 3) is 0, 1, 2, and equal bounds give an empty list.
std::vector<DocId> range(DocId from, DocId to) {
  std::vector<DocId> v;
  for (DocId d = from; d < to; ++d) v.push_back(d);
  return v;
}

// Records one size per callback, including a final empty block, and uses up the doc set.
std::vector<size_t> block_sizes(DocSet& s) {
  std::vector<size_t> sizes;
  for_each_no_score_scorer(s, [&](std::span<const DocId> b) { sizes.push_back(b.size()); });
  return sizes;
}

TEST(DocSetDefaults, BlockLoopEndsWithAShortOrEmptyBlock) {
  // A block shorter than 64 marks the end. After an exact multiple of 64 that mark has to be an
  // empty block, as for 64 and 128; an empty list gives just that one block.
  const std::pair<DocId, std::vector<size_t>> cases[] = {
      {0, {0}}, {1, {1}}, {63, {63}}, {64, {64, 0}}, {65, {64, 1}}, {128, {64, 64, 0}}};
  for (const auto& [n, expected] : cases) {
    auto s = list(range(0, n));
    EXPECT_EQ(block_sizes(*s), expected) << n;
  }
}

TEST(DocSetDefaults, SeeksAndTerminatedStayPut) {
  auto s = list({3, 9, 20});
  // The scorer already stands on 3, so a target below it leaves it there.
  EXPECT_EQ(s->seek(2), 3u);
  EXPECT_EQ(s->seek(9), 9u);
  EXPECT_EQ(s->seek(4), 9u);  // below the current document: no move
  EXPECT_EQ(s->seek(21), TERMINATED);
  EXPECT_EQ(s->advance(), TERMINATED);
  // The end is final: a target that the list once held a successor for does not bring the scorer
  // back.
  EXPECT_EQ(s->seek(5), TERMINATED);
  EXPECT_EQ(s->seek(0xFFFFFFFFu), TERMINATED);
}

TEST(DocSetDefaults, PruningLoopSkipsScoresEqualToTheThreshold) {
  std::vector<std::pair<DocId, float>> docs = {{0, 1.0f}, {1, 2.0f}, {2, 2.0f}, {3, 1.5f}, {4, 3.0f}};
  ListScorer s(docs);
  std::vector<DocId> passed;
  for_each_pruning_scorer(kLowestScore, s, [&](DocId d, float score) {
    passed.push_back(d);
    // The return value becomes the new threshold, and a score has to exceed it to be passed on.
    // The floor of 1.5 lifts the threshold above document 0's own score of 1.0.
    return std::max(score, 1.5f);
  });
  // 0 passes (threshold lowest), then threshold 1.5: 1 passes (2.0), threshold 2.0: 2 and 3 not.
  EXPECT_EQ(passed, (std::vector<DocId>{0, 1, 4}));
}

TEST(DocSetDefaults, CountsFromTheCurrentDocument) {
  common::BitSet alive = common::BitSet::new_full(10);
  alive.remove(4);
  alive.remove(7);
  const auto alive_ro = common::ReadOnlyBitSet::from_bitset(alive);
  auto s = list({1, 4, 6, 7, 9});
  // Moves past document 1, leaving 4, 6, 7 and 9. Of these 4 and 7 are deleted, so 2 are counted.
  s->advance();
  EXPECT_EQ(s->count(alive_ro), 2u);
  EXPECT_EQ(s->doc(), TERMINATED);
  auto t = list({1, 4, 6, 7, 9});
  t->seek(5);
  // The seek stopped on 6, so 6, 7 and 9 count. No alive set is involved, and the deleted 7 is
  // included.
  EXPECT_EQ(t->count_including_deleted(), 3u);
}

TEST(SimpleScorers, MatchNoneAndFixedScore) {
  MatchNoneScorer none;
  DocBuffer buffer;
  EXPECT_EQ(none.doc(), TERMINATED);
  EXPECT_EQ(none.fill_buffer(buffer), 0u);
  EXPECT_EQ(none.count_including_deleted(), 0u);
  EXPECT_EQ(none.score(), 0.0f);
  // The wrapped list scores 1.0 throughout; the wrapper answers 3.5 and passes only the movement
  // on.
  FixedScoreScorer fixed(list({2, 5}), 3.5f);
  EXPECT_EQ(fixed.doc(), 2u);
  EXPECT_EQ(fixed.score(), 3.5f);
  EXPECT_EQ(fixed.advance(), 5u);
  EXPECT_EQ(fixed.score(), 3.5f);
}

TEST(AllScorer, VisitsEveryDocumentAndCountsTheRest) {
  AllScorer s(3, 2.0f);
  EXPECT_EQ(s.doc(), 0u);
  EXPECT_EQ(s.score(), 2.0f);
  EXPECT_EQ(s.advance(), 1u);
  // The scorer stands on 1, so the rest is 1 and 2: the current document belongs to the count.
  EXPECT_EQ(s.count_including_deleted(), 2u);
  EXPECT_EQ(s.doc(), TERMINATED);

  AllScorer empty(0, 1.0f);
  EXPECT_EQ(empty.doc(), TERMINATED);
  AllScorer big(200, 1.0f);
  EXPECT_EQ(big.seek(150), 150u);
  EXPECT_EQ(big.seek(199), 199u);
  // With 200 documents the last id is 199, so 200 is already past the end.
  EXPECT_EQ(big.seek(200), TERMINATED);
  AllScorer blocks(130, 1.0f);
  EXPECT_EQ(block_sizes(blocks), (std::vector<size_t>{64, 64, 2}));
  AllScorer from(130, 1.0f);
  from.seek(100);
  DocBuffer buffer;
  // Filling starts at the current document: 100 to 129 make 30, fewer than a full buffer, and the
  // scorer is left at the end.
  ASSERT_EQ(from.fill_buffer(buffer), 30u);
  EXPECT_EQ(buffer[0], 100u);
  EXPECT_EQ(buffer[29], 129u);
  EXPECT_EQ(from.doc(), TERMINATED);
}

TEST(BitSetDocSet, WalksSetBitsAndJumpsWords) {
  EXPECT_EQ(BitSetDocSet(common::BitSet::new_empty(300)).doc(), TERMINATED);
  // A capacity of 0 has no word to look at, unlike the case above, where the words exist but are
  // empty.
  EXPECT_EQ(BitSetDocSet(common::BitSet::new_empty(0)).doc(), TERMINATED);
  common::BitSet zero = common::BitSet::new_empty(10);
  zero.insert(0);
  // Document 0 is a valid position and must not be taken for "nothing found".
  EXPECT_EQ(BitSetDocSet(zero).doc(), 0u);

  common::BitSet bits = common::BitSet::new_empty(400);
  // In 64-bit words these bits lie in words 0, 1, 2, 2, 4 and 6, which leaves words 3 and 5 empty
  // for the walk to jump over.
  for (uint32_t d : {3u, 70u, 130u, 131u, 300u, 399u}) bits.insert(d);
  BitSetDocSet s(bits);
  EXPECT_EQ(s.size_hint(), 6u);
  EXPECT_EQ(s.doc(), 3u);
  EXPECT_EQ(s.advance(), 70u);
  // Word 2 holds 130 and 131, below the target: the seek moves on to the next non-empty word.
  EXPECT_EQ(s.seek(132), 300u);
  EXPECT_EQ(s.seek(10), 300u);
  EXPECT_EQ(s.advance(), 399u);
  EXPECT_EQ(s.advance(), TERMINATED);
  BitSetDocSet t(bits);
  EXPECT_EQ(t.seek(400), TERMINATED);
  BitSetDocSet u(bits);
  // The target shares its word with 130, so the lower bit has to be passed over within the word.
  EXPECT_EQ(u.seek(131), 131u);
}

// The template argument picks the scoring: true adds up the scores of the parts on a document,
// false gives each document 1.0.
template <bool kSumming>
std::unique_ptr<Union<ScorerPtr, kSumming>> union_of(std::vector<ScorerPtr> parts) {
  return std::make_unique<Union<ScorerPtr, kSumming>>(std::move(parts));
}

TEST(Union, StartsTerminatedWhenEveryPartIs) {
  std::vector<ScorerPtr> p;
  // The hints claim 9 and 3 documents although both lists are empty. A part that starts at the end
  // drops out, so its hint must not reach the union's estimate.
  p.push_back(list({}, 1.0f, 9));
  p.push_back(list({}, 1.0f, 3));
  auto u = union_of<true>(std::move(p));
  EXPECT_EQ(u->doc(), TERMINATED);
  EXPECT_EQ(u->size_hint(), 0u);
}

TEST(Union, ADocumentOfTwoPartsComesOnceWithTheSumOrOne) {
  std::vector<ScorerPtr> p;
  p.push_back(list({1, 5}, 0.5f, 2));
  p.push_back(list({5, 9}, 0.25f, 7));
  auto u = union_of<true>(std::move(p));
  EXPECT_EQ(u->doc(), 1u);
  EXPECT_EQ(u->score(), 0.5f);
  EXPECT_EQ(u->advance(), 5u);
  // 0.5 and 0.25 are exact in binary, so the sum can be compared for equality.
  EXPECT_EQ(u->score(), 0.75f);
  EXPECT_EQ(u->advance(), 9u);
  EXPECT_EQ(u->advance(), TERMINATED);

  std::vector<ScorerPtr> q;
  q.push_back(list({1, 5}, 0.5f));
  q.push_back(list({5, 9}, 0.25f));
  auto v = union_of<false>(std::move(q));
  EXPECT_EQ(v->seek(5), 5u);
  // The parts would add up to 0.75 here; the form without summing ignores their scores.
  EXPECT_EQ(v->score(), 1.0f);
}

TEST(Union, WindowsAndSeeks) {
  // 0 and 4096 fall in different windows; the part outside the first window still counts in the
  // size estimate.
  std::vector<ScorerPtr> p;
  p.push_back(list({0, 4096}, 1.0f, 8));
  p.push_back(list({1}, 1.0f, 3));
  auto u = union_of<false>(std::move(p));
  // The estimate is that of the largest part, 8, and not the sum of 11.
  EXPECT_EQ(u->size_hint(), 8u);
  EXPECT_EQ(u->doc(), 0u);
  EXPECT_EQ(u->advance(), 1u);
  EXPECT_EQ(u->advance(), 4096u);
  EXPECT_EQ(u->advance(), TERMINATED);

  // From a window starting at 10: a target 4,095 above stays in the window, 4,096 above does not.
  for (const DocId target : {DocId{10 + 4095}, DocId{10 + 4096}}) {
    std::vector<ScorerPtr> q;
    q.push_back(list({10, 20, 4104, 4105, 4106, 9000}, 1.0f));
    q.push_back(list({15, 4105, 4107, 9001}, 2.0f));
    auto v = union_of<true>(std::move(q));
    // 4105 is in both lists and scores 1 + 2 = 3. 4106 is in the first list alone and scores 1,
    // and the next document, 4107, comes from the second. The results must be the same whether or
    // not the seek leaves the window.
    EXPECT_EQ(v->seek(target), target == 4105u ? 4105u : 4106u);
    EXPECT_EQ(v->score(), target == 4105u ? 3.0f : 1.0f);
    EXPECT_EQ(v->advance(), target == 4105u ? 4106u : 4107u);
    EXPECT_EQ(v->seek(100), v->doc());  // below: nothing changes
  }

  // Counting after some documents were read counts the current one and those after it.
  std::vector<ScorerPtr> r;
  r.push_back(list({1, 2, 3, 5000, 9000}));
  r.push_back(list({2, 4, 12000}));
  auto w = union_of<true>(std::move(r));
  w->advance();  // 2
  // The lists hold 7 distinct documents over several windows, with the shared 2 counted once.
  // Having moved from 1 to 2, the union has 2, 3, 4, 5000, 9000 and 12000 left.
  EXPECT_EQ(w->count_including_deleted(), 6u);
  EXPECT_EQ(w->advance(), TERMINATED);
}

TEST(Intersection, AlignsOrSaysNothing) {
  std::vector<ScorerPtr> none;
  none.push_back(list({1, 2, 3}, 1.0f, 3));
  none.push_back(list({}, 1.0f, 0));
  // One part without documents settles the result, so no intersection is built at all.
  EXPECT_NE(dynamic_cast<MatchNoneScorer*>(conjunction_of(std::move(none)).get()), nullptr);

  std::vector<ScorerPtr> one;
  one.push_back(list({4}));
  // The address is taken before the move, to show that a single part is handed back as it is and
  // not wrapped.
  Scorer* only = one[0].get();
  EXPECT_EQ(conjunction_of(std::move(one)).get(), only);

  std::vector<ScorerPtr> three;
  three.push_back(list({1, 5, 7, 9, 12}, 1.0f, 5));
  three.push_back(list({5, 9, 12}, 2.0f, 3));
  // The documents common to the three lists are 5, 9 and 12; 11 is in this one alone, so the seek
  // to 10 below has to go on to 12.
  three.push_back(list({0, 5, 9, 11, 12}, 0.125f, 5));
  auto s = conjunction_of(std::move(three));
  EXPECT_EQ(typeid(*s), typeid(Intersection<ScorerPtr>));
  EXPECT_EQ(s->doc(), 5u);
  EXPECT_EQ(s->size_hint(), 3u);  // the rarest part leads
  // 1 + 2 + 0.125, each part counted once and exact in binary.
  EXPECT_EQ(s->score(), 3.125f);
  EXPECT_EQ(s->seek(2), 5u);
  EXPECT_EQ(s->seek(10), 12u);
  EXPECT_EQ(s->advance(), TERMINATED);
}

TEST(Intersection, EqualEstimatesKeepClauseOrder) {
  // The leaders are the first two parts; the third only confirms, so it is never advanced past
  // what a confirmation needs.
  std::vector<ScorerPtr> p;
  p.push_back(list({1, 2, 3}, 1.0f, 5));
  p.push_back(list({1, 2, 3}, 2.0f, 5));
  auto third = std::make_unique<ListScorer>(std::vector<std::pair<DocId, float>>{{1, 4.0f}, {3, 4.0f}}, 5);
  // Ownership moves into the intersection, so this pointer is valid as long as s lives.
  ListScorer* third_ptr = third.get();
  p.push_back(std::move(third));
  auto s = conjunction_of(std::move(p));
  EXPECT_EQ(s->doc(), 1u);
  EXPECT_EQ(s->score(), 7.0f);
  // The leaders agree on 2, but the third part seeks from 1 to 3 and rejects it. The leaders then
  // move on to 3, where the three meet.
  EXPECT_EQ(s->advance(), 3u);
  EXPECT_EQ(third_ptr->doc(), 3u);
}

TEST(Intersection, TermLeadersAreHeldByValue) {
  testing::TestIndex t;
  std::vector<core::testing::TestDocument> docs;
  for (int i = 0; i < 300; ++i) {
    std::vector<std::string> words = {"a"};
    // Out of 300 documents "a" is in 300, "b" in 150 and "c" in 100, so "c" is the rarest. The
    // three meet on multiples of 6.
    if (i % 2 == 0) words.push_back("b");
    if (i % 3 == 0) words.push_back("c");
    docs.push_back(testing::body_doc(words));
  }
  t.add(docs);
  const core::Searcher searcher = t.searcher();
  // The query and the weight are gone when this returns, so the scorer must not depend on them.
  // The searcher has to outlive it.
  auto scorer = [&](const char* term) {
    TermQuery q(testing::body_term(term), schema::IndexRecordOption::WithFreqs);
    return *(*q.weight(ScoringMode::enabled(searcher)))->scorer(searcher.segment_reader(0), 1.0f);
  };
  std::vector<ScorerPtr> terms;
  terms.push_back(scorer("a"));
  terms.push_back(scorer("b"));
  terms.push_back(scorer("c"));
  // The scores are read before the scorers are moved away. Each of them stands on document 0,
  // where the intersection starts as well.
  const float sc = terms[2]->score(), sb = terms[1]->score(), sa = terms[0]->score();
  auto s = conjunction_of(std::move(terms));
  EXPECT_EQ(typeid(*s), typeid(Intersection<postings::TermScorer>));
  EXPECT_EQ(s->doc(), 0u);
  // c (rarest) + b, then a.
  EXPECT_EQ(s->score(), (sc + sb) + (-0.0f + sa));
  EXPECT_EQ(s->advance(), 6u);

  // A part that is not a term scorer among the two rarest forces the interface layout.
  std::vector<ScorerPtr> mixed;
  mixed.push_back(scorer("a"));
  mixed.push_back(scorer("b"));
  // The hint of 1 makes this list the rarest although it holds 300 documents, and so puts it among
  // the two leaders.
  mixed.push_back(list(range(0, 300), 1.0f, 1));
  auto m = conjunction_of(std::move(mixed));
  EXPECT_EQ(typeid(*m), typeid(Intersection<ScorerPtr>));
  EXPECT_EQ(m->advance(), 2u);
}

}  // namespace
}  // namespace morvane::query
