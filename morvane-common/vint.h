// kel:facade
// The common vint: the variable-length unsigned integer of composite files, postings, positions,
// the document store, stored documents and the columnar data. (The sorted-string tables use a
// different vint with their own code; the two must not be mixed.)
//
// Byte layout: the value is cut into 7-bit groups, least significant group first. Each byte carries
// one group in bits 0..6. Bit 7 is SET on the LAST byte of the number and clear on every other one.
//   0      -> 80
//   127    -> FF
//   128    -> 00 81
//   300    -> 2C 82          (300 = 0b10_0101100: group 0 = 0x2C, group 1 = 0x02 | 0x80)
//   16384  -> 00 00 81
//   2^64-1 -> 7F x9 then 81  (10 bytes)
// A u64 takes 1 to 10 bytes, a u128 1 to 19.
//
// Readers take a span and advance it past the value they read; on error the span is left unchanged
// and no partial value is returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "morvane-common/io_error.h"
#include "morvane-common/result.h"

namespace morvane::common {

__extension__ typedef unsigned __int128 u128;

namespace vint {

inline constexpr size_t kMaxLenU64 = 10;
inline constexpr size_t kMaxLenU128 = 19;

namespace detail {
// The 7-bit groups of `value`, least significant first, bit 7 set on the last; returns the count.
template <class T, size_t N>
inline size_t serialize_groups(T value, uint8_t (&buf)[N]) {
  size_t n = 0;
  while (value >= 128) {
    buf[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(value | 0x80);
  return n;
}
}  // namespace detail

// Writes `value` into `buf` and returns the number of bytes used (1..10). Never allocates.
inline size_t serialize_u64(uint64_t value, uint8_t (&buf)[kMaxLenU64]) {
  return detail::serialize_groups(value, buf);
}

// Appends the 1..10 bytes of `value` to `out`.
void append_u64(uint64_t value, std::vector<uint8_t>& out);

// Writes `value` into `buf` and returns the number of bytes used (1..19).
size_t serialize_u128(u128 value, uint8_t (&buf)[kMaxLenU128]);
// Appends the 1..19 bytes of `value` to `out`.
void append_u128(u128 value, std::vector<uint8_t>& out);

// Number of bytes serialize_u64 writes for `value`.
size_t len_u64(uint64_t value);

// Reads one value. Errors (kind InvalidData):
//   the input ends before a byte with bit 7 set: "Reach end of buffer while reading VInt";
//   the value does not fit in 64 bits (more than 10 bytes, or a 10th byte above 0x81).
Result<uint64_t, IoErrorPtr> read_u64_checked(std::span<const uint8_t>& data);

// Reads one u32 of at most five bytes: the stop bit must come within five bytes; bytes 1..4 give 7
// bits each and the fifth only its low four bits, so the result is the value's low 32 bits.
// A missing stop bit, within five bytes or before the input ends, is the InvalidData error
// "Corrupted data. Invalid VInt 32".
Result<uint32_t, IoErrorPtr> read_u32(std::span<const uint8_t>& data);

// Reads one u128 (at most 19 bytes; same errors as read_u64_checked).
Result<u128, IoErrorPtr> read_u128_checked(std::span<const uint8_t>& data);

}  // namespace vint
}  // namespace morvane::common
