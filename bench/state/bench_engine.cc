// The application engine's read side on an index of real text: one document per paragraph of
// Debian's documentation (the indexer's corpus loader: KEL_CORPUS=<make-corpus folder>, else the
// Python documentation), KEL_BENCH_DOCS documents (100,000 by default), each also written as a
// text file "<n>.txt" so that the peer can index the same files.
//
//   search_page          the page the program asks for: 200 hits by relevance with their stored
//                        fields and snippets, for each query of a fixed list (words and word pairs
//                        drawn from the documents, frequent and rare); p50/p95/max in ms, on the
//                        calling thread (one core)
//   search_page_sorted   the same ordered by name (a fast-field sort key)
//   preview_60k          the preview of a document of 70,000 characters (60,000 rendered)
//   index_counts         the three counts by source
//   peer_recollq         (KEL_RECOLL=1 and recollq installed) the same queries through recollq over
//                        the same files, 200 results with abstracts, one process per query
//
// The index and the files live in $TMPDIR/kel-bench-engine-<docs> and are built on first use.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "morvane/src/indexer/testing/corpus.h"
#include "yelto-state/state.h"

namespace fs = std::filesystem;
using namespace yelto::state;

namespace {

std::size_t doc_count() {
  const char* n = std::getenv("KEL_BENCH_DOCS");
  return n != nullptr ? std::strtoull(n, nullptr, 10) : 100'000;
}

fs::path bench_root() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr ? tmp : "/tmp") / ("kel-bench-engine-" + std::to_string(doc_count()));
}

struct Fixture {
  std::unique_ptr<Engine> engine;
  std::vector<std::string> queries;
  std::string long_doc_id;
  fs::path files;
};

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0, start = 0;
  bool in = false;
  while (pos < text.size()) {
    const Utf8Char c = utf8_char_at(text, pos);
    const bool word = c.valid && is_word_char(c.cp) && c.cp < 0x80;
    if (word && !in) start = pos;
    if (!word && in) out.push_back(text.substr(start, pos - start));
    in = word;
    pos += c.len;
  }
  if (in) out.push_back(text.substr(start));
  return out;
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    const fs::path root = bench_root();
    fx->files = root / "files";
    const auto corpus = morvane::indexer::testing::load_corpus(400ull << 20);
    const auto docs = morvane::indexer::testing::corpus_documents(corpus, doc_count());
    const bool fresh = !fs::exists(root / "done");
    if (fresh) {
      fs::remove_all(root);
      fs::create_directories(fx->files);
    }
    auto opened = Engine::open((root / "data").string());
    if (!opened.ok()) {
      std::fprintf(stderr, "engine: %s\n", opened.error().display().c_str());
      std::abort();
    }
    fx->engine = std::make_unique<Engine>(std::move(opened).value());

    // A document of 70,000 characters of real text for the preview.
    std::string long_body;
    for (const auto& d : docs) {
      if (long_body.size() >= 90'000) break;
      long_body += d.body;
      long_body += '\n';
    }
    long_body = std::string(first_chars(long_body, 70'000));
    fx->long_doc_id = (fx->files / "long.txt").string();

    if (fresh) {
      std::vector<DocumentFields> fields;
      std::vector<std::string> ids;
      ids.reserve(docs.size() + 1);
      for (std::size_t i = 0; i < docs.size(); ++i) {
        ids.push_back((fx->files / (std::to_string(i) + ".txt")).string());
        std::ofstream(ids.back()) << docs[i].body;
      }
      ids.push_back(fx->long_doc_id);
      std::ofstream(fx->long_doc_id) << long_body;
      std::mt19937_64 rng(7);
      for (std::size_t i = 0; i < docs.size(); ++i) {
        DocumentFields d;
        d.id = ids[i];
        d.uri = ids[i];
        d.title = std::string_view(ids[i]).substr(ids[i].rfind('/') + 1);
        d.body = docs[i].body;
        d.ext = "txt";
        d.folder = fx->files.native();
        d.modified_ms = 1'600'000'000'000 + static_cast<std::int64_t>(rng() % 100'000'000'000);
        d.size = docs[i].body.size();
        fields.push_back(d);
      }
      DocumentFields l;
      l.id = fx->long_doc_id;
      l.uri = l.id;
      l.title = "long.txt";
      l.body = long_body;
      fields.push_back(l);
      const auto t0 = std::chrono::steady_clock::now();
      auto indexed = fx->engine->index_documents(fields);
      if (!indexed.ok()) {
        std::fprintf(stderr, "indexing: %s\n", indexed.error().display().c_str());
        std::abort();
      }
      std::fprintf(stderr, "indexed %zu documents in %.1f s\n", fields.size(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      std::ofstream(root / "done") << "1";
    }

    // Queries: words of 4 to 12 letters drawn from the documents (frequent ones come up often,
    // rare ones too), alone and in pairs.
    std::mt19937_64 rng(11);
    while (fx->queries.size() < 200) {
      const auto& d = docs[rng() % docs.size()];
      const auto ws = words_of(d.body);
      if (ws.size() < 4) continue;
      const std::size_t at = rng() % (ws.size() - 1);
      if (ws[at].size() < 4 || ws[at].size() > 12) continue;
      std::string q(ws[at]);
      if (fx->queries.size() % 3 == 2 && ws[at + 1].size() >= 3) q += " " + std::string(ws[at + 1]);
      fx->queries.push_back(q);
    }
    return fx;
  }();
  return *f;
}

void report_latencies(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["max_ms"] = ms.back();
}

void search_queries(benchmark::State& state, const std::string& sort) {
  Fixture& f = fixture();
  std::vector<double> ms;
  std::uint64_t hits = 0;
  for (auto _ : state) {
    for (const std::string& q : f.queries) {
      SearchRequest r;
      r.text = q;
      r.sort_field = sort;
      r.sort_dir = "asc";
      const auto t0 = std::chrono::steady_clock::now();
      auto page = f.engine->search(r);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!page.ok()) state.SkipWithError(page.error().display().c_str());
      hits += page->hits.size();
      benchmark::DoNotOptimize(page);
    }
  }
  state.counters["queries"] = static_cast<double>(f.queries.size());
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(ms.size());
  report_latencies(state, ms);
}

void BM_search_page(benchmark::State& state) { search_queries(state, "relevance"); }
void BM_search_page_sorted(benchmark::State& state) { search_queries(state, "name"); }

void BM_preview_60k(benchmark::State& state) {
  Fixture& f = fixture();
  std::uint32_t marks = 0;
  for (auto _ : state) {
    auto preview = f.engine->preview(f.long_doc_id, "the python");
    if (!preview.ok() || !preview->has_value()) state.SkipWithError("no preview");
    marks = (*preview)->match_count;
    benchmark::DoNotOptimize(preview);
  }
  state.counters["marks"] = marks;
}

void BM_index_counts(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.engine->index_counts());
  state.counters["docs"] = static_cast<double>(f.engine->num_docs());
}

// recollq over the same files: its configuration and index in the benchmark folder, built once.
void BM_peer_recollq(benchmark::State& state) {
  if (std::getenv("KEL_RECOLL") == nullptr || std::system("command -v recollq > /dev/null") != 0) {
    state.SkipWithError("set KEL_RECOLL=1 with recoll installed");
    return;
  }
  Fixture& f = fixture();
  const fs::path conf = bench_root() / "recoll";
  if (!fs::exists(conf / "done")) {
    fs::create_directories(conf);
    std::ofstream(conf / "recoll.conf") << "topdirs = " << f.files.string() << "\nindexstemminglanguages = english\n";
    const auto t0 = std::chrono::steady_clock::now();
    const std::string cmd = "recollindex -c '" + conf.string() + "' > '" + (conf / "index.log").string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("recollindex failed");
      return;
    }
    std::fprintf(stderr, "recollindex: %.1f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::ofstream(conf / "done") << "1";
  }
  std::vector<double> ms;
  for (auto _ : state) {
    for (const std::string& q : f.queries) {
      const std::string cmd = "recollq -c '" + conf.string() + "' -n 200 -A '" + q + "' > /dev/null 2>&1";
      const auto t0 = std::chrono::steady_clock::now();
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("recollq failed");
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  // The cost of a recollq process that answers nothing, for reading the figures above.
  std::vector<double> empty;
  for (int i = 0; i < 20; ++i) {
    const std::string cmd = "recollq -c '" + conf.string() + "' -n 1 'zzzqqqxxxnotaword' > /dev/null 2>&1";
    const auto t0 = std::chrono::steady_clock::now();
    (void)std::system(cmd.c_str());
    empty.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(empty.begin(), empty.end());
  state.counters["empty_query_p50_ms"] = empty[empty.size() / 2];
  report_latencies(state, ms);
}

}  // namespace

BENCHMARK(BM_search_page)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_search_page_sorted)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_preview_60k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_index_counts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_peer_recollq)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
