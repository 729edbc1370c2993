// Column types and the value forms a columnar file stores.
//
// Every value a u64 codec holds is the order-preserving u64 form of the column's value type
// (encode_u64 below): a < b exactly when encode_u64(a) < encode_u64(b) as unsigned integers, so the
// statistics, the codecs and the range search work on u64 alone and decode_u64 gives the value back.
//
//   u64        v
//   i64        v with bit 63 inverted: i64::MIN -> 0, -1 -> 2^63 - 1, 0 -> 2^63, i64::MAX -> 2^64 - 1
//   f64        IEEE bits b; sign clear: b with bit 63 inverted; sign set: every bit of b inverted.
//              Order: negative NaNs < -inf < negatives < -0.0 < +0.0 < positives < +inf < positive NaNs
//   bool       false 0, true 1 (any non-zero decodes as true)
//   DateTime   its nanosecond count, as i64 (never truncated on reading)
//   u32        widened (decoding keeps the low 32 bits)
//
// IP addresses are IPv6 addresses of 16 octets; their 128-bit value is the octets read big-endian,
// so numeric order is address order (and equals std::array's byte-by-byte order).
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

#include "morvane-common/date_time.h"
#include "morvane-common/vint.h"

namespace morvane::columnar {

using u128 = common::u128;
using Ipv6Addr = std::array<uint8_t, 16>;

inline u128 ip_to_u128(const Ipv6Addr& ip) {
  u128 v = 0;
  for (uint8_t b : ip) v = (v << 8) | b;
  return v;
}
inline Ipv6Addr ip_from_u128(u128 v) {
  Ipv6Addr ip{};
  for (int i = 15; i >= 0; --i) {
    ip[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return ip;
}

// The stored type codes of the columnar file; the names are also the debug names.
enum class ColumnType : uint8_t {
  I64 = 0,
  U64 = 1,
  F64 = 2,
  Bytes = 3,
  Str = 4,
  Bool = 5,
  IpAddr = 6,
  DateTime = 7,
};
inline constexpr uint8_t kMaxColumnTypeCode = 7;

std::string_view column_type_name(ColumnType type);
inline uint8_t column_type_code(ColumnType type) { return static_cast<uint8_t>(type); }
// None for a code above 7.
std::optional<ColumnType> column_type_from_code(uint8_t code);

// The target kinds of numeric coercion; codes equal the ColumnType codes of the same names.
enum class NumericalType : uint8_t { I64 = 0, U64 = 1, F64 = 2 };
std::string_view numerical_type_name(NumericalType type);

// One recorded number.
struct NumericalValue {
  NumericalType type = NumericalType::U64;
  uint64_t bits = 0;  // u64 as is, i64 as two's complement, f64 as its IEEE bit pattern

  static NumericalValue from_u64(uint64_t v) { return {NumericalType::U64, v}; }
  static NumericalValue from_i64(int64_t v) { return {NumericalType::I64, static_cast<uint64_t>(v)}; }
  static NumericalValue from_f64(double v) { return {NumericalType::F64, std::bit_cast<uint64_t>(v)}; }
  uint64_t as_u64() const { return bits; }
  int64_t as_i64() const { return static_cast<int64_t>(bits); }
  double as_f64() const { return std::bit_cast<double>(bits); }
  bool operator==(const NumericalValue&) const = default;
};

inline constexpr uint64_t kSignBit = uint64_t{1} << 63;

inline uint64_t i64_to_u64(int64_t v) { return static_cast<uint64_t>(v) ^ kSignBit; }
inline int64_t u64_to_i64(uint64_t v) { return static_cast<int64_t>(v ^ kSignBit); }
inline uint64_t f64_to_u64(double v) {
  const uint64_t b = std::bit_cast<uint64_t>(v);
  return (b & kSignBit) == 0 ? b ^ kSignBit : ~b;
}
inline double u64_to_f64(uint64_t v) {
  return std::bit_cast<double>((v & kSignBit) != 0 ? v ^ kSignBit : ~v);
}

// encode_u64 / decode_u64 for each value type of a u64-based column.
template <class T>
struct MonotonicU64;

template <>
struct MonotonicU64<uint64_t> {
  static uint64_t encode(uint64_t v) { return v; }
  static uint64_t decode(uint64_t u) { return u; }
};
template <>
struct MonotonicU64<int64_t> {
  static uint64_t encode(int64_t v) { return i64_to_u64(v); }
  static int64_t decode(uint64_t u) { return u64_to_i64(u); }
};
template <>
struct MonotonicU64<double> {
  static uint64_t encode(double v) { return f64_to_u64(v); }
  static double decode(uint64_t u) { return u64_to_f64(u); }
};
template <>
struct MonotonicU64<bool> {
  static uint64_t encode(bool v) { return v ? 1 : 0; }
  static bool decode(uint64_t u) { return u != 0; }
};
template <>
struct MonotonicU64<common::DateTime> {
  static uint64_t encode(common::DateTime v) { return i64_to_u64(v.into_timestamp_nanos()); }
  static common::DateTime decode(uint64_t u) { return common::DateTime::from_timestamp_nanos(u64_to_i64(u)); }
};
template <>
struct MonotonicU64<uint32_t> {
  static uint64_t encode(uint32_t v) { return v; }
  static uint32_t decode(uint64_t u) { return static_cast<uint32_t>(u); }
};

template <class T>
uint64_t encode_u64(T v) {
  return MonotonicU64<T>::encode(v);
}
template <class T>
T decode_u64(uint64_t u) {
  return MonotonicU64<T>::decode(u);
}

}  // namespace morvane::columnar
