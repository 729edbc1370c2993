// Storage-layer benchmarks:
//   BM_OpenRead/<MiB>       opening a file through the memory-mapped directory and the managed
//                           directory (footer check) is independent of the file's size;
//   BM_Crc32 / BM_ZlibCrc32 CRC-32 throughput beside zlib's crc32 on the same buffer;
//   BM_GarbageCollect       one collection over 10,000 managed files, half of them dead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "morvane/src/directory/footer.h"
#include "morvane/src/directory/managed_directory.h"
#include "morvane/src/directory/mmap_directory.h"

namespace {

using namespace morvane::directory;

std::string make_temp_dir() {
  std::string tpl = (std::filesystem::temp_directory_path() / "kel-bench-XXXXXX").string();
  return ::mkdtemp(tpl.data());
}

// A sparse file of `size` bytes ending in a valid footer, so that opening reads only its tail.
void make_sparse_managed_file(const std::string& path, std::uint64_t size) {
  const std::string json = Footer{kEngineVersion, 0}.to_json();
  std::string tail = json;
  for (std::uint32_t v : {static_cast<std::uint32_t>(json.size()), kFooterMagic})
    for (int i = 0; i < 4; ++i) tail += static_cast<char>(v >> (8 * i));
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  (void)::ftruncate(fd, static_cast<off_t>(size - tail.size()));
  (void)::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size()));
  ::close(fd);
}

void BM_OpenRead(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
  const std::string root = make_temp_dir();
  make_sparse_managed_file(root + "/f.idx", size);
  auto mmap = *MmapDirectory::open(root);
  auto managed = *ManagedDirectory::open(mmap.box_clone());
  for (auto _ : state) {
    // Every view is dropped at the end of the iteration, so each open maps the file anew.
    auto slice = managed.open_read("f.idx");
    benchmark::DoNotOptimize(slice.ok());
    if (!slice.ok() || slice->len() + 85 != size) state.SkipWithError("open failed");
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_OpenRead)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);

std::vector<std::uint8_t> random_buffer(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(7);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

void BM_Crc32(benchmark::State& state) {
  const auto buf = random_buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc32(buf));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(64)->Arg(1 << 20);

void BM_ZlibCrc32(benchmark::State& state) {
  const auto buf = random_buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(::crc32(0L, buf.data(), static_cast<uInt>(buf.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZlibCrc32)->Arg(64)->Arg(1 << 20);

void BM_GarbageCollect(benchmark::State& state) {
  constexpr int kFiles = 10000;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = make_temp_dir();
    std::string list = "[";
    std::set<std::string> living;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "seg" + std::to_string(i) + ".idx";
      std::ofstream(root + "/" + name) << "x";
      list += (i ? ",\"" : "\"") + name + "\"";
      if (i % 2 == 0) living.insert(name);
    }
    list += "]\n";
    std::ofstream(root + "/.managed.json") << list;
    auto mmap = *MmapDirectory::open(root);
    auto managed = *ManagedDirectory::open(mmap.box_clone());
    state.ResumeTiming();
    auto report = managed.garbage_collect([&] { return living; });
    state.PauseTiming();
    if (!report.ok() || report->deleted.size() != kFiles / 2) state.SkipWithError("gc failed");
    std::filesystem::remove_all(root);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GarbageCollect)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
