// Bit packing of whole blocks of unsigned 32-bit integers.
//
// 128-integer blocks, four-lane layout (postings document, frequency and position blocks):
// 128 values v[0..127] at width b (0..32) take 16*b bytes, read as 4*b little-endian u32 words
// w[0..4b-1]. Value v[i] belongs to lane j = i % 4 at slot k = i / 4. Lane j is the bit stream of
// the words w[j], w[4+j], w[8+j], ... (bit n of the stream is bit n % 32 of word w[4*(n/32)+j]),
// and v[i] occupies stream bits k*b .. k*b+b-1, lowest bit first (it may straddle two words).
// b = 0 writes nothing. Example: 0, 1, 1, ..., 1 at b = 1 is FE FF FF ... FF (16 bytes).
//
// The "strictly sorted" forms pack d[i] = v[i] - v[i-1] - 1 of a strictly increasing block, with
// v[-1] = `initial`; without an initial value d[0] = v[0]. Decoding undoes it.
//
// The plain and SSE implementations write the same bytes; one is chosen once per process.
//
// 32-integer blocks (unpack_block32): 32 values at width w stored as the plain least significant
// bit first stream of bitpacker.h, 4*w bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace morvane::bitpacker {

inline constexpr size_t kBlockLen = 128;
// Largest compressed block: 128 values of 32 bits.
inline constexpr size_t kMaxCompressedBlockBytes = 16 * 32;

class BlockPacker {
 public:
  enum class Kind { Scalar, Sse };

  // The implementation chosen for this process (SSE when the processor has SSSE3).
  BlockPacker();
  // A given implementation; Sse must only be asked for when sse_available().
  explicit BlockPacker(Kind kind);
  static bool sse_available();
  Kind kind() const { return kind_; }

  // Bytes of a block packed at `num_bits`.
  static size_t compressed_len(uint8_t num_bits) { return 16 * size_t{num_bits}; }

  // Significant bits of the bitwise OR of the 128 values.
  static uint8_t num_bits(std::span<const uint32_t, kBlockLen> in);
  static uint8_t num_bits_strictly_sorted(std::optional<uint32_t> initial,
                                          std::span<const uint32_t, kBlockLen> in);

  // Pack 128 values at `num_bits` (values must fit) into `out` (room for compressed_len bytes);
  // returns the number of bytes written.
  size_t compress(std::span<const uint32_t, kBlockLen> in, std::span<uint8_t> out,
                  uint8_t num_bits) const;
  size_t compress_strictly_sorted(std::optional<uint32_t> initial,
                                  std::span<const uint32_t, kBlockLen> in, std::span<uint8_t> out,
                                  uint8_t num_bits) const;

  // Unpack one block from `in`, which must hold compressed_len(num_bits) bytes (callers reading
  // files check this first); returns the number of bytes read.
  size_t decompress(std::span<const uint8_t> in, std::span<uint32_t, kBlockLen> out,
                    uint8_t num_bits) const;
  size_t decompress_strictly_sorted(std::optional<uint32_t> initial, std::span<const uint8_t> in,
                                    std::span<uint32_t, kBlockLen> out, uint8_t num_bits) const;

 private:
  Kind kind_;
};

// Decodes 32 values of width `num_bits` (1..32) from the 4*num_bits bytes at `in`.
void unpack_block32(const uint8_t* in, uint32_t num_bits, uint32_t* out);

}  // namespace morvane::bitpacker
