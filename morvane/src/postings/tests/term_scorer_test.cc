// Term scoring loops: block-max pruning against an exhaustive scan, blocks without scores, and the
// all-documents and exclusion scorers.
#include "morvane/src/postings/term_scorer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <queue>
#include <random>

#include "morvane-fst/fst.h"
#include "morvane/src/postings/tests/postings_test_util.h"

namespace morvane::postings {

using schema::IndexRecordOption;

namespace {

using IRO = IndexRecordOption;
using Bytes = std::vector<uint8_t>;

// One generated segment. `norms` holds a field norm id per document, indexed by document, and
// `total_tokens` is the sum of the decoded norms. `encoded` is built from the other members, so
// they must not change afterwards.
struct Segment {
  std::vector<testing::Posting> list;
  Bytes norms;
  uint64_t total_tokens = 0;
  testing::Encoded encoded;
};

// n must not exceed max_doc, or resizing the shuffled ids would add repeated zeros.
Segment random_segment(std::mt19937& rng, uint32_t max_doc, uint32_t n) {
  Segment s;
  s.norms.resize(max_doc);
  for (auto& id : s.norms) {
    id = static_cast<uint8_t>(rng() % 60);
    s.total_tokens += fieldnorm::from_fieldnorm_id(id);
  }
  std::vector<uint32_t> docs(max_doc);
  for (uint32_t i = 0; i < max_doc; ++i) docs[i] = i;
  // The first n entries of a shuffled list are n distinct documents; sorting them afterwards
  // restores the ascending order that postings need.
  std::shuffle(docs.begin(), docs.end(), rng);
  docs.resize(n);
  std::sort(docs.begin(), docs.end());
  for (uint32_t d : docs) {
    // Mostly small frequencies, a few large, and many exact ties.
    const uint32_t tf = rng() % 10 == 0 ? 1 + rng() % 300 : 1 + rng() % 3;
    s.list.push_back({d, tf, {}});
  }
  s.encoded = testing::encode(s.list, IRO::WithFreqs, true,
                              fieldnorm::FieldNormReader::from_bytes(common::OwnedBytes(s.norms)),
                              s.total_tokens);
  return s;
}

// `query_scale`: the query's average field norm relative to the segment's (other segments of the
// index shift it either way).
TermScorer scorer_of(const Segment& s, uint32_t max_doc, double query_scale = 1.0) {
  auto postings = testing::open(s.encoded, static_cast<uint32_t>(s.list.size()), IRO::WithFreqs,
                                IRO::WithFreqs);
  // The cursor gets the segment's own average, while the scale below changes only the weight's
  // token total. With a scale of 20 the weight assumes an average twenty times the segment's, and
  // pruning must still lose no hit.
  postings.block_cursor().set_segment_average_fieldnorm(static_cast<float>(s.total_tokens) /
                                                        static_cast<float>(max_doc));
  const auto query_tokens = static_cast<uint64_t>(static_cast<double>(s.total_tokens) * query_scale);
  return TermScorer(std::move(postings),
                    fieldnorm::FieldNormReader::from_bytes(common::OwnedBytes(s.norms)),
                    Bm25Weight::for_term(s.list.size(), max_doc, query_tokens));
}

using Hit = std::pair<float, uint32_t>;  // score, doc

// Best first; equal scores by ascending document; a total order.
bool better(const Hit& a, const Hit& b) {
  if (a.first != b.first) return a.first > b.first;
  return a.second < b.second;
}

std::vector<Hit> top_k_pruned(TermScorer scorer, size_t k) {
  // With `better` as the ordering, the top of the queue is the worst hit kept: the one to drop,
  // and the one whose score is the threshold.
  auto worse_on_top = [](const Hit& a, const Hit& b) { return better(a, b); };
  std::priority_queue<Hit, std::vector<Hit>, decltype(worse_on_top)> heap(worse_on_top);
  // Until k hits are held the callback returns the lowest float, so no document is pruned early;
  // after that it returns the k-th best score. A later document that merely ties that score would
  // lose anyway, because documents arrive in ascending order.
  for_each_pruning(std::numeric_limits<float>::lowest(), scorer, [&](uint32_t doc, float score) {
    heap.push({score, doc});
    if (heap.size() > k) heap.pop();
    return heap.size() == k ? heap.top().first : std::numeric_limits<float>::lowest();
  });
  std::vector<Hit> out;
  while (!heap.empty()) {
    out.push_back(heap.top());
    heap.pop();
  }
  std::sort(out.begin(), out.end(), better);
  return out;
}

std::vector<Hit> top_k_exhaustive(TermScorer scorer, size_t k) {
  std::vector<Hit> all;
  for_each_scored(scorer, [&](uint32_t doc, float score) { all.push_back({score, doc}); });
  std::sort(all.begin(), all.end(), better);
  // The minimum keeps resize from padding the list with zero hits when fewer than k documents
  // match.
  all.resize(std::min(all.size(), k));
  return all;
}

TEST(TermScorer, PrunedTopKEqualsExhaustiveTopK) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    const uint32_t max_doc = 5000 + rng() % 20000;
    const uint32_t n = 1 + rng() % 4000;
    const Segment s = random_segment(rng, max_doc, n);
    for (size_t k : {1, 3, 10, 100}) {
      for (double scale : {1.0, 0.05, 20.0}) {
        // Each side gets a fresh scorer because a walk uses it up. Scores are compared exactly,
        // not within a tolerance, so both loops must compute them the same way.
        ASSERT_EQ(top_k_pruned(scorer_of(s, max_doc, scale), k),
                  top_k_exhaustive(scorer_of(s, max_doc, scale), k))
            << "seed " << seed << " k " << k << " scale " << scale;
      }
    }
  }
}

TEST(TermScorer, PruningAboveEveryBoundNeverCallsBack) {
  std::mt19937 rng(5);
  const Segment s = random_segment(rng, 3000, 1000);
  TermScorer scorer = scorer_of(s, 3000);
  int calls = 0;
  // The starting threshold is twice the scorer's own upper bound, so no document can beat it.
  for_each_pruning(scorer.max_score() * 2, scorer, [&](uint32_t, float t) {
    ++calls;
    return t;
  });
  EXPECT_EQ(calls, 0);
}

TEST(TermScorer, NoScoreBlocksOf64EndWithAShortOne) {
  for (uint32_t n : {128u, 130u, 0u}) {
    std::vector<testing::Posting> list;
    for (uint32_t d = 0; d < n; ++d) list.push_back({d, 1, {}});
    auto e = testing::encode(list, IRO::WithFreqs);
    TermScorer scorer(n ? testing::open(e, n, IRO::WithFreqs, IRO::Basic) : SegmentPostings::empty(),
                      fieldnorm::FieldNormReader::constant(200, 1), Bm25Weight(1.0f, 1.0f));
    std::vector<size_t> sizes;
    for_each_no_score(scorer, [&](std::span<const uint32_t> docs) { sizes.push_back(docs.size()); });
    // The last block is shorter than 64 even if that makes it empty: 128 documents give 64, 64, 0,
    // while 130 give 64, 64, 2 and none give a single 0.
    const std::vector<size_t> expected =
        n == 128 ? std::vector<size_t>{64, 64, 0} : n == 130 ? std::vector<size_t>{64, 64, 2}
                                                              : std::vector<size_t>{0};
    EXPECT_EQ(sizes, expected) << n;
  }
}

TEST(TermScorer, ScoringDisabledFormScoresOne) {
  std::vector<testing::Posting> list{{3, 7, {}}, {9, 2, {}}};
  auto e = testing::encode(list, IRO::WithFreqs);
  // The stored frequencies are 7 and 2, but opening with Basic leaves them out of the score, so
  // both documents get 1.0.
  TermScorer scorer(testing::open(e, 2, IRO::WithFreqs, IRO::Basic),
                    fieldnorm::FieldNormReader::constant(10, 1), Bm25Weight(1.0f, 1.0f));
  for_each_scored(scorer, [](uint32_t, float score) { EXPECT_EQ(score, 1.0f); });
}

TEST(TermScorer, AbsentTermsAndCountsThroughAFieldReader) {
  // A field whose postings body holds one term "b" in documents 1, 4, 6 (frequencies 1).
  Bytes section(8, 0);
  section[0] = 3;
  // Document deltas 1, 3, 2 add up to documents 1, 4, 6; the last three bytes are the frequencies.
  const Bytes body{0x81, 0x83, 0x82, 0x81, 0x81, 0x81};
  section.insert(section.end(), body.begin(), body.end());
  fst::raw::VecSink sink;
  auto builder = termdict::TermDictionaryBuilder::create(sink).value();
  const uint8_t b = 'b';
  ASSERT_TRUE(builder.insert_key(std::span(&b, 1)).ok());
  // The postings range starts at 0 because offsets count from after the eight-byte total; the
  // positions range is empty, as is the positions section.
  builder.insert_value({3, {0, body.size()}, {0, 0}});
  ASSERT_TRUE(builder.finish().ok());
  auto dict = termdict::TermDictionary::open(common::FileSlice::from_bytes(sink.bytes())).value();
  auto field = InvertedIndexReader::create(std::make_shared<const termdict::TermDictionary>(std::move(dict)),
                                           common::FileSlice::from_bytes(section),
                                           common::FileSlice::empty(), IRO::WithFreqs)
                   .value();
  const Bm25Weight w(1.0f, 1.0f);
  const uint8_t a = 'a';
  // An unknown term is not an error: the call succeeds with a scorer that already stands at
  // TERMINATED.
  auto absent = make_term_scorer(field, std::nullopt, 10, w, 1.0f, std::span(&a, 1), IRO::WithFreqs);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->doc(), TERMINATED);
  EXPECT_EQ(absent->size_hint(), 0u);
  auto present = make_term_scorer(field, std::nullopt, 10, w, 2.0f, std::span(&b, 1), IRO::WithFreqs);
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(present->doc(), 1u);
  EXPECT_EQ(present->score(), 2.0f);  // constant norms (id 1), tf 1, boost 2
  EXPECT_EQ(*count_term(field, std::span(&b, 1), nullptr), 3u);
  EXPECT_EQ(*count_term(field, std::span(&a, 1), nullptr), 0u);
  auto alive = common::BitSet::new_full(10);
  alive.remove(4);
  const auto ro = common::ReadOnlyBitSet::from_bitset(alive);
  // Removing document 4 leaves 1 and 6. Without an alive set the count above was the full 3.
  EXPECT_EQ(*count_term(field, std::span(&b, 1), &ro), 2u);
}

TEST(AllScorer, WalksEveryDocument) {
  AllScorer all(3);
  EXPECT_EQ(all.doc(), 0u);
  EXPECT_EQ(all.advance(), 1u);
  EXPECT_EQ(all.advance(), 2u);
  EXPECT_EQ(all.advance(), TERMINATED);
  AllScorer from_one(3);
  from_one.advance();
  // The count starts at the current position: after one advance only documents 1 and 2 remain.
  // Counting also uses the scorer up.
  EXPECT_EQ(from_one.count_including_deleted(), 2u);
  EXPECT_EQ(from_one.doc(), TERMINATED);
  auto alive = common::BitSet::new_full(5);
  alive.remove(2);
  AllScorer counted(5);
  EXPECT_EQ(counted.count(common::ReadOnlyBitSet::from_bitset(alive)), 4u);
  EXPECT_EQ(AllScorer(0).doc(), TERMINATED);
}

// A scorer over a fixed list of documents.
struct ListScorer {
  std::vector<uint32_t> docs;
  size_t i = 0;
  uint32_t doc() const { return i < docs.size() ? docs[i] : TERMINATED; }
  uint32_t advance() {
    ++i;
    return doc();
  }
  // Moves forward only. Past the end doc() is TERMINATED, which is not below a valid target, so
  // the loop stops there.
  uint32_t seek(uint32_t t) {
    while (doc() < t) ++i;
    return doc();
  }
  float score() const { return 1.0f; }
  uint32_t size_hint() const { return static_cast<uint32_t>(docs.size()); }
};

TEST(ExcludeScorer, DropsTheExcludedDocuments) {
  // Document 4 is excluded but absent from the first list, and 9 is that list's last entry, so an
  // exclusion without a match and one at the very end are both covered.
  ExcludeScorer some(ListScorer{{1, 2, 3, 5, 8, 9}}, ListScorer{{2, 3, 4, 9}});
  std::vector<uint32_t> got;
  for (uint32_t d = some.doc(); d != TERMINATED; d = some.advance()) got.push_back(d);
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 5, 8}));
  ExcludeScorer seeking(ListScorer{{1, 2, 3, 5, 8, 9}}, ListScorer{{2, 3, 4, 9}});
  // Documents 2 and 3 are both excluded, so the seek has to run on to 5.
  EXPECT_EQ(seeking.seek(2), 5u);
  ExcludeScorer all(ListScorer{{1, 2, 3}}, ListScorer{{1, 2, 3}});
  // The constructor must already skip excluded documents, since doc() is read before any advance.
  EXPECT_EQ(all.doc(), TERMINATED);
  EXPECT_EQ(all.advance(), TERMINATED);
}

}  // namespace
}  // namespace morvane::postings
