// Transducer build (keys/s, bytes per key) over about 1,000,000 sorted keys made from the Debian
// word list (pairs of words), exact lookups and full streams; the
// same keys through a sorted-string table for comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "morvane-fst/src/raw/builder.h"
#include "morvane-fst/src/raw/fst.h"
#include "morvane-fst/src/raw/stream.h"
#include "morvane-fst/src/regex/regex.h"
#include "morvane-sstable/src/dictionary.h"
#include "morvane-sstable/src/sstable_writer.h"

using namespace morvane;

namespace {

// Builds two kinds of dictionary from one sorted list of distinct keys and times work on each.
// keys() makes the list on first use and keeps it for the whole process; the_fst() does the same
// with the transducer, so the lookup, stream and regex-prefix runs share one instance. The
// sorted-string table runs build their own from the same keys. bytes() returns a view that owns
// nothing, so its string must outlive it.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const std::vector<std::string>& keys() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> words;
    std::ifstream in("/usr/share/dict/american-english");
    for (std::string w; std::getline(in, w);) words.push_back(w);
    // Without the word list every pair is "term_term", and the removal of duplicates below leaves
    // a single key.
    if (words.empty()) words.push_back("term");
    std::vector<std::string> out;
    out.reserve(1'000'000);
    // Word pairs (like shingled terms): far less regular than word + counter.
    const size_t n = words.size();
    // The first word cycles through the list while the second is scattered by the multiplier.
    // Adding i / n moves the partner by one on each pass; without it every pass would repeat the
    // same pairs. With 4 words, word 1 meets word 1 at i = 1 and word 2 at i = 5.
    for (uint64_t i = 0; out.size() < 1'000'000; ++i)
      out.push_back(words[i % n] + "_" + words[(i * 2654435761u + i / n) % n]);
    // Transducer and table builders take keys in byte order, which is how std::string compares,
    // also for bytes above 0x7F. Duplicates must be adjacent for unique to drop them, so the sort
    // comes first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return k;
}

size_t total_key_bytes() {
  size_t n = 0;
  for (const auto& k : keys()) n += k.size();
  return n;
}

std::vector<uint8_t> build_fst() {
  auto b = fst::raw::FstBuilder::memory();
  const auto& ks = keys();
  // The value stored with a key is its position in the sorted list.
  for (size_t i = 0; i < ks.size(); ++i) (void)b.insert(bytes(ks[i]), i);
  (void)b.finish();
  return b.into_bytes();
}

const fst::raw::Fst& the_fst() {
  // Built on the first call, which the runs below make before their timed loops.
  static const fst::raw::Fst f = std::move(fst::raw::Fst::open(common::OwnedBytes(build_fst()))).value();
  return f;
}

void BM_FstBuild(benchmark::State& state) {
  size_t size = 0;
  for (auto _ : state) {
    auto v = build_fst();
    size = v.size();
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * keys().size()));
  state.counters["bytes_per_key"] = double(size) / double(keys().size());
  state.counters["keys"] = double(keys().size());
}
BENCHMARK(BM_FstBuild)->Unit(benchmark::kMillisecond);

void BM_FstGet(benchmark::State& state) {
  const auto& f = the_fst();
  std::mt19937 rng(7);
  std::vector<const std::string*> probe;
  // Pointers into the static key list stay valid because it does not change once made. Every probe
  // is an existing key, so only successful lookups are timed.
  for (int i = 0; i < 4096; ++i) probe.push_back(&keys()[rng() % keys().size()]);
  size_t i = 0;
  for (auto _ : state) {
    // 4,096 is a power of two, so the mask wraps the counter: 4,096 & 4,095 is 0 again.
    auto r = f.get(bytes(*probe[i++ & 4095]));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FstGet);

void BM_FstStreamAll(benchmark::State& state) {
  const auto& f = the_fst();
  for (auto _ : state) {
    auto s = std::move(fst::raw::FstStreamBuilder(f).into_stream()).value();
    size_t n = 0;
    while (true) {
      auto e = s.next();
      // The end of the stream is an empty optional inside the result.
      if (!e->has_value()) break;
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * total_key_bytes()));
  state.SetItemsProcessed(int64_t(state.iterations() * keys().size()));
}
BENCHMARK(BM_FstStreamAll)->Unit(benchmark::kMillisecond);

void BM_FstRegexPrefix(benchmark::State& state) {
  const auto& f = the_fst();
  // Compiled once, outside the loop, so the time is that of walking the keys the automaton
  // accepts; BM_RegexCompile measures compilation.
  auto re = std::move(fst::regex::FstRegex::create("sal.*", 10 << 20)).value();
  for (auto _ : state) {
    auto s = std::move(fst::raw::FstStreamBuilder(f, re).into_stream()).value();
    size_t n = 0;
    while ((*s.next()).has_value()) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_FstRegexPrefix)->Unit(benchmark::kMicrosecond);

void BM_RegexCompile(benchmark::State& state) {
  for (auto _ : state) {
    // The two escaped bytes are é in UTF-8, so with (?i) the compiler has to handle case beyond
    // ASCII.
    auto re = fst::regex::FstRegex::create("(?i)caf\xC3\xA9[a-z]{0,3}.*", 10 << 20);
    benchmark::DoNotOptimize(re);
  }
}
BENCHMARK(BM_RegexCompile)->Unit(benchmark::kMicrosecond);

std::vector<uint8_t> build_sstable() {
  fst::raw::VecSink sink;
  sstable::SSTableWriter<sstable::VoidSSTable> w(sink);
  // The value is empty here, while the transducer stores a number for each key, so the two
  // bytes_per_key figures do not cover the same content.
  for (const auto& k : keys()) (void)w.insert(bytes(k), {});
  (void)w.finish();
  return sink.take();
}

void BM_SSTableBuild(benchmark::State& state) {
  size_t size = 0;
  for (auto _ : state) {
    auto v = build_sstable();
    size = v.size();
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * keys().size()));
  state.counters["bytes_per_key"] = double(size) / double(keys().size());
}
BENCHMARK(BM_SSTableBuild)->Unit(benchmark::kMillisecond);

void BM_SSTableStreamAll(benchmark::State& state) {
  // Built and opened before the loop, so only the streaming is timed.
  auto d = std::move(sstable::Dictionary<sstable::VoidSSTable>::from_bytes(common::OwnedBytes(build_sstable()))).value();
  for (auto _ : state) {
    auto s = std::move(d.stream().into_stream()).value();
    size_t n = 0;
    while (*s.advance()) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * total_key_bytes()));
}
BENCHMARK(BM_SSTableStreamAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
