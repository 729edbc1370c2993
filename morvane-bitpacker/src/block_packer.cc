/*
 * Packs and unpacks blocks of 128 integers in four interleaved lanes, either with plain loops or
 * with SSE vectors that handle one slot of all four lanes at a time. The public methods check the
 * width and buffer size, then dispatch on kind_ to raw-pointer helpers that do no checks of their
 * own. The sorted forms add a delta step around the same packing, so the decoder must be given the
 * same initial value and width as the encoder. unpack_block32 stands apart: it decodes 32 values
 * from a plain bit stream without lanes.
 */
#include "morvane-bitpacker/src/block_packer.h"

#include <cstring>

#include "morvane-common/byte_order.h"
#include "morvane-common/fatal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Only says that the SSE code can be built for this target; whether the processor can run it is
// decided at run time by sse_available.
#define KEL_BLOCK_PACKER_SSE 1
#endif

namespace morvane::bitpacker {
namespace {

// Without an initial value the first delta is the value itself: v[0] - 0xFFFFFFFF - 1 wraps to
// v[0], so the absent initial value behaves as 0xFFFFFFFF in both directions.
uint32_t initial_or_wrap(std::optional<uint32_t> initial) { return initial ? *initial : 0xFFFFFFFFu; }

// Width 32 is handled apart because shifting a 32-bit one by 32 is undefined.
uint32_t low_mask(uint32_t b) { return b >= 32 ? 0xFFFFFFFFu : (1u << b) - 1; }


// ---- plain implementation ------------------------------------------------------------------

void scalar_pack(const uint32_t* in, uint8_t* out, uint32_t b) {
  if (b == 0) return;
  // Must start at zero, since values are ORed into place. The array has room for the widest case,
  // 4 * 32 words.
  uint32_t words[4 * 32] = {};
  const uint32_t mask = low_mask(b);
  for (uint32_t j = 0; j < 4; ++j) {
    for (uint32_t k = 0; k < 32; ++k) {
      const uint32_t v = in[4 * k + j] & mask;
      const uint32_t bit = k * b;
      const uint32_t wi = bit / 32, sh = bit % 32;
      words[4 * wi + j] |= v << sh;
      // The value straddles two words of its lane. With b = 5 and k = 6, bit is 30: the low 2 bits
      // go to the top of word 0 and v >> 2 puts the other 3 at the bottom of word 1. This branch
      // implies sh > 0, so the shift by 32 - sh stays below 32.
      if (sh + b > 32) words[4 * (wi + 1) + j] |= v >> (32 - sh);
    }
  }
  for (uint32_t i = 0; i < 4 * b; ++i) common::store_le<uint32_t>(out + 4 * i, words[i]);
}

void scalar_unpack(const uint8_t* in, uint32_t* out, uint32_t b) {
  if (b == 0) {
    std::memset(out, 0, kBlockLen * sizeof(uint32_t));
    return;
  }
  const uint32_t mask = low_mask(b);
  for (uint32_t j = 0; j < 4; ++j) {
    for (uint32_t k = 0; k < 32; ++k) {
      const uint32_t bit = k * b;
      const uint32_t wi = bit / 32, sh = bit % 32;
      uint32_t v = common::load_le<uint32_t>(in + 4 * (4 * wi + j)) >> sh;
      // Fetches the high part from the lane's next word, four words on. Slot 31 ends exactly at
      // stream bit 32 * b, so it does not straddle and nothing past the 16 * b input bytes is
      // read.
      if (sh + b > 32) v |= common::load_le<uint32_t>(in + 4 * (4 * (wi + 1) + j)) << (32 - sh);
      out[4 * k + j] = v & mask;
    }
  }
}

void scalar_pack_sorted(uint32_t initial, const uint32_t* in, uint8_t* out, uint32_t b) {
  uint32_t deltas[kBlockLen];
  uint32_t prev = initial;
  for (size_t i = 0; i < kBlockLen; ++i) {
    // Unsigned arithmetic wraps, which is what makes the 0xFFFFFFFF start value work: a first
    // value of 7 gives 7 - 0xFFFFFFFF - 1 = 7.
    deltas[i] = in[i] - prev - 1;
    prev = in[i];
  }
  scalar_pack(deltas, out, b);
}

void scalar_unpack_sorted(uint32_t initial, const uint8_t* in, uint32_t* out, uint32_t b) {
  // The deltas land in out and are then replaced front to back by running sums, so no second
  // buffer is needed.
  scalar_unpack(in, out, b);
  uint32_t prev = initial;
  for (size_t i = 0; i < kBlockLen; ++i) {
    prev = prev + out[i] + 1;
    out[i] = prev;
  }
}

// ---- SSE implementation --------------------------------------------------------------------
#ifdef KEL_BLOCK_PACKER_SSE

// Lambdas do not inherit the target of the function around them.
#define KEL_SSE_LAMBDA __attribute__((target("ssse3")))

// Packs 32 vectors of four lanes; `next` yields the k-th input vector.
template <class Next>
__attribute__((target("ssse3"), always_inline)) inline void sse_pack_vectors(Next next,
                                                                             uint8_t* out,
                                                                             uint32_t b) {
  // Returns before the first call of next, so nothing is read or written at width 0.
  if (b == 0) return;
  const __m128i mask = _mm_set1_epi32(static_cast<int>(low_mask(b)));
  __m128i acc = _mm_setzero_si128();
  uint32_t shift = 0;
  __m128i* dst = reinterpret_cast<__m128i*>(out);
  for (uint32_t k = 0; k < 32; ++k) {
    const __m128i v = _mm_and_si128(next(k), mask);
    acc = _mm_or_si128(acc, _mm_sll_epi32(v, _mm_cvtsi32_si128(static_cast<int>(shift))));
    shift += b;
    // A full word per lane is ready. With b = 5, the value at shift 30 brings shift to 35; after
    // the store 3 bits are left over, and v >> (5 - 3) carries them into the next word. After 32
    // vectors the total is 32 * b bits per lane, so the last store leaves nothing pending and
    // exactly b vectors are written.
    if (shift >= 32) {
      _mm_storeu_si128(dst++, acc);
      shift -= 32;
      acc = shift > 0 ? _mm_srl_epi32(v, _mm_cvtsi32_si128(static_cast<int>(b - shift)))
                      : _mm_setzero_si128();
    }
  }
}

// Unpacks 32 vectors of four lanes; `emit` receives the k-th output vector.
template <class Emit>
__attribute__((target("ssse3"), always_inline)) inline void sse_unpack_vectors(const uint8_t* in,
                                                                               uint32_t b,
                                                                               Emit emit) {
  if (b == 0) {
    for (uint32_t k = 0; k < 32; ++k) emit(k, _mm_setzero_si128());
    return;
  }
  const __m128i mask = _mm_set1_epi32(static_cast<int>(low_mask(b)));
  const __m128i* src = reinterpret_cast<const __m128i*>(in);
  __m128i w = _mm_loadu_si128(src++);
  uint32_t shift = 0;
  for (uint32_t k = 0; k < 32; ++k) {
    __m128i v = _mm_srl_epi32(w, _mm_cvtsi32_si128(static_cast<int>(shift)));
    // The bits left in w are the low part of the value; the next vector supplies the rest. Since b
    // <= 32, shift is above 0 here and stays above 0 after the update.
    if (shift + b > 32) {
      w = _mm_loadu_si128(src++);
      v = _mm_or_si128(v, _mm_sll_epi32(w, _mm_cvtsi32_si128(static_cast<int>(32 - shift))));
      shift = shift + b - 32;
    } else {
      shift += b;
      // A value ended exactly on the word boundary, so the next vector is loaded at once. The k <
      // 31 test matters: after the last value that load would read beyond the block's 16 * b
      // bytes.
      if (shift == 32 && k < 31) {
        w = _mm_loadu_si128(src++);
        shift = 0;
      }
    }
    emit(k, _mm_and_si128(v, mask));
  }
}

__attribute__((target("ssse3"))) void sse_pack(const uint32_t* in, uint8_t* out, uint32_t b) {
  sse_pack_vectors(
      [in](uint32_t k) KEL_SSE_LAMBDA {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * k));
      },
      out, b);
}

__attribute__((target("ssse3"))) void sse_unpack(const uint8_t* in, uint32_t* out, uint32_t b) {
  sse_unpack_vectors(in, b, [out](uint32_t k, __m128i v) KEL_SSE_LAMBDA {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k), v);
  });
}

__attribute__((target("ssse3"))) void sse_pack_sorted(uint32_t initial, const uint32_t* in,
                                                      uint8_t* out, uint32_t b) {
  // Only the top lane of prev is used by the first alignment, so filling all four lanes with
  // initial is enough.
  __m128i prev = _mm_set1_epi32(static_cast<int>(initial));
  const __m128i one = _mm_set1_epi32(1);
  // The lambda carries prev from one call to the next, so it depends on being called once for each
  // k in increasing order, as sse_pack_vectors does.
  sse_pack_vectors(
      [&](uint32_t k) KEL_SSE_LAMBDA {
        const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * k));
        // [prev3, cur0, cur1, cur2]
        const __m128i shifted = _mm_alignr_epi8(cur, prev, 12);
        prev = cur;
        return _mm_sub_epi32(_mm_sub_epi32(cur, shifted), one);
      },
      out, b);
}

__attribute__((target("ssse3"))) void sse_unpack_sorted(uint32_t initial, const uint8_t* in,
                                                        uint32_t* out, uint32_t b) {
  __m128i prev = _mm_set1_epi32(static_cast<int>(initial));
  const __m128i one = _mm_set1_epi32(1);
  // Rebuilds four values with a prefix sum in two shift-and-add steps, then adds the last value of
  // the previous vector. With deltas 0, 1, 0, 2 after a last value of 10: adding one gives 1, 2,
  // 1, 3; the steps give 1, 3, 3, 4 and 1, 3, 4, 7; the result is 11, 13, 14, 17. Calls must come
  // in increasing k, because prev is carried over.
  sse_unpack_vectors(in, b, [&](uint32_t k, __m128i d) KEL_SSE_LAMBDA {
    __m128i x = _mm_add_epi32(d, one);
    x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(prev, 0xFF));
    prev = x;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k), x);
  });
}

#endif  // KEL_BLOCK_PACKER_SSE

}  // namespace

bool BlockPacker::sse_available() {
#ifdef KEL_BLOCK_PACKER_SSE
  // The processor is queried on the first call only; later calls return the stored answer.
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return supported;
#else
  return false;
#endif
}

BlockPacker::BlockPacker() : kind_(sse_available() ? Kind::Sse : Kind::Scalar) {}

BlockPacker::BlockPacker(Kind kind) : kind_(kind) {
  KEL_ASSERT(kind == Kind::Scalar || sse_available());
}

uint8_t BlockPacker::num_bits(std::span<const uint32_t, kBlockLen> in) {
  uint32_t acc = 0;
  for (uint32_t v : in) acc |= v;
  // The highest set bit of the OR is that of the largest value: 3 and 8 give 11, so 4 bits. Zero
  // is tested first because __builtin_clz(0) is undefined.
  return acc == 0 ? 0 : static_cast<uint8_t>(32 - __builtin_clz(acc));
}

uint8_t BlockPacker::num_bits_strictly_sorted(std::optional<uint32_t> initial,
                                              std::span<const uint32_t, kBlockLen> in) {
  uint32_t prev = initial_or_wrap(initial);
  uint32_t acc = 0;
  for (uint32_t v : in) {
    // Must mirror the delta used when packing, or the width may be too small and high bits get
    // masked off. A repeated value wraps to 0xFFFFFFFF and forces width 32.
    acc |= v - prev - 1;
    prev = v;
  }
  return acc == 0 ? 0 : static_cast<uint8_t>(32 - __builtin_clz(acc));
}

size_t BlockPacker::compress(std::span<const uint32_t, kBlockLen> in, std::span<uint8_t> out,
                             uint8_t num_bits) const {
  // Checked here because the helpers below receive bare pointers and write compressed_len bytes
  // regardless.
  KEL_ASSERT(num_bits <= 32 && out.size() >= compressed_len(num_bits));
#ifdef KEL_BLOCK_PACKER_SSE
  if (kind_ == Kind::Sse) {
    sse_pack(in.data(), out.data(), num_bits);
    return compressed_len(num_bits);
  }
#endif
  scalar_pack(in.data(), out.data(), num_bits);
  return compressed_len(num_bits);
}

size_t BlockPacker::compress_strictly_sorted(std::optional<uint32_t> initial,
                                             std::span<const uint32_t, kBlockLen> in,
                                             std::span<uint8_t> out, uint8_t num_bits) const {
  KEL_ASSERT(num_bits <= 32 && out.size() >= compressed_len(num_bits));
#ifdef KEL_BLOCK_PACKER_SSE
  if (kind_ == Kind::Sse) {
    sse_pack_sorted(initial_or_wrap(initial), in.data(), out.data(), num_bits);
    return compressed_len(num_bits);
  }
#endif
  scalar_pack_sorted(initial_or_wrap(initial), in.data(), out.data(), num_bits);
  return compressed_len(num_bits);
}

size_t BlockPacker::decompress(std::span<const uint8_t> in, std::span<uint32_t, kBlockLen> out,
                               uint8_t num_bits) const {
  KEL_ASSERT(num_bits <= 32 && in.size() >= compressed_len(num_bits));
#ifdef KEL_BLOCK_PACKER_SSE
  if (kind_ == Kind::Sse) {
    sse_unpack(in.data(), out.data(), num_bits);
    return compressed_len(num_bits);
  }
#endif
  scalar_unpack(in.data(), out.data(), num_bits);
  return compressed_len(num_bits);
}

// At width 0 no input is needed and the deltas are all zero, so the output counts up by one:
// initial 9 gives 10..137, no initial gives 0..127.
size_t BlockPacker::decompress_strictly_sorted(std::optional<uint32_t> initial,
                                               std::span<const uint8_t> in,
                                               std::span<uint32_t, kBlockLen> out,
                                               uint8_t num_bits) const {
  KEL_ASSERT(num_bits <= 32 && in.size() >= compressed_len(num_bits));
#ifdef KEL_BLOCK_PACKER_SSE
  if (kind_ == Kind::Sse) {
    sse_unpack_sorted(initial_or_wrap(initial), in.data(), out.data(), num_bits);
    return compressed_len(num_bits);
  }
#endif
  scalar_unpack_sorted(initial_or_wrap(initial), in.data(), out.data(), num_bits);
  return compressed_len(num_bits);
}

void unpack_block32(const uint8_t* in, uint32_t num_bits, uint32_t* out) {
  const uint64_t mask = low_mask(num_bits);
  for (uint32_t i = 0; i < 32; ++i) {
    const uint32_t bit = i * num_bits;
    const uint32_t byte = bit / 8, sh = bit % 8;
    // A value spans at most 5 bytes (32 bits shifted by up to 7); never read past 4*num_bits.
    const uint32_t avail = 4 * num_bits - byte;
    // Loads up to 8 bytes but stops at the block's end. At width 1 the block is 4 bytes; value 31
    // sits at byte 3 with sh = 7, so only 1 byte is loaded.
    const uint64_t word = common::load_le_n(in + byte, avail < 8 ? avail : 8);
    out[i] = static_cast<uint32_t>((word >> sh) & mask);
  }
}

}  // namespace morvane::bitpacker
