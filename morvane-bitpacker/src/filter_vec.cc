// filter_vec: a scalar loop and an AVX2 loop that give identical results.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "morvane-bitpacker/src/bitpacker.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KEL_BITPACKER_X86 1
#endif

namespace morvane::bitpacker {
namespace detail {

void filter_vec_scalar(uint32_t lo, uint32_t hi, uint32_t offset, std::vector<uint32_t>& values) {
  size_t kept = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const uint32_t v = values[i];
    if (lo <= v && v <= hi) values[kept++] = offset + static_cast<uint32_t>(i);
  }
  values.resize(kept);
}

#ifdef KEL_BITPACKER_X86

namespace {
// Entry m lists, front first, the lanes whose bit is set in the 8-bit match mask m; the remaining
// entries are don't-care (0).
constexpr std::array<std::array<uint32_t, 8>, 256> make_compact_table() {
  std::array<std::array<uint32_t, 8>, 256> t{};
  for (uint32_t m = 0; m < 256; ++m) {
    uint32_t n = 0;
    for (uint32_t lane = 0; lane < 8; ++lane)
      if (m & (1u << lane)) t[m][n++] = lane;
  }
  return t;
}
constexpr auto kCompactTable = make_compact_table();
}  // namespace

__attribute__((target("avx2"))) void filter_vec_avx2(uint32_t lo, uint32_t hi, uint32_t offset,
                                                      std::vector<uint32_t>& values) {
  const size_t n = values.size();
  uint32_t* data = values.data();
  // Unsigned comparison as signed comparison after flipping bit 31 of values and bounds.
  const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i lo_v = _mm256_set1_epi32(static_cast<int>(lo ^ 0x80000000u));
  const __m256i hi_v = _mm256_set1_epi32(static_cast<int>(hi ^ 0x80000000u));
  const __m256i step = _mm256_set1_epi32(8);
  __m256i rows = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(offset)),
                                  _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  size_t kept = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)), flip);
    // out of range when v < lo or v > hi
    const __m256i too_low = _mm256_cmpgt_epi32(lo_v, v);
    const __m256i too_high = _mm256_cmpgt_epi32(v, hi_v);
    const __m256i reject = _mm256_or_si256(too_low, too_high);
    const uint32_t mask =
        ~static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(reject))) & 0xFF;
    const __m256i perm = _mm256_loadu_si256(
        reinterpret_cast<const __m256i*>(kCompactTable[mask].data()));
    const __m256i packed = _mm256_permutevar8x32_epi32(rows, perm);
    // kept <= i, so writing 8 lanes at `kept` only touches values already read.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(data + kept), packed);
    kept += static_cast<size_t>(__builtin_popcount(mask));
    rows = _mm256_add_epi32(rows, step);
  }
  for (; i < n; ++i) {
    const uint32_t v = data[i];
    if (lo <= v && v <= hi) data[kept++] = offset + static_cast<uint32_t>(i);
  }
  values.resize(kept);
}

bool has_avx2() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}

#else

void filter_vec_avx2(uint32_t lo, uint32_t hi, uint32_t offset, std::vector<uint32_t>& values) {
  filter_vec_scalar(lo, hi, offset, values);
}
bool has_avx2() { return false; }

#endif

namespace {
std::atomic<FilterPath> forced_path{FilterPath::Auto};
}  // namespace

void force_filter_path(FilterPath path) { forced_path.store(path, std::memory_order_relaxed); }

}  // namespace detail

void filter_vec(uint32_t lo, uint32_t hi, uint32_t offset, std::vector<uint32_t>& values) {
  static const bool has_avx2 = detail::has_avx2();
  const FilterPath path = detail::forced_path.load(std::memory_order_relaxed);
  if (has_avx2 && path != FilterPath::Scalar) {
    detail::filter_vec_avx2(lo, hi, offset, values);
  } else {
    detail::filter_vec_scalar(lo, hi, offset, values);
  }
}

}  // namespace morvane::bitpacker
