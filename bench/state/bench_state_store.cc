// The folder job's no-change check against the state store: read every "mtimes" row into a map
// (Engine::mtimes_map) and compare each scanned file's signature with it, for a folder in which
// nothing changed. Rows are shaped like real ones: paths of 40 to 160 bytes built from the system
// word list under one root, signatures "1700000000000:12345"-like.
//
//   no_change_check/N   N stored rows, N scanned files, all unchanged (changed must stay 0)
//   store_load/N        N rows put in one durable commit (the job's store after a commit)
//
// Files live in $TMPDIR.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "yelto-state/state.h"

namespace fs = std::filesystem;
using namespace yelto::state;

namespace {

struct ScannedFile {
  std::string path;
  std::int64_t modified_ms;
  std::uint64_t size;
};

std::vector<ScannedFile> scanned_files(std::size_t n) {
  std::vector<std::string> words;
  std::ifstream in("/usr/share/dict/american-english");
  for (std::string w; std::getline(in, w);)
    if (!w.empty() && w.find('\'') == std::string::npos && static_cast<unsigned char>(w[0]) < 0x80) words.push_back(w);
  if (words.empty()) words = {"alpha", "beta", "gamma", "delta"};
  std::mt19937_64 rng(42);
  std::map<std::string, ScannedFile> unique;
  while (unique.size() < n) {
    std::string path = "/home/someone/Documentos";
    const std::size_t len = 40 + rng() % 121;
    while (path.size() < len) path += "/" + words[rng() % words.size()];
    path += ".pdf";
    unique[path] = {path, 1700000000000 + static_cast<std::int64_t>(rng() % 100000000000), rng() % 10000000};
  }
  std::vector<ScannedFile> out;
  for (auto& [path, f] : unique) out.push_back(f);
  std::shuffle(out.begin(), out.end(), rng);  // walk order is not key order
  return out;
}

std::vector<MtimeRow> rows_of(const std::vector<ScannedFile>& files) {
  std::vector<MtimeRow> rows;
  for (const auto& f : files) rows.emplace_back(f.path, file_signature(f.modified_ms, f.size));
  return rows;
}

std::string fresh_folder() {
  std::string tpl = (fs::temp_directory_path() / "kel-bench-state-XXXXXX").string();
  if (::mkdtemp(tpl.data()) == nullptr) std::abort();
  return tpl;
}

void no_change_check(benchmark::State& state) {
  const auto files = scanned_files(static_cast<std::size_t>(state.range(0)));
  const std::string root = fresh_folder();
  {
    auto index = open_index_folder(root + "/index");
    auto store = StateStore::open(root + "/state.halv");
    if (!index.ok() || !store.ok() || !store->put_mtimes(rows_of(files)).ok()) std::abort();
    Engine engine(std::move(index).value(), std::move(store).value());
    for (auto _ : state) {
      auto map = engine.mtimes_map();
      if (!map.ok()) std::abort();
      std::size_t changed = 0;
      for (const auto& f : files) {
        const auto it = map->find(f.path);
        if (it == map->end() || it->second != file_signature(f.modified_ms, f.size)) ++changed;
      }
      if (changed != 0) std::abort();
      benchmark::DoNotOptimize(changed);
    }
  }
  fs::remove_all(root);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void store_load(benchmark::State& state) {
  const auto rows = rows_of(scanned_files(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = fresh_folder();
    {
      auto store = StateStore::open(root + "/state.halv");
      if (!store.ok()) std::abort();
      state.ResumeTiming();
      if (!store->put_mtimes(rows).ok()) std::abort();
      state.PauseTiming();
    }
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(no_change_check)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(store_load)->Arg(10'000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
