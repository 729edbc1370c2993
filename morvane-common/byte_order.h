// kel:facade
// Fixed-width integers in stored bytes: the one place that turns an integer into bytes of a given
// order and back. File formats are little-endian unless they say otherwise; the big-endian forms
// serve keys that must sort bytewise like their numbers (terms, range bounds).
//
//   append_le<uint32_t>(out, 0x01020304)    -> out gains 04 03 02 01
//   store_le<uint64_t>(p, v) / load_le<uint64_t>(p)
//   append_le_n(out, v, 3)                  -> the low three bytes of v, least significant first
//   append_be<uint32_t>(out, 0x01020304)    -> out gains 01 02 03 04
//
// Never copy an integer's host representation into stored bytes: the result is byte-for-byte the
// same on every host only through these helpers.
//
// The pointer forms are unchecked: the caller has already checked that sizeof(T) (or n) bytes are
// there, as ByteReader does for bytes read from outside.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace morvane::common {

__extension__ typedef unsigned __int128 u128;

// The integers these helpers move: the standard unsigned types and the 128-bit one of checksums.
template <class T>
concept StoredUnsigned = std::unsigned_integral<T> || std::same_as<T, u128>;

// The little-endian unsigned integer in the sizeof(T) bytes at p. On a little-endian host this is
// one unaligned load (hot in the bit unpackers); elsewhere it assembles the bytes.
template <StoredUnsigned T>
constexpr T load_le(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    if (!std::is_constant_evaluated()) {
      T v;
      std::memcpy(&v, p, sizeof(T));
      return v;
    }
  }
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

// Writes v into the sizeof(T) bytes at p, least significant byte first.
template <StoredUnsigned T>
constexpr void store_le(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    if (!std::is_constant_evaluated()) {
      std::memcpy(p, &v, sizeof(T));
      return;
    }
  }
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Appends the sizeof(T) bytes of v, least significant byte first.
template <StoredUnsigned T>
void append_le(std::vector<uint8_t>& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le<T>(out.data() + at, v);
}

// The n-byte (0 <= n <= 8) little-endian forms, for formats whose integer width is stored beside
// the data and for the last bytes of a packed array. Bytes beyond the n read as zero; bits of v
// above the n bytes are dropped on writing.
constexpr uint64_t load_le_n(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

constexpr void store_le_n(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n && i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void append_le_n(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n && i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The big-endian unsigned integer in the sizeof(T) bytes at p.
template <StoredUnsigned T>
constexpr T load_be(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(static_cast<T>(v << 8) | p[i]);
  return v;
}

// Writes v into the sizeof(T) bytes at p, most significant byte first.
template <StoredUnsigned T>
constexpr void store_be(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

// Appends the sizeof(T) bytes of v, most significant byte first.
template <StoredUnsigned T>
void append_be(std::vector<uint8_t>& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i))));
}

}  // namespace morvane::common
