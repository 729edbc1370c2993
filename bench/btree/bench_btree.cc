// The B-tree over rows shaped like the state store's "mtimes" table (file paths of 40 to 160
// bytes to "1700000000000:12345"-like values): point lookups, a full scan of 100,000 rows, and
// inserts and deletes in transactions of 1,000 changes. The database lives in memory, so the
// figures are the tree's own cost plus the page cache's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "halv/src/tree_store/btree.h"
#include "halv/src/tree_store/page_store/repair.h"
#include "halv/src/tree_store/page_store/tests/test_support.h"

using namespace halv::tree_store;
using namespace halv::tree_store::page_store;

namespace {

Bytes as_bytes(const std::string& s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Keys are unique within a call because the index is part of the path, and the seed in front of it
// keeps calls with different seeds apart. BM_Insert needs this: its seed 9 rows never match the
// seed 1 rows already loaded.
std::vector<std::pair<std::string, std::string>> mtimes_rows(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* dirs[] = {"/home/user/Documents/", "/home/user/Pictures/2023/holidays/",
                               "/srv/projects/kelvoran/src/", "/home/user/.local/share/notes/"};
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string path = dirs[rng() % 4] + std::to_string(seed) + "-" + std::to_string(i) + "-";
    // The target length is 40 to 160, and padding stops four bytes short of it to leave room for
    // ".txt". A long prefix can overshoot: the 34-byte directory plus "1-99999-" is 42 bytes, so
    // with a target of 40 no letter is added and the path ends at 46.
    size_t len = 40 + rng() % 121;
    while (path.size() < len - 4) path += static_cast<char>('a' + rng() % 26);
    path += ".txt";
    std::string value = std::to_string(1700000000000ULL + rng() % 100000000) + ":" + std::to_string(rng() % 100000);
    rows.emplace_back(std::move(path), std::move(value));
  }
  return rows;
}

// Keeps what one transaction hands to the next: the latest root, the list of freed pages and the
// tracker. Changes go through tree() and then commit() on that same tree, and any failure aborts
// the run, so no figure comes from a half-built tree.
struct Database {
  std::shared_ptr<PageManager> pm;
  std::shared_ptr<PageTracker> tracker = PageTracker::track();
  std::shared_ptr<FreedPageList> freed = std::make_shared<FreedPageList>();
  // Empty until the first commit; from then on it is the root that the next tree() starts from.
  std::optional<BtreeHeader> root;
  uint64_t transaction = 1;
  TreeKind kind{std::nullopt, std::nullopt, str_key_compare};

  Database() {
    PageManagerOptions o;
    o.read_cache_bytes = 256 << 20;
    o.write_buffer_bytes = 256 << 20;
    auto opened = PageManager::open(std::move(InMemoryBackend::open(std::make_shared<MemoryFile>()).value()), true, o);
    if (!opened.ok()) std::abort();
    pm = *opened;
    testing::CounterTrees trees;
    if (!recover_and_begin_writable(*pm, trees, {}).ok()) std::abort();
  }
  MutableBtree tree() { return MutableBtree(root, nullptr, pm, freed, tracker, kind); }
  // The new root is committed before the pages in the freed list are released, so pages the
  // previous root may still use cannot be reused too early. They can be released at once because
  // no benchmark here keeps a view open across a commit.
  void commit(MutableBtree& t) {
    root = *t.finalize_dirty_checksums();
    // The counter is raised before use, so the first commit carries 2.
    if (!pm->commit(root, std::nullopt, std::nullopt, ++transaction, true, false).ok()) std::abort();
    auto ignore = PageTracker::ignore();
    for (const auto& p : freed->lock()->pages) pm->free(p, *ignore);
    // Without this the next commit would free the same pages again.
    freed->lock()->pages.clear();
    tracker = PageTracker::track();
  }
  // 100,000 rows make 100 commits. The inner bound lets the last batch be shorter than 1,000, and
  // an empty list commits nothing.
  void load(const std::vector<std::pair<std::string, std::string>>& rows) {
    for (size_t i = 0; i < rows.size(); i += 1000) {
      auto t = tree();
      for (size_t j = i; j < std::min(rows.size(), i + 1000); ++j) {
        if (!t.insert(as_bytes(rows[j].first), as_bytes(rows[j].second)).ok()) std::abort();
      }
      commit(t);
    }
  }
};

void BM_PointLookup(benchmark::State& state) {
  Database db;
  auto rows = mtimes_rows(100000, 1);
  db.load(rows);
  auto view = Btree::open(db.root, ReadHint::Committed, nullptr, db.pm, db.kind).value();
  std::mt19937 rng(3);
  for (auto _ : state) {
    auto got = view.get(as_bytes(rows[rng() % rows.size()].first));
    // The first test catches a failed read, the second an absent key. Each key comes from the
    // loaded rows, so a miss means the tree is wrong.
    if (!got.ok() || !*got) std::abort();
    benchmark::DoNotOptimize((*got)->value().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointLookup);

void BM_FullScan100k(benchmark::State& state) {
  Database db;
  db.load(mtimes_rows(100000, 1));
  auto view = Btree::open(db.root, ReadHint::Committed, nullptr, db.pm, db.kind).value();
  size_t rows = 0;
  for (auto _ : state) {
    // The iterator is made anew for each pass, so its creation is part of the measured time.
    auto it = view.range(RangeBounds::all()).value();
    size_t n = 0;
    for (;;) {
      auto e = it.next_guard();
      if (!e.ok()) std::abort();
      if (!*e) break;
      benchmark::DoNotOptimize((*e)->second.value().data());
      ++n;
    }
    // The keys are distinct, so a complete scan has to see exactly as many rows as were loaded.
    if (n != 100000) { fprintf(stderr, "scan saw %zu rows\n", n); std::abort(); }
    rows += n;
  }
  state.SetItemsProcessed(static_cast<int64_t>(rows));
}
BENCHMARK(BM_FullScan100k)->Unit(benchmark::kMillisecond);

// Inserts of new rows into a tree of 100,000, 1,000 per transaction with its commit.
void BM_Insert(benchmark::State& state) {
  Database db;
  db.load(mtimes_rows(100000, 1));
  // Enough for 2,000 iterations of 1,000 rows; a longer run comes round to keys that are already
  // present. The tree keeps growing while it is measured.
  auto fresh = mtimes_rows(2000000, 9);
  size_t next = 0;
  for (auto _ : state) {
    auto t = db.tree();
    for (int i = 0; i < 1000; ++i, ++next) {
      auto& row = fresh[next % fresh.size()];
      if (!t.insert(as_bytes(row.first), as_bytes(row.second)).ok()) std::abort();
    }
    db.commit(t);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Insert)->Unit(benchmark::kMillisecond);

// Deletes of present rows, 1,000 per transaction with its commit; the tree is refilled outside
// the timing when it runs low.
void BM_Delete(benchmark::State& state) {
  Database db;
  auto rows = mtimes_rows(100000, 1);
  db.load(rows);
  std::mt19937 rng(5);
  std::shuffle(rows.begin(), rows.end(), rng);
  size_t next = 0;
  for (auto _ : state) {
    // 1,000 divides 100,000, so the refill comes after 100 iterations, when each row has been
    // deleted and the tree is empty. The commits made by load() stay outside the timing.
    if (next + 1000 > rows.size()) {
      state.PauseTiming();
      db.load(rows);
      next = 0;
      state.ResumeTiming();
    }
    auto t = db.tree();
    for (int i = 0; i < 1000; ++i, ++next) {
      auto r = t.remove(as_bytes(rows[next].first));
      // An absent key also aborts, since a delete that finds nothing would be measured as a real
      // one.
      if (!r.ok() || !*r) std::abort();
    }
    db.commit(t);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Delete)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
