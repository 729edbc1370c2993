/*
 * Packs column operations into short byte records and reads them back. A record is one metadata
 * byte, in which bit 0x40 marks a value rather than a new row and the low six bits give the
 * payload length, followed by the payload. Integers lose their high zero bytes, so the decoder
 * depends on that length to rebuild them. The record does not name its value type:
 * decode_operation() must be called with the type that was encoded.
 */
#include "morvane-columnar/src/columnar/writer/column_operation.h"

#include <bit>

#include "morvane-common/byte_order.h"
#include "morvane-common/fatal.h"

namespace morvane::columnar {

namespace {

constexpr uint8_t kValueBit = 0x40;

// Bytes needed for v, little-endian (0 for 0).
uint8_t min_bytes(uint64_t v) { return static_cast<uint8_t>((64 - std::countl_zero(v) + 7) / 8); }

uint64_t get_le(std::span<const uint8_t> bytes) { return common::load_le_n(bytes.data(), bytes.size()); }

// Row 300 becomes 02 2C 01, and row 0 the single byte 00.
EncodedOperation minimal(uint8_t meta_kind, uint64_t v) {
  EncodedOperation e;
  const uint8_t n = min_bytes(v);
  e.bytes[0] = meta_kind | n;
  common::store_le_n(e.bytes + 1, v, n);
  e.len = static_cast<uint8_t>(1 + n);
  return e;
}

[[noreturn]] void malformed(const char* what) { common::fatal(std::string("malformed column operation: ") + what); }

}  // namespace

EncodedOperation encode_new_doc(uint32_t row) { return minimal(0, row); }
EncodedOperation encode_value(UnorderedId v) { return minimal(kValueBit, v.id); }

EncodedOperation encode_value(bool v) {
  EncodedOperation e;
  // False keeps its payload byte as well, because the decoder treats an empty bool as malformed.
  e.bytes[0] = kValueBit | 1;
  e.bytes[1] = v ? 1 : 0;
  e.len = 2;
  return e;
}

EncodedOperation encode_value(const Ipv6Addr& v) {
  EncodedOperation e;
  e.bytes[0] = kValueBit | 16;
  for (size_t i = 0; i < 16; ++i) e.bytes[1 + i] = v[i];
  e.len = 17;
  return e;
}

EncodedOperation encode_value(const NumericalValue& v) {
  uint64_t u;
  uint8_t n;
  switch (v.type) {
    case NumericalType::U64: u = v.bits; n = min_bytes(u); break;
    case NumericalType::I64: {
      const int64_t x = v.as_i64();
      // Zigzag form: the sign moves to the lowest bit, so small negative numbers stay short. -1
      // becomes 1 and -3 becomes 5, one byte each, where the plain two's complement would take
      // eight.
      u = (static_cast<uint64_t>(x) << 1) ^ static_cast<uint64_t>(x >> 63);
      n = min_bytes(u);
      break;
    }
    case NumericalType::F64: u = v.bits; n = 8; break;
    default: common::fatal("unknown numerical type");
  }
  EncodedOperation e;
  // The length counts the type byte too: the number 7 as U64 is stored as 42, the type code, 07.
  e.bytes[0] = static_cast<uint8_t>(kValueBit | (1 + n));
  e.bytes[1] = static_cast<uint8_t>(v.type);
  common::store_le_n(e.bytes + 2, u, n);
  e.len = static_cast<uint8_t>(2 + n);
  return e;
}

namespace {

template <class V>
V decode_value(std::span<const uint8_t> payload);

template <>
UnorderedId decode_value(std::span<const uint8_t> p) {
  // Tested before the cast, which would silently drop the higher bytes.
  if (p.size() > 4) malformed("id of more than four bytes");
  return UnorderedId{static_cast<uint32_t>(get_le(p))};
}
template <>
bool decode_value(std::span<const uint8_t> p) {
  if (p.empty()) malformed("empty bool");
  return p[0] == 1;
}
template <>
Ipv6Addr decode_value(std::span<const uint8_t> p) {
  if (p.size() < 16) malformed("short IP address");
  Ipv6Addr a;
  for (size_t i = 0; i < 16; ++i) a[i] = p[i];
  return a;
}
template <>
NumericalValue decode_value(std::span<const uint8_t> p) {
  if (p.empty()) malformed("empty number");
  if (p[0] > 2) malformed("numerical type code above 2");
  if (p.size() - 1 > 8) malformed("number of more than eight bytes");
  const uint64_t u = get_le(p.subspan(1));
  switch (static_cast<NumericalType>(p[0])) {
    // Undoes the zigzag step: for an odd u, 0 - (u & 1) is all ones, so 5 gives 2 with every bit
    // flipped, which is -3.
    case NumericalType::I64: return NumericalValue::from_i64(static_cast<int64_t>((u >> 1) ^ (0 - (u & 1))));
    case NumericalType::U64: return NumericalValue::from_u64(u);
    case NumericalType::F64: return NumericalValue{NumericalType::F64, u};
  }
  malformed("numerical type code above 2");
}

}  // namespace

template <class V>
std::optional<ColumnOperation<V>> decode_operation(std::span<const uint8_t>& cursor) {
  // An empty cursor is the regular end of the stream; a record cut short is fatal instead.
  if (cursor.empty()) return std::nullopt;
  const uint8_t meta = cursor[0];
  if ((meta & 0x80) != 0) common::fatal("Invalid op metadata byte");
  const size_t len = meta & 0x3F;
  if (cursor.size() < 1 + len) malformed("payload beyond the stream");
  const std::span<const uint8_t> payload = cursor.subspan(1, len);
  // The cursor is the caller's, and moving it past the whole record lets the next call start at
  // the next metadata byte.
  cursor = cursor.subspan(1 + len);
  if ((meta & kValueBit) == 0) {
    if (len > 4) malformed("row of more than four bytes");
    return ColumnOperation<V>::new_doc(static_cast<uint32_t>(get_le(payload)));
  }
  return ColumnOperation<V>::of_value(decode_value<V>(payload));
}

// The template's body is in this source file, so a further value type needs its own line here and
// a decode_value specialization above.
template std::optional<ColumnOperation<NumericalValue>> decode_operation(std::span<const uint8_t>&);
template std::optional<ColumnOperation<bool>> decode_operation(std::span<const uint8_t>&);
template std::optional<ColumnOperation<Ipv6Addr>> decode_operation(std::span<const uint8_t>&);
template std::optional<ColumnOperation<UnorderedId>> decode_operation(std::span<const uint8_t>&);

}  // namespace morvane::columnar
