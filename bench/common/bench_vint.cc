// Common vint speed (values per second) over a mix shaped like postings data: mostly small deltas
// and frequencies, fewer positions and offsets, a few full 64-bit values. Also counts heap
// allocations (operator new is replaced in this binary) to show that serialize_u64 makes none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <span>
#include <vector>

#include "morvane-common/byte_reader.h"
#include "morvane-common/vint.h"

#include "bench/counting_allocator.h"

using kel_bench::g_allocations;

namespace {

using namespace morvane::common;

constexpr size_t kValues = 1 << 16;

// Built on the first call and shared by every benchmark here. The fixed seed makes each run draw
// the same sequence, so results from different runs stay comparable.
const std::vector<uint64_t>& value_mix() {
  static const std::vector<uint64_t> values = [] {
    std::mt19937_64 rng(42);
    std::vector<uint64_t> v;
    v.reserve(kValues);
    for (size_t i = 0; i < kValues; ++i) {
      // bucket is 0 to 99, so about 70 % of the values are below 128, 20 % below 16,384, 8 % below
      // 2^28 and 2 % span all 64 bits.
      const unsigned bucket = rng() % 100;
      if (bucket < 70) v.push_back(rng() % 128);                 // doc deltas, term frequencies
      else if (bucket < 90) v.push_back(rng() % 16384);          // positions
      else if (bucket < 98) v.push_back(rng() % (1ull << 28));   // byte offsets
      else v.push_back(rng());                                   // anything
    }
    return v;
  }();
  return values;
}

// The values of value_mix() encoded back to back with no count or separator, so a reader finds
// each boundary by decoding and stops when the bytes run out.
const std::vector<uint8_t>& encoded_mix() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> out;
    for (uint64_t v : value_mix()) vint::append_u64(v, out);
    return out;
  }();
  return bytes;
}

void BM_SerializeU64(benchmark::State& state) {
  const auto& values = value_mix();
  uint8_t buf[vint::kMaxLenU64];
  uint64_t allocations = 0;
  for (auto _ : state) {
    size_t total = 0;
    // Read inside the iteration, so the difference covers the encoding loop alone and not what the
    // benchmark library allocates around it.
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (uint64_t v : values) {
      total += vint::serialize_u64(v, buf);
      // Each value overwrites buf, so without this the compiler could drop the stores as dead.
      benchmark::DoNotOptimize(buf);
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
  state.counters["allocs_per_value"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * values.size());
}
BENCHMARK(BM_SerializeU64);

void BM_AppendU64(benchmark::State& state) {
  const auto& values = value_mix();
  std::vector<uint8_t> out;
  // Room for the longest encoding of every value. As clear() keeps the capacity, no timed append
  // has to grow the vector.
  out.reserve(values.size() * vint::kMaxLenU64);
  for (auto _ : state) {
    out.clear();
    for (uint64_t v : values) vint::append_u64(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_AppendU64);

void BM_ReadU64Checked(benchmark::State& state) {
  const auto& bytes = encoded_mix();
  for (auto _ : state) {
    // A fresh view per iteration: each read shortens it, and the loop ends once it is empty.
    std::span<const uint8_t> in(bytes);
    uint64_t sum = 0;
    while (!in.empty()) sum += *vint::read_u64_checked(in);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * value_mix().size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadU64Checked);

void BM_ByteReaderVint(benchmark::State& state) {
  const OwnedBytes bytes(encoded_mix());
  for (auto _ : state) {
    // The reader is consumed by one pass, so each iteration needs a new one, while the bytes are
    // set up once outside the timing.
    ByteReader r(bytes);
    uint64_t sum = 0;
    while (!r.at_end()) sum += *r.read_vint_u64();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * value_mix().size()));
}
BENCHMARK(BM_ByteReaderVint);

void BM_ReadU32(benchmark::State& state) {
  std::vector<uint8_t> bytes;
  size_t n = 0;
  for (uint64_t v : value_mix()) {
    // The cast keeps the low 32 bits so that every value fits read_u32: 2^32 + 5 is stored as 5,
    // while values below 2^28 are unchanged.
    vint::append_u64(static_cast<uint32_t>(v), bytes);
    ++n;
  }
  for (auto _ : state) {
    std::span<const uint8_t> in(bytes);
    uint64_t sum = 0;
    while (!in.empty()) sum += *vint::read_u32(in);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ReadU32);

}  // namespace

BENCHMARK_MAIN();
