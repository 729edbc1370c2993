// Range queries over fast fields: bounds, paths, fetch slices, explanations, and a model.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "morvane/src/collector/top_docs.h"
#include "morvane/src/query/boolean_query/boolean_query.h"
#include "morvane/src/query/range_query/range_doc_set.h"
#include "morvane/src/query/range_query/range_query.h"
#include "morvane/src/query/term_query.h"
#include "morvane/src/query/tests/query_test_util.h"

namespace morvane::query {
namespace {

using testing::body_doc;
using testing::body_term;
using testing::kAddr;
using testing::kDate;
using testing::kLen;
using testing::kRatio;
using testing::TestDocument;
using testing::TestIndex;
using testing::with_fast;
using U = ValueBound<uint64_t>;
using I = ValueBound<int64_t>;

// Builds the weight with scoring off and joins the blocks of all segments in segment order. The
// ids are local to their segment, so the result is only unambiguous for an index of one segment. A
// weight that fails records a test failure before the empty list is returned, so a case that
// expects no matches cannot pass by error.
std::vector<DocId> matches(const core::Searcher& s, const Query& q) {
  auto w = q.weight(ScoringMode::disabled(s.schema(), &s));
  if (!w.ok()) {
    ADD_FAILURE() << w.error().display();
    return {};
  }
  std::vector<DocId> out;
  for (const core::SegmentReader& r : s.segment_readers()) {
    // Ids are kept exactly as delivered, neither sorted nor deduplicated, so comparing the result
    // with an expected list also checks order and repeats.
    auto st = (*w)->for_each_no_score(r, [&](std::span<const DocId> b) { out.insert(out.end(), b.begin(), b.end()); });
    EXPECT_TRUE(st.ok());
  }
  return out;
}

// len = 10 × doc for documents 0..9; date = doc − 5.
TestIndex ten_docs() {
  TestIndex t;
  std::vector<TestDocument> docs;
  for (uint64_t d = 0; d < 10; ++d) {
    // The cast comes before the subtraction because `d - 5` in unsigned arithmetic would wrap for
    // the first five documents. Document 3 gets len 30 and date -2.
    docs.push_back(with_fast(with_fast(body_doc({"a"}), kLen, 10 * d), kDate, static_cast<int64_t>(d) - 5));
  }
  t.add(docs);
  return t;
}

TEST(RangeQuery, FastFieldBoundsTable) {
  // The TestIndex is a temporary that is gone after this statement; the searcher has to live on
  // without it.
  const core::Searcher s = ten_docs().searcher();
  const uint64_t umax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    RangeQuery query;
    std::vector<DocId> want;
  };
  // Since len is ten times the id, the expected ids can be read off the bounds: 21..39 holds only
  // 30, so document 3. For dates, -3 up to but not including 1 covers -3, -2, -1 and 0, so
  // documents 2 to 5. Excluding the largest value below or 0 above has no neighbour to step to,
  // and must give an empty range rather than wrap to a full one.
  const std::vector<Case> cases = {
      {"included both", RangeQuery::new_u64_bounds("len", U::included(20), U::included(40)), {2, 3, 4}},
      {"excluded both", RangeQuery::new_u64_bounds("len", U::excluded(20), U::excluded(40)), {3}},
      {"between values", RangeQuery::new_u64_bounds("len", U::included(21), U::included(39)), {3}},
      {"lower only", RangeQuery::new_u64_bounds("len", U::included(75), U::unbounded()), {8, 9}},
      {"upper only", RangeQuery::new_u64_bounds("len", U::unbounded(), U::excluded(10)), {0}},
      {"unbounded", RangeQuery::new_u64_bounds("len", U::unbounded(), U::unbounded()), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"below the smallest", RangeQuery::new_u64_bounds("len", U::included(0), U::included(15)), {0, 1}},
      {"above the largest", RangeQuery::new_u64_bounds("len", U::included(85), U::included(umax)), {9}},
      {"excluded u64::MAX", RangeQuery::new_u64_bounds("len", U::excluded(umax), U::unbounded()), {}},
      {"excluded 0 above", RangeQuery::new_u64_bounds("len", U::unbounded(), U::excluded(0)), {}},
      {"lower above upper", RangeQuery::new_u64_bounds("len", U::included(50), U::included(40)), {}},
      {"empty excluded", RangeQuery::new_u64_bounds("len", U::excluded(40), U::excluded(50)), {}},
      {"negative i64", RangeQuery::new_i64_bounds("date", I::included(-3), I::excluded(1)), {2, 3, 4, 5}},
      {"i64 below zero only", RangeQuery::new_i64_bounds("date", I::unbounded(), I::included(-4)), {0, 1}},
      {"i64 extremes", RangeQuery::new_i64_bounds("date", I::included(std::numeric_limits<int64_t>::min()),
                                                  I::included(std::numeric_limits<int64_t>::max())),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches(s, c.query), c.want);
    // Counting is a separate entry point from the block loop, so each case has to agree through
    // both.
    auto count = c.query.count(s);
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, c.want.size());
  }
}

TEST(RangeQuery, ColumnPathScoresExplainsAndRefusesShortBounds) {
  const core::Searcher s = ten_docs().searcher();
  const core::SegmentReader& r = s.segment_readers()[0];
  const RangeQuery q = RangeQuery::new_u64_bounds("len", U::included(20), U::included(40));
  auto w = q.weight(ScoringMode::enabled(s));
  ASSERT_TRUE(w.ok());
  // Pins the choice of weight: if the query picked another implementation for a fast field, the
  // checks below would no longer exercise the column.
  EXPECT_NE(dynamic_cast<const ColumnRangeWeight*>(w->get()), nullptr);
  auto scorer = (*w)->scorer(r, 2.5f);
  ASSERT_TRUE(scorer.ok());
  // A new scorer already stands on its first match, here len 20, without a call to advance.
  EXPECT_EQ((*scorer)->doc(), 2u);
  // The score is the constant 1 times the boost passed to `scorer`, whatever the value in the
  // column.
  EXPECT_EQ((*scorer)->score(), 2.5f);
  EXPECT_EQ((*scorer)->size_hint(), 0u);
  // Document 3 has len 30, inside 20..40. No boost is passed here, so the value is 1 and not 2.5.
  auto e = (*w)->explain(r, 3);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->description(), "Const");
  EXPECT_EQ(e->value(), 1.0f);
  // Document 7 has len 70. A document outside the range yields an error, not an explanation with
  // value 0.
  auto miss = (*w)->explain(r, 7);
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().kind(), EngineError::Kind::InvalidArgument);
  EXPECT_NE(miss.error().display().find("Document #(7) does not match"), std::string::npos);
  // The explanation through the query names the address.
  auto via_query = q.explain(s, DocAddress{0, 4});
  ASSERT_TRUE(via_query.ok());
  EXPECT_EQ(via_query->value(), 1.0f);

  // A fast field's bounds are value bytes of their type: shorter ones are refused.
  const RangeQuery short_bound("len", schema::Type::U64, KeyBound::included(std::vector<uint8_t>{1, 2}), KeyBound::unbounded());
  // The constructor returns no status, so a malformed bound only shows up when the weight is
  // built.
  auto bad = short_bound.weight(ScoringMode::enabled(s));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), EngineError::Kind::InvalidArgument);
  // Another type than the field's.
  auto mismatch = RangeQuery::new_i64_bounds("len", I::included(1), I::unbounded()).weight(ScoringMode::enabled(s));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error().display().find("Create a range query of the type I64, when the field given was of type U64"),
            std::string::npos);
}

TEST(RangeQuery, FloatsAndAddressesSearchTheirColumns) {
  TestIndex t;
  // Sets only the outer two bytes of a zeroed address: `last` gives small neighbouring addresses,
  // while a high `first` puts an address above all of those.
  auto ip = [](uint8_t last, uint8_t first = 0) {
    schema::IpAddr a{};
    a[0] = first;
    a[15] = last;
    return a;
  };
  // Ascending, with both zeros next to each other, so the ids of matching documents form one run.
  const double values[] = {-2.5, -0.0, 0.0, 1.5, 1e300};
  std::vector<TestDocument> docs;
  for (size_t d = 0; d < 5; ++d) {
    docs.push_back(with_fast(with_fast(body_doc({"a"}), kRatio, values[d]), kAddr,
                             d == 4 ? ip(0xff, 0xff) : ip(static_cast<uint8_t>(d))));
  }
  t.add(docs);
  const core::Searcher s = t.searcher();
  // Turns a double into a bound: the column's u64 encoding, written most significant byte first.
  // The shift goes from 56 for byte 0 down to 0 for byte 7.
  auto f64 = [](double v) {
    std::vector<uint8_t> out(8);
    const uint64_t u = columnar::encode_u64(v);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
    return out;
  };
  auto addr = [](const schema::IpAddr& a) { return std::vector<uint8_t>(a.begin(), a.end()); };
  EXPECT_EQ(matches(s, RangeQuery("ratio", schema::Type::F64, KeyBound::included(f64(-1.0)), KeyBound::included(f64(2.0)))),
            (std::vector<DocId>{1, 2, 3}));
  // Excluding 0.0 must drop document 2 and also document 1, whose -0.0 may not sort above it.
  EXPECT_EQ(matches(s, RangeQuery("ratio", schema::Type::F64, KeyBound::excluded(f64(0.0)), KeyBound::unbounded())),
            (std::vector<DocId>{3, 4}));
  EXPECT_EQ(matches(s, RangeQuery("addr", schema::Type::IpAddr, KeyBound::included(addr(ip(1))), KeyBound::excluded(addr(ip(3))))),
            (std::vector<DocId>{1, 2}));
  EXPECT_EQ(matches(s, RangeQuery("addr", schema::Type::IpAddr, KeyBound::excluded(addr(ip(0))), KeyBound::unbounded())),
            (std::vector<DocId>{1, 2, 3, 4}));
  // An excluded bound at the last address (first address) leaves nothing instead of wrapping.
  schema::IpAddr last;
  // Document 4 has zeros between its outer bytes, so it lies below this address. It would be among
  // the hits if the excluded bound wrapped round to the start.
  last.fill(0xff);
  EXPECT_TRUE(matches(s, RangeQuery("addr", schema::Type::IpAddr, KeyBound::excluded(addr(last)), KeyBound::unbounded())).empty());
  // Document 0 holds the lowest address itself, so it is the one that would slip in if the upper
  // bound were treated as included.
  EXPECT_TRUE(matches(s, RangeQuery("addr", schema::Type::IpAddr, KeyBound::unbounded(), KeyBound::excluded(addr(schema::IpAddr{})))).empty());
  // An address bound must be 16 bytes.
  auto bad = RangeQuery("addr", schema::Type::IpAddr, KeyBound::included(std::vector<uint8_t>{1, 2, 3, 4}), KeyBound::unbounded())
                 .weight(ScoringMode::enabled(s));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), EngineError::Kind::InvalidArgument);
}

TEST(RangeQuery, ASegmentWithoutValuesMatchesNothingOthersStillDo) {
  TestIndex t;
  t.add({body_doc({"a"}), body_doc({"a"})});
  // Only the first document has a len. A range open on both sides still asks for a value, so the
  // second document must not match.
  t.add({with_fast(body_doc({"a"}), kLen, uint64_t{5}), body_doc({"a"})});
  const core::Searcher s = t.searcher();
  auto hits = s.search(RangeQuery::new_u64_bounds("len", U::unbounded(), U::unbounded()), collector::TopDocs(10));
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  // The address is segment 1, document 0: the segment without values keeps its place in the
  // numbering.
  EXPECT_EQ((*hits)[0].second, (DocAddress{1, 0}));
}

TEST(RangeQuery, MultiValuedDocumentsMatchOnceAcrossFetchSlices) {
  TestIndex t;
  std::vector<TestDocument> docs;
  // Every document holds two values in range, so slices ending inside a document see it twice.
  for (uint64_t d = 0; d < 2000; ++d) {
    // The 1000 is always out of range, so each document also carries a value that must not count.
    // Document 5 holds 5, 0 and 1000 and matches through the 0 alone; document 1 holds 1 twice and
    // must still appear once; document 3 holds 3 twice and does not match.
    docs.push_back(with_fast(with_fast(with_fast(body_doc({"a"}), kLen, d % 7), kLen, d % 5), kLen, uint64_t{1000}));
  }
  t.add(docs);
  const core::Searcher s = t.searcher();
  std::vector<DocId> want;
  for (DocId d = 0; d < 2000; ++d) {
    if (d % 7 <= 2 || d % 5 <= 2) want.push_back(d);
  }
  EXPECT_EQ(matches(s, RangeQuery::new_u64_bounds("len", U::included(0), U::included(2))), want);
}

TEST(RangeDocSet, FetchesGrowWhileEmptyAndStartSmallAfterAFarSeek) {
  TestIndex t;
  std::vector<TestDocument> docs;
  // Value 1 sits at documents 0, 1000, 2000, 3000 and 4000, which leaves long gaps for the fetches
  // to cross.
  for (uint64_t d = 0; d < 5000; ++d) docs.push_back(with_fast(body_doc({"a"}), kLen, uint64_t{d % 1000 == 0 ? 1u : 0u}));
  t.add(docs);
  const core::Searcher s = t.searcher();
  const core::SegmentReader& r = s.segment_readers()[0];
  auto column = r.fast_fields().u64_lenient("len");
  // Two layers are checked: the lookup may fail, and it may succeed without finding a column.
  ASSERT_TRUE(column.ok() && column->has_value());
  // Both ends of the value range are included, so {1, 1} selects exactly the value 1. The
  // constructor already runs the first fetch.
  RangeDocSet<uint64_t> set((*column)->first, {1, 1}, r.max_doc());
  // The first fetch covered 128 documents and found document 0.
  EXPECT_EQ(set.doc(), 0u);
  // The horizon is the size of the next fetch, doubled once the 128 documents have been read.
  EXPECT_EQ(set.fetch_horizon(), 256u);
  // Empty fetches of 256, 512 and 1,024 documents, then 896..1,920 finds 1,000.
  EXPECT_EQ(set.advance(), 1000u);
  EXPECT_EQ(set.fetch_horizon(), 2048u);
  // A seek further than 127 documents past the last target starts again at 128 documents.
  EXPECT_EQ(set.seek(3000), 3000u);
  EXPECT_EQ(set.fetch_horizon(), 256u);
  // A near seek keeps growing: 3,128..3,384, 3,384..3,896, 3,896..4,920.
  EXPECT_EQ(set.seek(3050), 4000u);
  EXPECT_EQ(set.fetch_horizon(), 2048u);
  // No document after 4,000 holds the value. Once the end is reached it is final: advancing, or
  // seeking back to 10, stays there.
  EXPECT_EQ(set.seek(4001), TERMINATED);
  EXPECT_EQ(set.advance(), TERMINATED);
  EXPECT_EQ(set.seek(10), TERMINATED);
}

// Random segments (full, optional and multi-valued columns) with deletes: ranges alone, ranges
// with a rare term, and ranges without a term equal a set model, through the loops and through
// counts and pages.
TEST(RangeQuery, ColumnPathEqualsASetModel) {
  // The fixed seed makes a failure repeatable. Adding or reordering draws changes every case after
  // that point.
  std::mt19937 rng(29);
  for (int round = 0; round < 6; ++round) {
    TestIndex t;
    // The expected state of one document; its position in the segment's vector is its document id.
    // Empty `values` means the document has no len.
    struct Doc {
      std::vector<uint64_t> values;
      bool rare;
      bool alive;
    };
    std::vector<std::vector<Doc>> model;
    const int shape = round % 3;  // 0 full, 1 optional, 2 multi-valued
    for (int seg = 0; seg < 2; ++seg) {
      const uint32_t n = 1 + rng() % 3000;
      std::vector<TestDocument> docs;
      std::vector<uint32_t> deleted;
      std::vector<Doc> seg_model;
      for (uint32_t d = 0; d < n; ++d) {
        Doc m;
        m.rare = rng() % 50 == 0;
        m.alive = rng() % 9 != 0;
        // Shape 1 gives about a quarter of the documents one value; shape 2 gives each document
        // none, one or two, which may be equal.
        size_t count = shape == 0 ? 1 : shape == 1 ? (rng() % 4 == 0 ? 1 : 0) : rng() % 3;
        for (size_t i = 0; i < count; ++i) m.values.push_back(rng() % 1000);
        TestDocument doc = body_doc({m.rare ? "rare" : "common"});
        for (uint64_t v : m.values) doc = with_fast(std::move(doc), kLen, v);
        docs.push_back(std::move(doc));
        if (!m.alive) deleted.push_back(d);
        seg_model.push_back(std::move(m));
      }
      t.add(docs, deleted);
      model.push_back(std::move(seg_model));
    }
    const core::Searcher s = t.searcher();
    for (int q = 0; q < 20; ++q) {
      // Bounds reach 1,099 while values stop at 999, so some ranges extend past the data or miss
      // it entirely.
      uint64_t lo = rng() % 1100;
      uint64_t hi = rng() % 1100;
      if (lo > hi) std::swap(lo, hi);
      // Done after the swap, so `hi` stays at or above `lo`: with lo 40 the range is at most
      // 40..42.
      if (q % 5 == 0) hi = lo + rng() % 3;  // selective
      const bool with_term = q % 2 == 0;
      std::vector<std::pair<ClauseKind, QueryPtr>> clauses;
      clauses.emplace_back(ClauseKind::Must,
                           std::make_unique<RangeQuery>(RangeQuery::new_u64_bounds("len", U::included(lo), U::included(hi))));
      if (with_term) {
        clauses.emplace_back(ClauseKind::Must,
                             std::make_unique<TermQuery>(body_term("rare"), schema::IndexRecordOption::WithFreqs));
      }
      const BooleanQuery query(std::move(clauses));
      std::vector<DocAddress> want;
      for (uint32_t seg = 0; seg < model.size(); ++seg) {
        for (uint32_t d = 0; d < model[seg].size(); ++d) {
          const Doc& m = model[seg][d];
          bool in = false;
          for (uint64_t v : m.values) in = in || (lo <= v && v <= hi);
          // Built in segment and then document order, which is already sorted for the comparison
          // below.
          if (in && m.alive && (!with_term || m.rare)) want.push_back({seg, d});
        }
      }
      SCOPED_TRACE(::testing::Message() << "round " << round << " range " << lo << ".." << hi << " term " << with_term);
      auto count = s.search(query, collector::CountCollector());
      ASSERT_TRUE(count.ok());
      EXPECT_EQ(*count, want.size());
      // The limit is the expected number of hits, but at least 1 when nothing matches. A surplus
      // hit would be cut off here, which is why the count is checked first.
      auto page = s.search(query, collector::TopDocs(std::max<size_t>(want.size(), 1)));
      ASSERT_TRUE(page.ok());
      std::vector<DocAddress> got;
      for (const auto& [score, address] : *page) got.push_back(address);
      // The page comes in rank order, so it is put in address order before comparing; scores are
      // not checked.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace morvane::query
