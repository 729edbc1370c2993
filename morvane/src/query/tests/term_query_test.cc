/*
 * Checks term queries from the scoring formula up to the explanation shown to a user. A plain
 * single-precision BM25 serves as the reference: first the weight is compared with it over random
 * statistics, then the scores of a small index and the value of an explanation. The comparisons
 * are exact, so the order of the float operations is part of what is tested. The remaining tests
 * cover scoring switched off, a term that no document holds, a field without an index, and
 * addresses that cannot be explained.
 */
#include "morvane/src/query/term_query.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "morvane/src/fieldnorm/code.h"
#include "morvane/src/query/tests/query_test_util.h"

namespace morvane::query {
namespace {

using testing::body_doc;
using testing::body_term;
using testing::kBody;
using testing::TestIndex;

// BM25 written out plainly in single precision, in the order the scoring defines.
float reference_score(uint64_t N, uint64_t n, uint64_t T, uint8_t id, uint32_t tf) {
  // Requires n <= N, because the subtraction is unsigned. For N = 5 and n = 3 this is log(1 + 2.5
  // / 3.5), about 0.539.
  const float idf = std::log(1.0f + (static_cast<float>(N - n) + 0.5f) / (static_cast<float>(n) + 0.5f));
  const float weight = idf * 2.2f;
  const float average = static_cast<float>(T) / static_cast<float>(N);
  // The length comes from the table and not from the document, so a score depends on the stored
  // one-byte code.
  const float dl = static_cast<float>(fieldnorm::FIELDNORM_LENGTHS[id]);
  // Float arithmetic is not associative: regrouping these terms may change the last bit and break
  // the exact comparison.
  const float norm = ((dl * 0.75f) / average + 0.25f) * 1.2f;
  const float t = static_cast<float>(tf);
  // The fraction is computed before the weight is applied; multiplying first could round
  // differently.
  return weight * (t / (t + norm));
}

TEST(Bm25, ScoresEqualThePlainSinglePrecisionFormulaBitForBit) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t N = 1 + rng() % 3'000'000;
    // Keeps n between 1 and N, so the idf is defined and the subtraction cannot wrap.
    const uint64_t n = 1 + rng() % N;
    // At least one token per document, so the average length is 1 or more and the division by it
    // is sound.
    const uint64_t T = N * (1 + rng() % 400) + rng() % 1000;
    const uint8_t id = static_cast<uint8_t>(rng());
    // One round in ten draws frequencies up to 100,000, where the fraction comes close to 1; the
    // others stay within 1 to 20.
    const uint32_t tf = 1 + static_cast<uint32_t>(rng() % (i % 10 == 0 ? 100000 : 20));
    const postings::Bm25Weight w = postings::Bm25Weight::for_term(n, N, T);
    const float expected = reference_score(N, n, T, id, tf);
    // Comparing the bit patterns demands the identical float, with no tolerance.
    ASSERT_EQ(std::bit_cast<uint32_t>(w.score(id, tf)), std::bit_cast<uint32_t>(expected))
        << "N=" << N << " n=" << n << " T=" << T << " id=" << int(id) << " tf=" << tf;
  }
}

TEST(TermQuery, ScoresOfASearchAreTheFormulaOverTheSearchersStatistics) {
  TestIndex t;
  t.add({body_doc({"a", "b", "a"}), body_doc({"b"}), body_doc({"a", "c", "c", "c"})});
  // Document 1 of this segment, the one holding "a", is deleted. It still counts in the
  // statistics, while the live counts below leave it out.
  t.add({body_doc({"c"}), body_doc({"a"})}, {1});
  const core::Searcher searcher = t.searcher();
  TermQuery q(body_term("a"), schema::IndexRecordOption::WithFreqs);
  auto w = *q.weight(ScoringMode::enabled(searcher));
  // N = 5 (deleted documents count), n = 3, T = 3 + 1 + 4 + 1 + 1 = 10.
  std::vector<std::pair<DocId, float>> seen;
  ASSERT_TRUE(w->for_each(searcher.segment_reader(0), [&](DocId d, float s) { seen.push_back({d, s}); }).ok());
  const std::vector<std::pair<DocId, float>> expected = {
      {0, reference_score(5, 3, 10, 3, 2)}, {2, reference_score(5, 3, 10, 4, 1)}};
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, expected[i].first);
    EXPECT_EQ(std::bit_cast<uint32_t>(seen[i].second), std::bit_cast<uint32_t>(expected[i].second));
  }
  // Counting sees only live documents; the deleted match of segment 1 is not counted.
  EXPECT_EQ(*q.count(searcher), 2u);
  EXPECT_EQ(*w->count(searcher.segment_reader(1)), 0u);
}

TEST(TermQuery, WithoutScoringEveryMatchScoresExactlyOne) {
  TestIndex t;
  t.add({body_doc({"a", "a", "a", "b", "c", "d"}), body_doc({"a"}), body_doc({"x", "a"})});
  const core::Searcher searcher = t.searcher();
  TermQuery q(body_term("a"), schema::IndexRecordOption::WithFreqs);
  auto w = *q.weight(ScoringMode::disabled(searcher.schema()));
  int n = 0;
  ASSERT_TRUE(w->for_each(searcher.segment_reader(0), [&](DocId, float s) {
                 // The frequencies are 3, 1 and 1 and the lengths differ too, yet neither may
                 // affect the score.
                 EXPECT_EQ(s, 1.0f);
                 ++n;
               }).ok());
  EXPECT_EQ(n, 3);
}

TEST(TermQuery, AbsentTermStandsOnTerminatedAndCountsNothing) {
  TestIndex t;
  t.add({body_doc({"a"})});
  const core::Searcher searcher = t.searcher();
  TermQuery q(body_term("zzz"), schema::IndexRecordOption::WithFreqs);
  auto w = *q.weight(ScoringMode::enabled(searcher));
  // An absent term is no error: the weight and the scorer are still built, and the scorer starts
  // at its end.
  auto s = *w->scorer(searcher.segment_reader(0), 1.0f);
  EXPECT_EQ(s->doc(), TERMINATED);
  EXPECT_EQ(s->size_hint(), 0u);
  EXPECT_EQ(*searcher.doc_freq(body_term("zzz")), 0u);
  EXPECT_EQ(*w->count(searcher.segment_reader(0)), 0u);
}

TEST(TermQuery, FieldThatIsNotIndexedFailsAtCompilation) {
  TestIndex t;
  // The index has no segments, so the failure can come only from the schema check made while the
  // weight is built, not from reading postings.
  const core::Searcher searcher = t.searcher();
  TermQuery q(schema::Term::from_field_text(testing::kNote, "x"), schema::IndexRecordOption::Basic);
  auto w = q.weight(ScoringMode::enabled(searcher));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), EngineError::Kind::SchemaError);
  EXPECT_EQ(std::get<EngineError::SchemaError>(w.error().variant()).text, "Field \"note\" is not indexed.");
}

TEST(TermQuery, ExplainsTheScoreInThreeParts) {
  TestIndex t;
  t.add({body_doc({"a", "b", "a"}), body_doc({"b"}), body_doc({"a", "c"})});
  const core::Searcher searcher = t.searcher();
  TermQuery q(body_term("a"), schema::IndexRecordOption::WithFreqs);
  auto e = q.explain(searcher, {0, 0});
  ASSERT_TRUE(e.ok()) << e.error().display();
  EXPECT_EQ(e->description(), "TermQuery, product of...");
  // N = 3, n = 2 and 6 tokens in total; document 0 has length 3 and holds the term twice. The
  // explained value must be the very float that scoring gives.
  EXPECT_EQ(e->value(), reference_score(3, 2, 6, 3, 2));
  ASSERT_TRUE(e->details().has_value());
  const auto& d = *e->details();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].description(), "(K1+1)");
  EXPECT_EQ(d[0].value(), 2.2f);
  EXPECT_EQ(d[1].description(), "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
  ASSERT_EQ(d[1].details()->size(), 2u);
  EXPECT_EQ((*d[1].details())[0].description(), "n, number of docs containing this term");
  EXPECT_EQ((*d[1].details())[0].value(), 2.0f);
  EXPECT_EQ((*d[1].details())[1].description(), "N, total number of docs");
  EXPECT_EQ((*d[1].details())[1].value(), 3.0f);
  EXPECT_EQ(d[2].description(), "freq / (freq + k1 * (1 - b + b * dl / avgdl))");
  const std::vector<std::pair<std::string, float>> constants = {
      {"freq, occurrences of term within document", 2.0f},
      {"k1, term saturation parameter", 1.2f},
      {"b, length normalization parameter", 0.75f},
      {"dl, length of field", 3.0f},
      {"avgdl, average length of field", 2.0f}};
  ASSERT_EQ(d[2].details()->size(), constants.size());
  for (size_t i = 0; i < constants.size(); ++i) {
    EXPECT_EQ((*d[2].details())[i].description(), constants[i].first);
    EXPECT_EQ((*d[2].details())[i].value(), constants[i].second);
    EXPECT_FALSE((*d[2].details())[i].details().has_value());
  }
  ASSERT_TRUE(e->context().has_value());
  EXPECT_EQ(*e->context(), std::vector<std::string>{"Term=" + body_term("a").debug()});

  // Document 1 exists but lacks the term; 7 and the largest id lie outside the segment. They end
  // in the same error, so an id out of range must not be used to read anything first.
  for (uint32_t doc : {1u, 7u, 0xFFFFFFFFu}) {
    auto miss = q.explain(searcher, {0, doc});
    ASSERT_FALSE(miss.ok());
    EXPECT_EQ(std::get<EngineError::InvalidArgument>(miss.error().variant()).text,
              common::format("Document #({}) does not match", doc));
  }
  // The index has one segment, so ordinal 4 has to be rejected as an argument error before a
  // reader is fetched for it.
  auto no_segment = q.explain(searcher, {4, 0});
  ASSERT_FALSE(no_segment.ok());
  EXPECT_EQ(no_segment.error().kind(), EngineError::Kind::InvalidArgument);
}

}  // namespace
}  // namespace morvane::query
