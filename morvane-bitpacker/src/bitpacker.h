// Fixed-width bit-packed arrays of unsigned integers, least significant bit first.
//
// Layout: value i of an array of width w occupies stream bits i*w .. i*w+w-1, lowest bit first;
// stream bit k is bit (k % 8) of byte (k / 8). An array of n values takes exactly ceil(n*w/8)
// bytes; the unused high bits of the last byte are zero. Example: 0, 1, 2, 3 at width 2 is the
// single byte 0xE4 (0b11'10'01'00).
//
// Readers accept widths 0..56 and 64: with w <= 56 a value shifted by up to 7 bits always lies
// inside one unaligned 8-byte load, and at w = 64 every value starts on a byte boundary.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "morvane-common/byte_order.h"

namespace morvane::bitpacker {

// Number of significant bits of `max`, except that anything above 56 becomes 64 (readers cannot
// extract widths 57..63 with one load).
uint8_t bit_width(uint64_t max);

// Appends values of a chosen width to a byte vector. After the last `write`, `flush` completes the
// array (rounded up to a whole byte); the packer can then start the next array.
class BitPacker {
 public:
  // Appends the low `num_bits` bits of `value`. The value must fit: higher bits are not masked
  // and would corrupt the following values.
  void write(uint64_t value, uint8_t num_bits, std::vector<uint8_t>& out);
  void flush(std::vector<uint8_t>& out);

 private:
  uint64_t mini_buffer_ = 0;
  uint32_t mini_buffer_written_ = 0;
};

// Reads values of one width out of a byte slice. A small value type, freely copied.
class BitUnpacker {
 public:
  // Widths 57..63 are a programming error (fatal).
  explicit BitUnpacker(uint8_t num_bits);

  uint32_t num_bits() const { return num_bits_; }
  uint64_t mask() const { return mask_; }

  // Value `idx` of the array held in `data`. Bytes past the end of `data` read as zero, so a
  // damaged array gives a wrong value, never an out-of-bounds read.
  uint64_t get(uint32_t idx, std::span<const uint8_t> data) const {
    const uint64_t addr = uint64_t{idx} * num_bits_;
    const uint64_t byte = addr >> 3;
    if (byte + 8 <= data.size()) {
      return (common::load_le<uint64_t>(data.data() + byte) >> (addr & 7)) & mask_;
    }
    return get_slow(addr, data);
  }

  // out[i] = get(start + i) for every i; widths up to 32 only.
  void get_batch_u32(uint32_t start, std::span<const uint8_t> data, std::span<uint32_t> out) const;

  // Replaces `out` with every row r in [row_start, row_end) whose value lies in [lo, hi], in
  // increasing order.
  void rows_in_value_range(uint64_t lo, uint64_t hi, uint32_t row_start, uint32_t row_end,
                           std::span<const uint8_t> data, std::vector<uint32_t>& out) const;

 private:
  uint64_t get_slow(uint64_t addr, std::span<const uint8_t> data) const;

  uint32_t num_bits_;
  uint64_t mask_;
};

// The `num_bits` (0..56) bits at stream bit `bit_addr` of `data`, the same extraction as
// BitUnpacker::get at an arbitrary bit address; bytes past the end of `data` read as zero.
uint64_t read_bits(std::span<const uint8_t> data, uint64_t bit_addr, uint32_t num_bits);

// Keeps, in order, offset + i for every position i whose value lies in [lo, hi]; `values` ends up
// holding exactly those row numbers. Runs the eight-at-a-time vector form when the processor has
// 256-bit integer vectors (decided once per process).
void filter_vec(uint32_t lo, uint32_t hi, uint32_t offset, std::vector<uint32_t>& values);

// Which form filter_vec runs. Auto takes the vector form where the processor has it; tests and
// benchmarks force one form to compare the two on the same data (Vector falls back to the scalar
// form on processors without 256-bit integer vectors).
enum class FilterPath : uint8_t { Auto, Scalar, Vector };

namespace detail {
// Process-wide; meant for tests and benchmarks only.
void force_filter_path(FilterPath path);
void filter_vec_scalar(uint32_t lo, uint32_t hi, uint32_t offset, std::vector<uint32_t>& values);
// Only callable when has_avx2() is true.
void filter_vec_avx2(uint32_t lo, uint32_t hi, uint32_t offset, std::vector<uint32_t>& values);
bool has_avx2();
}  // namespace detail

}  // namespace morvane::bitpacker
