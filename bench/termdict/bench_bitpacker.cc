// 128-integer block packing and unpacking, plain and SSE side by side (integers/s), and the
// fixed-width unpacker's get and batch paths.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "morvane-bitpacker/src/bitpacker.h"
#include "morvane-bitpacker/src/block_packer.h"

using namespace morvane::bitpacker;

namespace {

// Inputs come from fixed seeds and are made before the timed loops, so the scalar and SSE runs at
// one width work on the same integers. The shared functions take a Kind and small wrappers
// register the two kinds under separate names. The kind is picked at run time, and SSE runs are
// skipped on a machine without SSSE3. The fixed-width runs pack and flush their values once, then
// time only reads of that buffer.
constexpr size_t kBlocks = 1024;

std::vector<std::array<uint32_t, kBlockLen>> blocks(uint32_t bits) {
  std::mt19937 rng(bits);
  std::vector<std::array<uint32_t, kBlockLen>> out(kBlocks);
  // Shifting a 32-bit value by 32 is undefined, so full width gets its own mask. At 5 bits the
  // mask is 31, at 13 bits 8,191, which keeps every value within the width later passed to
  // compress.
  const uint32_t mask = bits == 32 ? ~0u : (1u << bits) - 1;
  for (auto& b : out)
    for (auto& v : b) v = rng() & mask;
  return out;
}

void pack(benchmark::State& state, BlockPacker::Kind kind) {
  if (kind == BlockPacker::Kind::Sse && !BlockPacker::sse_available()) return state.SkipWithError("no SSSE3");
  const BlockPacker p(kind);
  const auto bits = static_cast<uint8_t>(state.range(0));
  const auto in = blocks(bits);
  // Sized for the largest packed block and overwritten by each one, so the timed loop does not
  // allocate output.
  std::vector<uint8_t> out(kMaxCompressedBlockBytes);
  for (auto _ : state)
    for (const auto& b : in) benchmark::DoNotOptimize(p.compress(b, out, bits));
  state.SetItemsProcessed(int64_t(state.iterations() * kBlocks * kBlockLen));
}

void unpack(benchmark::State& state, BlockPacker::Kind kind) {
  if (kind == BlockPacker::Kind::Sse && !BlockPacker::sse_available()) return state.SkipWithError("no SSSE3");
  const BlockPacker p(kind);
  const auto bits = static_cast<uint8_t>(state.range(0));
  const auto in = blocks(bits);
  std::vector<std::vector<uint8_t>> packed;
  for (const auto& b : in) {
    std::vector<uint8_t> out(kMaxCompressedBlockBytes);
    // compress returns the bytes it used; shrinking to that hands decompress the packed length and
    // not the maximum.
    out.resize(p.compress(b, out, bits));
    packed.push_back(out);
  }
  std::array<uint32_t, kBlockLen> out{};
  for (auto _ : state)
    for (const auto& b : packed) {
      p.decompress(b, out, bits);
      benchmark::DoNotOptimize(out.data());
    }
  state.SetItemsProcessed(int64_t(state.iterations() * kBlocks * kBlockLen));
}

void unpack_sorted(benchmark::State& state, BlockPacker::Kind kind) {
  if (kind == BlockPacker::Kind::Sse && !BlockPacker::sse_available()) return state.SkipWithError("no SSSE3");
  const BlockPacker p(kind);
  std::array<uint32_t, kBlockLen> docs{};
  for (uint32_t i = 0; i < kBlockLen; ++i) docs[i] = 3 * i + (i % 5);
  const uint8_t bits = BlockPacker::num_bits_strictly_sorted(std::nullopt, docs);
  std::vector<uint8_t> packed(kMaxCompressedBlockBytes);
  packed.resize(p.compress_strictly_sorted(std::nullopt, docs, packed, bits));
  std::array<uint32_t, kBlockLen> out{};
  for (auto _ : state) {
    p.decompress_strictly_sorted(std::nullopt, packed, out, bits);
    benchmark::DoNotOptimize(out.data());
  }
  // An iteration unpacks a single block, so the kBlocks factor of pack and unpack is absent.
  state.SetItemsProcessed(int64_t(state.iterations() * kBlockLen));
}

void BM_BlockPack_Scalar(benchmark::State& s) { pack(s, BlockPacker::Kind::Scalar); }
void BM_BlockPack_Sse(benchmark::State& s) { pack(s, BlockPacker::Kind::Sse); }
void BM_BlockUnpack_Scalar(benchmark::State& s) { unpack(s, BlockPacker::Kind::Scalar); }
void BM_BlockUnpack_Sse(benchmark::State& s) { unpack(s, BlockPacker::Kind::Sse); }
void BM_BlockUnpackSorted_Scalar(benchmark::State& s) { unpack_sorted(s, BlockPacker::Kind::Scalar); }
void BM_BlockUnpackSorted_Sse(benchmark::State& s) { unpack_sorted(s, BlockPacker::Kind::Sse); }
BENCHMARK(BM_BlockPack_Scalar)->Arg(5)->Arg(13)->Arg(32);
BENCHMARK(BM_BlockPack_Sse)->Arg(5)->Arg(13)->Arg(32);
BENCHMARK(BM_BlockUnpack_Scalar)->Arg(5)->Arg(13)->Arg(32);
BENCHMARK(BM_BlockUnpack_Sse)->Arg(5)->Arg(13)->Arg(32);
BENCHMARK(BM_BlockUnpackSorted_Scalar);
BENCHMARK(BM_BlockUnpackSorted_Sse);

void BM_BitUnpackerGet(benchmark::State& state) {
  const auto w = static_cast<uint8_t>(state.range(0));
  std::vector<uint8_t> data;
  BitPacker packer;
  std::mt19937_64 rng(1);
  // The 64-bit one is needed for width 33, and w must stay below 64 for the shift to be defined.
  for (int i = 0; i < 100000; ++i) packer.write(rng() & ((uint64_t{1} << w) - 1), w, data);
  // Writes out the bits the packer still holds; the last values may be missing from data until
  // then.
  packer.flush(data);
  const BitUnpacker u(w);
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(u.get(i, data));
    // 7919 shares no factor with 100,000, so the index visits every row once before it repeats, in
    // jumps and not in order: 0, 7919, … 95028, then 2947.
    i = (i + 7919) % 100000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BitUnpackerGet)->Arg(9)->Arg(33);

void BM_RowsInValueRange(benchmark::State& state) {
  std::vector<uint8_t> data;
  BitPacker packer;
  std::mt19937 rng(2);
  // Values run from 0 to 999 and so fit in 10 bits, whose maximum is 1,023. The range 100 to 300
  // asked for below matches about a fifth of the rows.
  for (int i = 0; i < 100000; ++i) packer.write(rng() % 1000, 10, data);
  packer.flush(data);
  const BitUnpacker u(10);
  std::vector<uint32_t> out;
  for (auto _ : state) {
    u.rows_in_value_range(100, 300, 0, 100000, data, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts rows scanned, not rows found.
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_RowsInValueRange);

}  // namespace

BENCHMARK_MAIN();
