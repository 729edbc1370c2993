// A search sorted by name with thousands of hits: the make-corpus folder (KEL_CORPUS=<folder>,
// required) extracted as the folder job extracts it and indexed twice, each index as the folder job
// writes it (batches of 256 files, a commit every 1,024):
//
//   files   every file under its own name ("00042-intro.html": names that differ in their first
//           eight characters, each its own sort key, as most folders' names do)
//   tied    the same documents named "factura-" and their own name: every name has the same eight
//           first characters, so every hit has the same sort key (a folder of "factura-0001.txt",
//           "factura-0002.txt", …), the most the whole names must order
//
// The text searched is the corpus's most common word (the word in the most files), sorted by name
// ascending, 200 hits a page as the program asks for them:
//
//   name_sorted/<index>/first   the first page
//   name_sorted/<index>/far     the last full page (offset: the total less 200, down to a multiple
//                               of 200)
//   folder_sorted/first, /far   the same pages of the files sorted by folder: every folder of the
//                               corpus begins with the same eight characters (its path), as the
//                               folders under one home folder do
//
// Each iteration asks the page 20 times; p50/p95/max in ms, the total, the offset. The /cold
// variants open the index anew before each ask (not timed), so that nothing a search keeps for the
// next one (the sort forms of tied texts, sort_texts.h) is there yet: the first page a user sees
// after the program starts. The indexes are built once into $TMPDIR/kel-bench-name-sort (removed by
// hand), so that builds of two commits measure the same files: run this binary as built from each
// commit to compare their orders.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "yelto-extract/extract.h"
#include "yelto-state/state.h"

namespace fs = std::filesystem;
using namespace yelto::state;

namespace {

constexpr std::size_t kFolderBatch = 256;
constexpr std::size_t kFolderCommitEvery = 1024;
constexpr int kAsksPerIteration = 20;
constexpr int kColdAsksPerIteration = 5;
constexpr const char* kIndexes[] = {"files", "tied"};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

fs::path bench_root() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr ? tmp : "/tmp") / "kel-bench-name-sort";
}

std::unique_ptr<Engine> open_engine(const fs::path& data) {
  auto opened = Engine::open(data.string());
  if (!opened.ok()) fail("engine: " + opened.error().display());
  return std::make_unique<Engine>(std::move(opened).value());
}

// Extracts every file of the corpus and writes both indexes; answers the most common word.
std::string build_indexes(const fs::path& corpus, const fs::path& root) {
  fs::remove_all(root);
  fs::create_directories(root);
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<yelto::extract::SourceFile> files = yelto::extract::scan_paths({corpus.string()});
  yelto::extract::ExtractOptions options;
  options.helpers.path = KEL_EXTRACT_HELPER;
  yelto::extract::Extractor extractor(options);
  yelto::extract::ThreadPool pool;
  std::unique_ptr<Engine> engines[] = {open_engine(root / kIndexes[0]), open_engine(root / kIndexes[1])};
  std::unordered_map<std::string, std::size_t> files_with;  // word -> files holding it
  std::vector<yelto::extract::IndexDocument> pending;
  std::size_t documents = 0;
  const auto commit = [&] {
    for (int tied = 0; tied < 2; ++tied) {
      if (tied == 1) {
        for (auto& doc : pending) doc.title = "factura-" + doc.title;
      }
      auto indexed = engines[tied]->index_documents(pending);
      if (!indexed.ok()) fail("indexing: " + indexed.error().display());
    }
    pending.clear();
  };
  for (std::size_t done = 0; done < files.size();) {
    const std::size_t n = std::min(kFolderBatch, files.size() - done);
    const std::vector<yelto::extract::SourceFile> batch(files.begin() + static_cast<std::ptrdiff_t>(done),
                                                        files.begin() + static_cast<std::ptrdiff_t>(done + n));
    for (auto& doc : extractor.extract_files(batch, pool)) {
      std::unordered_set<std::string> words;
      for (std::string_view w : split_words(doc.body)) words.insert(fold_word(w));
      for (std::string_view w : split_words(doc.title)) words.insert(fold_word(w));
      for (const std::string& w : words) ++files_with[w];
      pending.push_back(std::move(doc));
      ++documents;
    }
    done += n;
    if (done % kFolderCommitEvery == 0) commit();
  }
  commit();
  std::string word;
  std::size_t most = 0;
  for (const auto& [w, n] : files_with) {
    if (n > most || (n == most && w < word)) {
      word = w;
      most = n;
    }
  }
  std::fprintf(stderr, "%zu files, %zu documents, most common word \"%s\" in %zu, indexed twice in %.1f s\n",
               files.size(), documents, word.c_str(), most,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  std::ofstream(root / "word.txt") << word;
  std::ofstream(root / "done") << "1";
  return word;
}

struct Fixture {
  std::unique_ptr<Engine> engines[2];
  std::string word;
};

Fixture* fixture() {
  static Fixture* f = []() -> Fixture* {
    const char* corpus = std::getenv("KEL_CORPUS");
    if (corpus == nullptr) return nullptr;
    const fs::path root = bench_root();
    auto* fx = new Fixture;
    if (fs::exists(root / "done")) {
      std::ifstream(root / "word.txt") >> fx->word;
    } else {
      fx->word = build_indexes(corpus, root);
    }
    for (int i = 0; i < 2; ++i) fx->engines[i] = open_engine(root / kIndexes[i]);
    return fx;
  }();
  return f;
}

void sorted_pages(benchmark::State& state, const std::string& field, std::size_t index, bool far, bool cold) {
  Fixture* f = fixture();
  if (f == nullptr) {
    state.SkipWithError("set KEL_CORPUS to a make-corpus folder");
    return;
  }
  const auto reopened = [&]() -> const Engine& {
    if (cold) {
      f->engines[index].reset();  // one engine per data folder at a time
      f->engines[index] = open_engine(bench_root() / kIndexes[index]);
    }
    return *f->engines[index];
  };
  SearchRequest r;
  r.text = f->word;
  r.sort_field = field;
  r.sort_dir = "asc";
  r.limit = kMaxSearchPageSize;
  auto first = f->engines[index]->search(r);
  if (!first.ok()) {
    state.SkipWithError(first.error().display().c_str());
    return;
  }
  const std::uint64_t total = first->total;
  if (far && total > kMaxSearchPageSize) {
    r.offset = (total - kMaxSearchPageSize) / kMaxSearchPageSize * kMaxSearchPageSize;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < (cold ? kColdAsksPerIteration : kAsksPerIteration); ++i) {
      const Engine& asked = reopened();
      const auto t0 = std::chrono::steady_clock::now();
      auto page = asked.search(r);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!page.ok()) state.SkipWithError(page.error().display().c_str());
      benchmark::DoNotOptimize(page);
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["max_ms"] = ms.back();
  state.counters["total"] = static_cast<double>(total);
  state.counters["offset"] = static_cast<double>(r.offset);
  state.SetLabel(std::string(kIndexes[index]) + (far ? "/far" : "/first") + (cold ? "/cold" : "") + " \"" + f->word +
                 "\"");
}

void BM_name_sorted(benchmark::State& state) {
  sorted_pages(state, "name", static_cast<std::size_t>(state.range(0)), state.range(1) != 0, state.range(2) != 0);
}
BENCHMARK(BM_name_sorted)->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_folder_sorted(benchmark::State& state) {
  sorted_pages(state, "folder", 0, state.range(0) != 0, state.range(1) != 0);
}
BENCHMARK(BM_folder_sorted)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
