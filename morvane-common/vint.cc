#include "morvane-common/vint.h"

namespace morvane::common::vint {

namespace {

constexpr const char* kEndOfBuffer = "Reach end of buffer while reading VInt";

IoErrorPtr end_of_buffer() { return make_io_error(IoErrorKind::InvalidData, kEndOfBuffer); }

// Reads a value of at most `max_len` bytes whose last byte may carry at most `last_bits` bits.
template <class T>
Result<T, IoErrorPtr> read_checked(std::span<const uint8_t>& data, size_t max_len, unsigned last_bits,
                                   const char* too_long) {
  T result = 0;
  const size_t n = data.size();
  for (size_t i = 0; i < n; ++i) {
    // A well-formed value has ended by byte max_len; one more byte means it does not fit in T.
    if (i == max_len) return err(make_io_error(IoErrorKind::InvalidData, too_long));
    const uint8_t b = data[i];
    if (i + 1 == max_len && (b & 0x7F) >= (1u << last_bits)) {
      return err(make_io_error(IoErrorKind::InvalidData, too_long));
    }
    result |= static_cast<T>(b & 0x7F) << (7 * i);
    if (b & 0x80) {
      data = data.subspan(i + 1);
      return result;
    }
  }
  return err(end_of_buffer());
}

}  // namespace

void append_u64(uint64_t value, std::vector<uint8_t>& out) {
  uint8_t buf[kMaxLenU64];
  size_t n = serialize_u64(value, buf);
  out.insert(out.end(), buf, buf + n);
}

size_t serialize_u128(u128 value, uint8_t (&buf)[kMaxLenU128]) {
  return detail::serialize_groups(value, buf);
}

void append_u128(u128 value, std::vector<uint8_t>& out) {
  uint8_t buf[kMaxLenU128];
  size_t n = serialize_u128(value, buf);
  out.insert(out.end(), buf, buf + n);
}

size_t len_u64(uint64_t value) {
  size_t n = 1;
  while (value >= 128) {
    value >>= 7;
    ++n;
  }
  return n;
}

Result<uint64_t, IoErrorPtr> read_u64_checked(std::span<const uint8_t>& data) {
  // 9 x 7 = 63 bits come before the 10th byte, which may add only bit 63.
  return read_checked<uint64_t>(data, kMaxLenU64, 1, "Invalid VInt 64: the value exceeds 64 bits");
}

Result<u128, IoErrorPtr> read_u128_checked(std::span<const uint8_t>& data) {
  // 18 x 7 = 126 bits come before the 19th byte, which may add only bits 126 and 127.
  return read_checked<u128>(data, kMaxLenU128, 2, "Invalid VInt 128: the value exceeds 128 bits");
}

Result<uint32_t, IoErrorPtr> read_u32(std::span<const uint8_t>& data) {
  uint32_t result = 0;
  const size_t n = data.size() < 5 ? data.size() : 5;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = data[i];
    // The fifth byte contributes its low four bits only (bits 28..31).
    const uint32_t group = i == 4 ? (b & 0x0F) : (b & 0x7F);
    result |= group << (7 * i);
    if (b & 0x80) {
      data = data.subspan(i + 1);
      return result;
    }
  }
  return err(make_io_error(IoErrorKind::InvalidData, "Corrupted data. Invalid VInt 32"));
}

}  // namespace morvane::common::vint
