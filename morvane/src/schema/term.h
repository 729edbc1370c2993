// Terms: the keys of the inverted index. Layout (byte order = term order):
//   0..4  field id, u32 big-endian
//   4     value type code (Type)
//   5..   value bytes, big-endian and order-preserving for numbers (see term.cc)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/src/schema/schema.h"

namespace morvane::schema {

// The one-byte value type codes; the numeric value is the code letter itself.
enum class Type : std::uint8_t {
  Str = 's',
  U64 = 'u',
  I64 = 'i',
  F64 = 'f',
  Bool = 'o',
  Date = 'd',
  Facet = 'h',
  Bytes = 'b',
  Json = 'j',
  IpAddr = 'p',
};
// The type of a code byte, or nothing for a byte that is not one of the ten codes.
std::optional<Type> type_from_code(std::uint8_t code);
// "Str", "U64", "I64", "F64", "Bool", "Date", "Facet", "Bytes", "Json", "IpAddr".
std::string_view type_name(Type t);

inline constexpr std::size_t kTermHeaderLen = 5;

// Order-preserving 64-bit images.
inline std::uint64_t i64_to_u64(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ (1ULL << 63); }
inline std::int64_t u64_to_i64(std::uint64_t v) { return static_cast<std::int64_t>(v ^ (1ULL << 63)); }
std::uint64_t f64_to_u64(double v);
double u64_to_f64(std::uint64_t v);

// The 8 value bytes of an `i` or `u` term (no header), as range bounds keep them.
std::vector<std::uint8_t> encode_i64_value(std::int64_t v);
std::vector<std::uint8_t> encode_u64_value(std::uint64_t v);

class Term {
 public:
  // A term of field 0, type `s` and no value: a buffer to be set with set_field_and_type.
  Term();
  static Term from_field_text(Field field, std::string_view text);
  static Term from_field_number(Field field, std::uint64_t value);  // type `u`
  // A term over raw bytes (at least the header; a programming error otherwise).
  static Term wrap(std::span<const std::uint8_t> bytes);

  // Cuts the term to its header and writes the field id and the type code.
  void set_field_and_type(Field field, Type type);
  // Each cuts the term to the header, then appends the encoded value; the type byte stays.
  void set_u64(std::uint64_t v);
  void set_i64(std::int64_t v);
  void set_f64(double v);
  void set_bool(bool v);
  // The date's nanoseconds, truncated toward zero to whole seconds, as an `i` value.
  void set_date_nanos(std::int64_t nanos);
  void set_ip_addr(const std::array<std::uint8_t, 16>& address);
  void set_bytes(std::span<const std::uint8_t> bytes);
  void set_text(std::string_view text);
  // Appends raw bytes after what the term holds (JSON paths and leaf values).
  void append_bytes(std::span<const std::uint8_t> bytes);
  // Appends 8 bytes, `v` big-endian (an encoded number after a JSON path).
  void append_u64(std::uint64_t v);
  void append_text(std::string_view text);
  // Cuts the term to `len` bytes (at least the header).
  void truncate(std::size_t len);

  Field field() const;
  // The type of byte 4; a byte that is not a type code is a programming error.
  Type typ() const;
  std::span<const std::uint8_t> value_bytes() const { return std::span(bytes_).subspan(kTermHeaderLen); }
  std::span<const std::uint8_t> serialized() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

  // Term(field=2, type=U64, 5) and the other forms of term.cc.
  std::string debug() const;

  auto operator<=>(const Term& other) const { return bytes_ <=> other.bytes_; }
  bool operator==(const Term& other) const = default;

 private:
  std::vector<std::uint8_t> bytes_;
};

void append_display(std::string& out, const Term& t);

}  // namespace morvane::schema
