/*
 * Writes and reads fixed-width unsigned integers as one continuous bit stream. BitPacker gathers
 * values in a 64-bit buffer, appends the buffer to the byte vector when it fills, and needs a
 * final flush for the partial word. Readers turn an index into a bit address, load the bytes
 * around it, then shift and mask. Range queries at widths up to 32 decode the whole row span in
 * bulk before filter_vec reduces it to row numbers.
 */
#include "morvane-bitpacker/src/bitpacker.h"

#include <cstring>

#include "morvane-bitpacker/src/block_packer.h"
#include "morvane-common/byte_order.h"
#include "morvane-common/fatal.h"

namespace morvane::bitpacker {

uint8_t bit_width(uint64_t max) {
  const uint8_t bits = max == 0 ? 0 : static_cast<uint8_t>(64 - __builtin_clzll(max));
  // A max of 1 << 56 needs 57 bits, so it gets width 64.
  return bits > 56 ? 64 : bits;
}

void BitPacker::write(uint64_t value, uint8_t num_bits, std::vector<uint8_t>& out) {
  const uint32_t b = mini_buffer_written_;
  mini_buffer_ |= b < 64 ? value << b : 0;
  const uint32_t total = b + num_bits;
  // Fewer than 64 bits are pending between calls. With 60 pending and a 10-bit value, the low 4
  // bits complete the word and value >> 4 keeps the other 6.
  if (total > 64) {
    common::append_le<uint64_t>(out, mini_buffer_);
    mini_buffer_ = value >> (64 - b);  // b > 0 here since num_bits <= 64
    mini_buffer_written_ = total - 64;
  } else if (total == 64) {
    common::append_le<uint64_t>(out, mini_buffer_);
    mini_buffer_ = 0;
    mini_buffer_written_ = 0;
  } else {
    mini_buffer_written_ = total;
  }
}

void BitPacker::flush(std::vector<uint8_t>& out) {
  if (mini_buffer_written_ > 0) common::append_le_n(out, mini_buffer_, (mini_buffer_written_ + 7) / 8);
  mini_buffer_ = 0;
  mini_buffer_written_ = 0;
}

uint64_t read_bits(std::span<const uint8_t> data, uint64_t bit_addr, uint32_t num_bits) {
  KEL_ASSERT(num_bits <= 56);
  if (num_bits == 0) return 0;
  const uint64_t byte = bit_addr >> 3;
  uint64_t word = 0;
  if (byte + 8 <= data.size()) {
    word = common::load_le<uint64_t>(data.data() + byte);
  } else if (byte < data.size()) {
    word = common::load_le_n(data.data() + byte, data.size() - byte);
  }
  return (word >> (bit_addr & 7)) & ((uint64_t{1} << num_bits) - 1);
}

BitUnpacker::BitUnpacker(uint8_t num_bits) {
  if (!(num_bits <= 7 * 8 || num_bits == 64))
    common::fatal("assertion failed: num_bits <= 7 * 8 || num_bits == 64");
  num_bits_ = num_bits;
  mask_ = num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1;
}

uint64_t BitUnpacker::get_slow(uint64_t addr, std::span<const uint8_t> data) const {
  if (num_bits_ == 0) return 0;
  const uint64_t byte = addr >> 3;
  if (byte >= data.size()) return 0;  // outside the array: read as zero bytes
  // get comes here only when fewer than 8 bytes remain from byte, so the count is 1..7.
  const uint64_t word = common::load_le_n(data.data() + byte, data.size() - byte);
  return (word >> (addr & 7)) & mask_;
}

void BitUnpacker::get_batch_u32(uint32_t start, std::span<const uint8_t> data,
                                std::span<uint32_t> out) const {
  KEL_ASSERT(num_bits_ <= 32);
  const size_t n = out.size();
  if (num_bits_ == 0) {
    std::fill(out.begin(), out.end(), 0u);
    return;
  }
  // Values up to the next multiple of 8: start = 13 gives 3, and an already aligned start gives 8,
  // not 0.
  const size_t head = 8 - (start % 8);
  if (n < head + 32) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint32_t>(get(start + i, data));
    return;
  }
  for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint32_t>(get(start + i, data));
  size_t i = head;
  // start + head is a multiple of 8, so its bit address is on a byte boundary.
  uint64_t byte = (uint64_t{start} + head) * num_bits_ / 8;
  const size_t block_bytes = 4 * size_t{num_bits_};
  // Also stops when data runs short; get in the tail loop then reads the missing bytes as zero.
  while (n - i >= 32 && byte + block_bytes <= data.size()) {
    unpack_block32(data.data() + byte, num_bits_, &out[i]);
    i += 32;
    byte += block_bytes;
  }
  for (; i < n; ++i) out[i] = static_cast<uint32_t>(get(start + i, data));
}

void BitUnpacker::rows_in_value_range(uint64_t lo, uint64_t hi, uint32_t row_start,
                                      uint32_t row_end, std::span<const uint8_t> data,
                                      std::vector<uint32_t>& out) const {
  if (num_bits_ <= 32) {
    if (lo > 0xFFFFFFFFull || lo > hi) {
      out.clear();
      return;
    }
    // Decoded values fit in 32 bits here, so clamping changes no result and keeps the cast below
    // from dropping high bits.
    if (hi > 0xFFFFFFFFull) hi = 0xFFFFFFFFull;
    const uint32_t count = row_end > row_start ? row_end - row_start : 0;
    out.resize(count);
    if (count == 0) return;
    const uint64_t needed = (uint64_t{row_end} * num_bits_ + 7) / 8;
    if (needed > data.size()) common::fatal("Requested index is out of bounds.");
    // out holds the decoded values first; filter_vec then overwrites them in place with row
    // numbers.
    get_batch_u32(row_start, data, out);
    filter_vec(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), row_start, out);
    return;
  }
  out.clear();
  for (uint32_t r = row_start; r < row_end; ++r) {
    const uint64_t v = get(r, data);
    if (lo <= v && v <= hi) out.push_back(r);
  }
}

}  // namespace morvane::bitpacker
