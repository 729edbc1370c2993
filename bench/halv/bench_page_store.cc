// The database storage layer: durable commit latency, page-cache hits from 8 threads, open of a
// clean file and repair of a file with 100,000 allocated pages. Files live in $TMPDIR.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "halv/src/tree_store/page_store/repair.h"
#include "halv/src/tree_store/page_store/tests/test_support.h"

using namespace halv::tree_store::page_store;
namespace fs = std::filesystem;

namespace {

fs::path bench_dir() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("halv-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::shared_ptr<PageManager> open_file(const fs::path& path, bool writable) {
  auto pm = PageManager::open(std::move(FileBackend::open(path.string()).value()), true, PageManagerOptions{});
  if (!pm.ok()) std::abort();
  if (writable) {
    testing::CounterTrees trees;
    if (!recover_and_begin_writable(**pm, trees, {}).ok()) std::abort();
  }
  return *pm;
}

// One transaction that changes one page: a new root page, a durable commit, the old page freed.
void BM_DurableCommitOnePage(benchmark::State& state) {
  fs::path path = bench_dir() / "commit.halv";
  fs::remove(path);
  auto pm = open_file(path, true);
  bool two_phase = state.range(0) != 0;
  uint64_t n = 0;
  for (auto _ : state) {
    if (!testing::commit_counter(*pm, ++n, two_phase).ok()) std::abort();
  }
  state.SetLabel(two_phase ? "two-phase" : "one sync");
}
BENCHMARK(BM_DurableCommitOnePage)->Arg(0)->Arg(1)->UseRealTime();

// Reads of pages that are all in the read cache, from several threads at once.
void BM_PageCacheHits(benchmark::State& state) {
  static std::unique_ptr<CachedFile> cache;
  constexpr uint64_t kPages = 4096;
  if (state.thread_index() == 0) {
    auto file = std::make_shared<MemoryFile>();
    file->bytes.assign(kPages * 4096, 7);
    cache = std::make_unique<CachedFile>(std::move(InMemoryBackend::open(file).value()), 4096, 1ull << 30,
                                         1ull << 26);
    for (uint64_t p = 0; p < kPages; ++p) (void)cache->read(p * 4096, 4096, true);
  }
  std::mt19937_64 rng(state.thread_index());
  uint64_t sum = 0;
  for (auto _ : state) {
    auto page = cache->read((rng() % kPages) * 4096, 4096, false);
    sum += (*page)->at(0);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageCacheHits)->Threads(1)->Threads(8)->UseRealTime();

// Opening a cleanly closed file (header, region headers, tracker page), then closing it again.
void BM_OpenCleanFile(benchmark::State& state) {
  fs::path path = bench_dir() / "clean.halv";
  fs::remove(path);
  {
    auto pm = open_file(path, true);
    for (uint64_t i = 1; i <= 100; ++i) (void)testing::commit_counter(*pm, i);
  }
  for (auto _ : state) {
    auto pm = open_file(path, false);
    benchmark::DoNotOptimize(pm->get_data_root());
    state.PauseTiming();
    pm.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenCleanFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The repair's view of a tree whose pages are listed in memory.
struct ListedPages : testing::CounterTrees {
  std::vector<PageNumber> pages;
  Status<StorageError> visit_data_pages(PageManager& pm, const PageVisitor& mark) override {
    mark(pm.get_data_root()->root);
    for (const auto& p : pages) mark(p);
    return Unit{};
  }
};

// Open after an unclean close of a file with 100,000 allocated pages: the allocators are rebuilt
// from the reachable pages, written to the region headers and committed.
void BM_RepairHundredThousandPages(benchmark::State& state) {
  fs::path crashed = bench_dir() / "crashed.halv";
  fs::path work = bench_dir() / "repair.halv";
  ListedPages trees;
  {
    fs::remove(work);
    auto pm = open_file(work, true);
    auto ignore = PageTracker::ignore();
    for (int i = 0; i < 100000; ++i) {
      auto page = pm->allocate_tracked_page(4096, *ignore);
      if (!page.ok()) std::abort();
      trees.pages.push_back(page->page_number());
    }
    if (!testing::commit_counter(*pm, 1).ok()) std::abort();
    fs::copy_file(work, crashed, fs::copy_options::overwrite_existing);  // as a killed process leaves it
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(crashed, work, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    auto pm = PageManager::open(std::move(FileBackend::open(work.string()).value()), false, PageManagerOptions{});
    if (!pm.ok() || !(*pm)->needs_repair()) std::abort();
    if (!recover_and_begin_writable(**pm, trees, {}).ok()) std::abort();
    state.PauseTiming();
    pm->reset();
    state.ResumeTiming();
  }
  state.counters["pages"] = static_cast<double>(trees.pages.size());
}
BENCHMARK(BM_RepairHundredThousandPages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(bench_dir());
  return 0;
}
