/*
 * Reads fixed-width integers, byte views and vints from one buffer, moving the shared position
 * pos_ only once a read has succeeded. Fixed-width reads, read_span and skip rely on take() for
 * the bounds check; read_bytes makes its own because it slices the owning buffer, and vint
 * decoding is left to vint.h.
 */
#include "morvane-common/byte_reader.h"

#include "morvane-common/vint.h"

namespace morvane::common {

IoErrorPtr unexpected_eof_error() {
  return make_io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

Result<const uint8_t*, IoErrorPtr> ByteReader::take(size_t n) {
  // Comparing n with remaining(), not pos_ + n with the length, keeps a huge n from wrapping
  // around and passing.
  if (n > remaining()) return err(unexpected_eof_error());
  const uint8_t* p = bytes_.data() + pos_;
  pos_ += n;
  return p;
}

Result<uint8_t, IoErrorPtr> ByteReader::read_u8() { return *KEL_TRY(take(1)); }
Result<uint16_t, IoErrorPtr> ByteReader::read_u16_le() { return load_le<uint16_t>(KEL_TRY(take(2))); }
Result<uint32_t, IoErrorPtr> ByteReader::read_u32_le() { return load_le<uint32_t>(KEL_TRY(take(4))); }
Result<uint64_t, IoErrorPtr> ByteReader::read_u64_le() { return load_le<uint64_t>(KEL_TRY(take(8))); }
Result<uint32_t, IoErrorPtr> ByteReader::read_u32_be() { return load_be<uint32_t>(KEL_TRY(take(4))); }
Result<uint64_t, IoErrorPtr> ByteReader::read_u64_be() { return load_be<uint64_t>(KEL_TRY(take(8))); }

Result<OwnedBytes, IoErrorPtr> ByteReader::read_bytes(size_t n) {
  if (n > remaining()) return err(unexpected_eof_error());
  OwnedBytes out = bytes_.slice(pos_, pos_ + n);
  pos_ += n;
  return out;
}

Result<std::span<const uint8_t>, IoErrorPtr> ByteReader::read_span(size_t n) {
  const uint8_t* p = KEL_TRY(take(n));
  // Unlike the result of read_bytes, the span holds no share of the owner, so something else must
  // keep the bytes alive.
  return std::span<const uint8_t>(p, n);
}

Status<IoErrorPtr> ByteReader::skip(size_t n) {
  KEL_TRY(take(n));
  return Unit{};
}

Result<uint64_t, IoErrorPtr> ByteReader::read_vint_u64() {
  std::span<const uint8_t> rest = bytes_.as_span().subspan(pos_);
  const size_t before = rest.size();
  // A failed decode returns here, before pos_ changes; otherwise the cursor moves by as much as
  // rest shrank.
  uint64_t v = KEL_TRY(vint::read_u64_checked(rest));
  pos_ += before - rest.size();
  return v;
}

Result<uint32_t, IoErrorPtr> ByteReader::read_vint_u32() {
  std::span<const uint8_t> rest = bytes_.as_span().subspan(pos_);
  const size_t before = rest.size();
  uint32_t v = KEL_TRY(vint::read_u32(rest));
  pos_ += before - rest.size();
  return v;
}

}  // namespace morvane::common
