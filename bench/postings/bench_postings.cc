// Postings decoding (documents per second, with and without frequencies) and skip-seek latency.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "morvane/src/postings/block_segment_postings.h"
#include "morvane/src/postings/postings_serializer.h"
#include "morvane/src/postings/segment_postings.h"

namespace {

using namespace morvane;
using schema::IndexRecordOption;

// Each benchmark serializes one synthetic term before its timed loop, then opens cursors over the
// encoded bytes. The plain document ids stay beside those bytes because opening needs their count
// and the seek benchmark needs the last id. Two benchmarks read the whole list, one document by
// document and one block by block, while the third keeps a cursor across iterations and moves it
// forward.
struct Term {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> docs;
};

// A term in `n` documents with gaps of 1..2×avg_gap and frequencies 1..4.
Term make_term(uint32_t n, uint32_t avg_gap) {
  // The fixed seed gives equal arguments the same ids and frequencies in every run, so timings
  // stay comparable.
  std::mt19937 rng(42);
  postings::PostingsSerializer ser(IndexRecordOption::WithFreqs, std::nullopt, 0);
  ser.new_term(n, true);
  Term t;
  uint32_t doc = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // The added 1 keeps ids strictly increasing. With avg_gap 20 the remainder is 0..39, so gaps
    // are 1..40 and a million documents end near id 20.5 million. avg_gap must not be 0, as the
    // modulo would divide by zero.
    doc += 1 + rng() % (2 * avg_gap);
    t.docs.push_back(doc);
    ser.write_doc(doc, 1 + rng() % 4);
  }
  ser.close_term(n, t.bytes);
  return t;
}

postings::SegmentPostings open(const Term& t, IndexRecordOption requested) {
  auto block = postings::BlockSegmentPostings::open(static_cast<uint32_t>(t.docs.size()),
                                                    common::OwnedBytes(t.bytes),
                                                    IndexRecordOption::WithFreqs, requested);
  return postings::SegmentPostings(std::move(block).value(), std::nullopt);
}

void BM_PostingsDecode(benchmark::State& state) {
  const Term t = make_term(1'000'000, static_cast<uint32_t>(state.range(0)));
  const auto option = state.range(1) ? IndexRecordOption::WithFreqs : IndexRecordOption::Basic;
  uint64_t sum = 0;
  for (auto _ : state) {
    auto cur = open(t, option);
    for (uint32_t d = cur.doc(); d != postings::TERMINATED; d = cur.advance()) sum += cur.term_freq();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * t.docs.size());
  state.SetLabel(state.range(1) ? "docs+freqs" : "docs only");
}
BENCHMARK(BM_PostingsDecode)->Args({1, 0})->Args({1, 1})->Args({20, 0})->Args({20, 1})
    ->Unit(benchmark::kMillisecond);

void BM_BlockDecode(benchmark::State& state) {
  const Term t = make_term(1'000'000, 20);
  uint64_t sum = 0;
  for (auto _ : state) {
    auto block = postings::BlockSegmentPostings::open(1'000'000, common::OwnedBytes(t.bytes),
                                                      IndexRecordOption::WithFreqs,
                                                      IndexRecordOption::WithFreqs).value();
    // An empty block marks the end, so the test must come before back().
    while (block.block_len() > 0) {
      sum += block.docs().back();
      block.advance();
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * t.docs.size());
}
BENCHMARK(BM_BlockDecode)->Unit(benchmark::kMillisecond);

// One seek to a random target further on (skip data passes whole blocks without decoding them).
void BM_SkipSeek(benchmark::State& state) {
  const Term t = make_term(1'000'000, 20);
  const uint32_t stride = static_cast<uint32_t>(state.range(0));
  const uint32_t last = t.docs.back();
  auto cur = open(t, IndexRecordOption::WithFreqs);
  uint32_t target = 0;
  uint64_t seeks = 0;
  for (auto _ : state) {
    target += stride;
    // Checking before the seek keeps each target at or below the last id, so a document at or
    // after it exists.
    if (target > last) {
      state.PauseTiming();
      cur = open(t, IndexRecordOption::WithFreqs);
      target = stride;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(cur.seek(target));
    ++seeks;
  }
  state.SetItemsProcessed(seeks);
  state.SetLabel("stride in document ids");
}
// With a mean gap of 20.5, these strides pass about 5, 490 and 49,000 postings per seek.
BENCHMARK(BM_SkipSeek)->Arg(100)->Arg(10'000)->Arg(1'000'000);

}  // namespace

BENCHMARK_MAIN();
