// Document store: write throughput (MB/s of document bytes, inline and with the compressor thread)
// and document reads with the block in the cache and out of it.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "morvane/src/store/reader.h"
#include "morvane/src/store/writer.h"

namespace {

using namespace morvane;

// Documents of 200..2,000 bytes cut from the dictionary (real text for LZ4).
std::vector<std::vector<uint8_t>> documents() {
  std::ifstream in("/usr/share/dict/american-english");
  std::string words;
  for (std::string line; std::getline(in, line);) words += line + ' ';
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> docs;
  size_t total = 0;
  while (total < 64 * 1024 * 1024 && words.size() > 4096) {
    const size_t len = 200 + rng() % 1800;
    const size_t at = rng() % (words.size() - len);
    docs.emplace_back(words.begin() + at, words.begin() + at + len);
    total += len;
  }
  return docs;
}

const std::vector<std::vector<uint8_t>>& docs() {
  static const auto d = documents();
  return d;
}

class VecWrite final : public directory::TerminatingWrite {
 public:
  explicit VecWrite(std::shared_ptr<std::vector<uint8_t>> out) : out_(std::move(out)) {}
  common::Result<size_t, common::IoErrorPtr> write(std::span<const uint8_t> b) override {
    out_->insert(out_->end(), b.begin(), b.end());
    return b.size();
  }
  directory::IoStatus flush() override { return common::Unit{}; }
  directory::IoStatus terminate_ref() override { return common::Unit{}; }

 private:
  std::shared_ptr<std::vector<uint8_t>> out_;
};

std::shared_ptr<std::vector<uint8_t>> write_store(store::Compressor c, bool thread) {
  auto out = std::make_shared<std::vector<uint8_t>>();
  auto w = store::StoreWriter::create(directory::BufferedWriter(std::make_unique<VecWrite>(out)), c,
                                      16384, thread);
  for (const auto& d : docs()) (void)w->store_bytes(d);
  (void)std::move(*w).close();
  return out;
}

void BM_StoreWrite(benchmark::State& state) {
  const auto c = state.range(0) ? store::Compressor::Lz4 : store::Compressor::None;
  const bool thread = state.range(1) != 0;
  size_t bytes = 0;
  for (const auto& d : docs()) bytes += d.size();
  for (auto _ : state) benchmark::DoNotOptimize(write_store(c, thread)->size());
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetLabel(std::string(c == store::Compressor::Lz4 ? "lz4" : "none") +
                 (thread ? ", compressor thread" : ", inline"));
}
// Wall time: with the compressor thread most of the work is off the calling thread.
BENCHMARK(BM_StoreWrite)->Args({1, 0})->Args({1, 1})->Args({0, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreRead(benchmark::State& state) {
  static const auto file = write_store(store::Compressor::Lz4, false);
  const bool hit = state.range(0) != 0;
  auto reader = store::StoreReader::open(common::FileSlice::from_bytes(*file), hit ? 100 : 0).value();
  const uint32_t n = static_cast<uint32_t>(docs().size());
  std::mt19937 rng(3);
  const uint32_t base = rng() % (n - 10);
  uint64_t i = 0;
  for (auto _ : state) {
    // Cache hit: documents of one block again and again; miss: no cache, every read decompresses.
    const uint32_t doc = hit ? base + static_cast<uint32_t>(i++ % 4) : rng() % n;
    benchmark::DoNotOptimize(reader.get_document_bytes(doc).value().len());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(hit ? "cache hit" : "cache miss (decompress)");
}
BENCHMARK(BM_StoreRead)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
