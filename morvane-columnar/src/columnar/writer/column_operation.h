// The operation stream a column keeps while a segment is recorded (memory only, never in a file).
//
// Each encoded operation is one metadata byte, then L payload bytes:
//   bit 7 always 0 | bit 6: 0 NewDoc, 1 Value | bits 0..5: L
//   NewDoc(row)          row, little-endian, fewest bytes (L 0 for row 0, up to 4)
//   Value(UnorderedId)   the id, the same way (0 to 4 bytes)
//   Value(bool)          L 1: 1 true, 0 false
//   Value(IPv6 address)  L 16: the octets, most significant first
//   Value(number)        the NumericalType code (I64 0, U64 1, F64 2), then a u64 little-endian in the
//                        fewest bytes: U64 as is, I64 zigzagged ((v << 1) ^ (v >> 63)), F64 its bit
//                        pattern (always 8 bytes)
// Examples: NewDoc(300) = 02 2C 01; Value(I64(-1)) = 42 00 01; Value(F64(1.0)) = 49 02 00 00 00 00 00 00 F0 3F.
// A stream is the operations back to back. Decoding a malformed stream is a fatal internal error
// (streams only come from the encoder).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "morvane-columnar/src/value.h"

namespace morvane::columnar {

// A provisional term id of a Bytes or Str column: the order of first appearance.
struct UnorderedId {
  uint32_t id = 0;
  bool operator==(const UnorderedId&) const = default;
};

template <class V>
struct ColumnOperation {
  enum class Kind : uint8_t { NewDoc, Value };
  Kind kind = Kind::NewDoc;
  uint32_t row = 0;  // NewDoc
  V value{};         // Value

  static ColumnOperation new_doc(uint32_t row) { return {Kind::NewDoc, row, V{}}; }
  static ColumnOperation of_value(V v) { return {Kind::Value, 0, v}; }
  bool is_new_doc() const { return kind == Kind::NewDoc; }
  bool operator==(const ColumnOperation&) const = default;
};

// The encoded bytes of one operation, built without allocating.
struct EncodedOperation {
  uint8_t bytes[17];
  uint8_t len = 0;
  std::span<const uint8_t> span() const { return {bytes, len}; }
};

EncodedOperation encode_new_doc(uint32_t row);
EncodedOperation encode_value(const NumericalValue& v);
EncodedOperation encode_value(bool v);
EncodedOperation encode_value(const Ipv6Addr& v);
EncodedOperation encode_value(UnorderedId v);

template <class V>
EncodedOperation encode_operation(const ColumnOperation<V>& op) {
  return op.is_new_doc() ? encode_new_doc(op.row) : encode_value(op.value);
}

// Decodes the next operation of `cursor` and moves past it; none at the end.
template <class V>
std::optional<ColumnOperation<V>> decode_operation(std::span<const uint8_t>& cursor);

extern template std::optional<ColumnOperation<NumericalValue>> decode_operation(std::span<const uint8_t>&);
extern template std::optional<ColumnOperation<bool>> decode_operation(std::span<const uint8_t>&);
extern template std::optional<ColumnOperation<Ipv6Addr>> decode_operation(std::span<const uint8_t>&);
extern template std::optional<ColumnOperation<UnorderedId>> decode_operation(std::span<const uint8_t>&);

}  // namespace morvane::columnar
