// Search over one segment of 1,000,000 documents: unions and intersections of 2 to 10 terms
// (documents per second), top-10 of a union with and without block-max pruning (documents
// scored), top-20 by score and by a fast field, a selective range of a fast field with a rare
// term.
//
// The body field holds ten terms d0..d9 in 30 %, 20 %, 15 %, 10 %, 7 %, 5 %, 3 %, 2 %, 1 % and 0.5 %
// of the documents, independently; "rare" is in 0.05 %. Field lengths are log-normal around 150
// tokens, and a term occurs once in most of its documents, more often in a few. Every document has
// a fast u64 "size" (log-normal around 20 KB) and a fast i64 "modified" (milliseconds over ten
// years, in random order).
//
// The top-10 of a union also runs on Xapian (the peer) over the same postings and field lengths:
// each document gets the same terms with the same frequencies and a filler term that brings its
// length to the engine's field length; the peer's BM25 is set to K1 = 1.2, B = 0.75. Its
// database is built once, in a temporary folder, when the first peer benchmark runs.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "morvane/src/collector/top_docs.h"
#include "morvane/src/core/searcher.h"
#include "morvane/src/core/testing/test_segments.h"
#include "morvane/src/postings/top_n.h"
#include "morvane/src/query/boolean_query/block_max_pruning.h"
#include "morvane/src/query/all_query.h"
#include "morvane/src/query/boolean_query/boolean_query.h"
#include "morvane/src/query/range_query/range_query.h"
#include "morvane/src/query/term_query.h"

namespace {

using namespace morvane;

constexpr uint32_t kDocs = 1'000'000;
const schema::Field kBody{0};
const schema::Field kSize{1};
const schema::Field kModified{2};
constexpr double kDensity[] = {0.30, 0.20, 0.15, 0.10, 0.07, 0.05, 0.03, 0.02, 0.01, 0.005};

struct Corpus {
  index::Index index;
  core::Searcher searcher;
  std::vector<size_t> term_docs;
  // What the peer indexes: the body's field lengths and each term's postings.
  std::vector<uint32_t> lengths;
  std::vector<std::pair<std::string, std::vector<core::testing::TestPosting>>> postings;
};

core::Searcher open_searcher(const index::Index& index, const index::SegmentMeta& meta) {
  std::vector<core::SegmentReader> readers = {
      *core::SegmentReader::open(index::Segment{std::make_shared<const index::Index>(index), meta})};
  core::SearcherGeneration g;
  g.segments = core::SearcherGeneration::segments_of(readers);
  return *core::Searcher::create(index, std::move(readers), std::make_shared<const core::SearcherGeneration>(g), 100);
}

const Corpus& corpus() {
  static const Corpus* c = [] {
    schema::SchemaBuilder b;
    schema::TextOptions body;
    body.indexing = schema::TextFieldIndexing{}.set_record_option(schema::IndexRecordOption::WithFreqs);
    b.add_text_field("body", body);
    b.add_u64_field("size", schema::FAST_NUMERIC);
    b.add_i64_field("modified", schema::FAST_NUMERIC);
    index::Index index = *core::testing::create_ram_index(std::move(b).build());
    std::mt19937_64 rng(1);
    core::testing::SegmentContent content;
    content.max_doc = kDocs;
    auto& field = content.fields[kBody.id];
    field.lengths.resize(kDocs);
    // Field lengths around 150 tokens with a long tail (log-normal), as documents have.
    std::lognormal_distribution<double> length(5.0, 0.8);
    for (auto& l : field.lengths) l = std::clamp<uint32_t>(static_cast<uint32_t>(length(rng)), 1, 5000);
    // Most occurrences are single; a few documents repeat a term often (geometric).
    std::geometric_distribution<uint32_t> extra(0.6);
    std::vector<size_t> sizes;
    auto add_term = [&](const std::string& name, double density) {
      std::vector<core::testing::TestPosting> list;
      std::bernoulli_distribution in(density);
      for (uint32_t d = 0; d < kDocs; ++d) {
        if (in(rng)) list.push_back({d, std::min(field.lengths[d], 1 + extra(rng)), {}});
      }
      sizes.push_back(list.size());
      field.terms[core::testing::text_value(name)] = std::move(list);
    };
    for (int t = 0; t < 10; ++t) add_term("d" + std::to_string(t), kDensity[t]);
    add_term("rare", 0.0005);
    std::lognormal_distribution<double> size(10.0, 1.5);
    std::uniform_int_distribution<int64_t> modified(1'300'000'000'000, 1'615'000'000'000);
    content.stored.resize(kDocs);
    for (auto& doc : content.stored) {
      doc.add_field_value(kSize, static_cast<uint64_t>(size(rng)));
      doc.add_field_value(kModified, modified(rng));
    }
    const index::SegmentMeta meta = *core::testing::write_segment(index, content);
    std::vector<std::pair<std::string, std::vector<core::testing::TestPosting>>> postings;
    for (auto& [value, list] : field.terms) {
      postings.emplace_back(std::string(value.begin(), value.end()), std::move(list));
    }
    return new Corpus{index, open_searcher(index, meta), sizes, std::move(field.lengths), std::move(postings)};
  }();
  return *c;
}

query::QueryPtr term(const std::string& name) {
  return std::make_unique<query::TermQuery>(schema::Term::from_field_text(kBody, name),
                                            schema::IndexRecordOption::WithFreqs);
}

query::BooleanQuery terms_query(int n, query::ClauseKind kind) {
  std::vector<query::BooleanQuery::Clause> clauses;
  for (int t = 0; t < n; ++t) clauses.emplace_back(kind, term("d" + std::to_string(t)));
  return query::BooleanQuery(std::move(clauses));
}

// Every document of the union of d0..d(n-1), counted without scores.
void BM_UnionCount(benchmark::State& state) {
  const Corpus& c = corpus();
  const auto q = terms_query(static_cast<int>(state.range(0)), query::ClauseKind::Should);
  size_t matches = 0;
  for (auto _ : state) matches = *c.searcher.search(q, collector::CountCollector());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * matches));
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_UnionCount)->DenseRange(2, 10, 2)->Unit(benchmark::kMillisecond);

// The documents of all of d0..d(n-1), counted without scores; led by the two rarest terms.
void BM_IntersectionCount(benchmark::State& state) {
  const Corpus& c = corpus();
  const int n = static_cast<int>(state.range(0));
  const auto q = terms_query(n, query::ClauseKind::Must);
  size_t matches = 0;
  for (auto _ : state) matches = *c.searcher.search(q, collector::CountCollector());
  // Documents of the rarest term: the candidates the intersection walks.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.term_docs[n - 1]));
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_IntersectionCount)->DenseRange(2, 10, 2)->Unit(benchmark::kMillisecond);

// Top-10 of the scored union of d0..d(n-1): block-max pruning (1) or every document scored (0).
void BM_UnionTop10(benchmark::State& state) {
  const Corpus& c = corpus();
  const int n = static_cast<int>(state.range(0));
  const bool pruned = state.range(1) != 0;
  const auto q = terms_query(n, query::ClauseKind::Should);
  const auto weight = *q.weight(query::ScoringMode::enabled(c.searcher));
  const auto& bw = static_cast<const query::BooleanWeight&>(*weight);
  const core::SegmentReader& reader = c.searcher.segment_reader(0);
  uint64_t scored = 0, union_docs = 0;
  for (auto _ : state) {
    postings::BasicTopNComputer<float, uint32_t> top(10);
    auto collect = [&](query::DocId d, float s) {
      top.push(s, d);
      return top.threshold().value_or(query::kLowestScore);
    };
    auto combined = *bw.combine_clauses(reader, 1.0f, query::CombinerForm::Summing);
    if (pruned) {
      query::PruningStats stats;
      query::prune_term_disjunction(std::move(std::get<0>(combined)), query::kLowestScore, collect, &stats);
      scored = stats.documents_scored;
    } else {
      query::ScorerPtr u = query::box_combined(std::move(combined), query::CombinerForm::Summing);
      union_docs = 0;
      for (query::DocId d = u->doc(); d != query::TERMINATED; d = u->advance()) {
        ++union_docs;
        const float s = u->score();
        if (s > top.threshold().value_or(query::kLowestScore)) collect(d, s);
      }
      scored = union_docs;
    }
    benchmark::DoNotOptimize(std::move(top).into_sorted_vec());
  }
  state.counters["scored"] = static_cast<double>(scored);
  state.SetLabel(pruned ? "block-max" : "exhaustive");
}
BENCHMARK(BM_UnionTop10)->ArgsProduct({{2, 4, 6, 8, 10}, {0, 1}})->Unit(benchmark::kMillisecond);

// The peer's database over the corpus's postings (built on first use, removed at exit).
const Xapian::Database& xapian_corpus() {
  static const Xapian::Database* db = [] {
    const Corpus& c = corpus();
    static const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kel-bench-search-xapian-" + std::to_string(getpid()));
    std::atexit([] { std::filesystem::remove_all(dir); });
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> doc_terms(kDocs);  // (term index, tf)
    for (uint32_t t = 0; t < c.postings.size(); ++t) {
      for (const auto& p : c.postings[t].second) doc_terms[p.doc].emplace_back(t, p.term_freq);
    }
    {
      Xapian::WritableDatabase w(dir.string(), Xapian::DB_CREATE_OR_OVERWRITE);
      for (uint32_t d = 0; d < kDocs; ++d) {
        Xapian::Document doc;
        uint32_t used = 0;
        for (const auto& [t, tf] : doc_terms[d]) {
          doc.add_term(c.postings[t].first, tf);
          used += tf;
        }
        if (c.lengths[d] > used) doc.add_term("zfill", c.lengths[d] - used);
        w.add_document(doc);
      }
      w.commit();
    }
    return new Xapian::Database(dir.string());
  }();
  return *db;
}

// Top-10 of the union of d0..d(n-1) on the peer.
void BM_PeerUnionTop10(benchmark::State& state) {
  const Xapian::Database& db = xapian_corpus();
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> terms;
  for (int t = 0; t < n; ++t) terms.push_back("d" + std::to_string(t));
  const Xapian::Query q(Xapian::Query::OP_OR, terms.begin(), terms.end());
  for (auto _ : state) {
    Xapian::Enquire enquire(db);
    enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0));
    enquire.set_query(q);
    benchmark::DoNotOptimize(enquire.get_mset(0, 10));
  }
  state.SetLabel("Xapian");
}
BENCHMARK(BM_PeerUnionTop10)->DenseRange(2, 10, 2)->Unit(benchmark::kMillisecond);

// Top-20 by score through the searcher: one term of 10 % and a three-term query.
void BM_Top20ByScore(benchmark::State& state) {
  const Corpus& c = corpus();
  const query::QueryPtr q = state.range(0) == 1 ? term("d3") : terms_query(3, query::ClauseKind::Should).box_clone();
  for (auto _ : state) benchmark::DoNotOptimize(*c.searcher.search(*q, collector::TopDocs(20)));
  state.SetLabel(state.range(0) == 1 ? "term d3" : "d0 OR d1 OR d2");
}
BENCHMARK(BM_Top20ByScore)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

// Top-20 by a fast field: the 10 % term d3 and every document, by size (u64, descending) and by
// modified (i64, ascending).
void BM_Top20ByFastField(benchmark::State& state) {
  const Corpus& c = corpus();
  const bool all = state.range(0) == 0;
  const bool by_size = state.range(1) == 0;
  const query::QueryPtr q = all ? query::QueryPtr(std::make_unique<query::AllQuery>()) : term("d3");
  const size_t matches = *c.searcher.search(*q, collector::CountCollector());
  for (auto _ : state) {
    if (by_size) {
      benchmark::DoNotOptimize(*c.searcher.search(
          *q, collector::TopDocs(20).order_by_fast_field<uint64_t>("size", collector::SortOrder::Descending)));
    } else {
      benchmark::DoNotOptimize(*c.searcher.search(
          *q, collector::TopDocs(20).order_by_fast_field<int64_t>("modified", collector::SortOrder::Ascending)));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * matches));
  state.SetLabel(std::string(all ? "all" : "term d3") + (by_size ? " by size desc" : " by modified asc"));
}
BENCHMARK(BM_Top20ByFastField)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// A selective size range (about 1.5 % of the documents) alone and with the rare term (0.05 %),
// counted; the intersection is led by the rare term and seeks the range.
void BM_RangeAndRareTerm(benchmark::State& state) {
  const Corpus& c = corpus();
  const bool with_term = state.range(0) != 0;
  std::vector<query::BooleanQuery::Clause> clauses;
  clauses.emplace_back(query::ClauseKind::Must,
                       std::make_unique<query::RangeQuery>(query::RangeQuery::new_u64_bounds(
                           "size", query::ValueBound<uint64_t>::included(150'000),
                           query::ValueBound<uint64_t>::included(170'000))));
  if (with_term) clauses.emplace_back(query::ClauseKind::Must, term("rare"));
  const query::BooleanQuery q(std::move(clauses));
  size_t matches = 0;
  for (auto _ : state) matches = *c.searcher.search(q, collector::CountCollector());
  state.counters["matches"] = static_cast<double>(matches);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDocs));
  state.SetLabel(with_term ? "range AND rare" : "range");
}
BENCHMARK(BM_RangeAndRareTerm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
