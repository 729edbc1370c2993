// kel:facade
// ByteReader: the project's bounds-checked cursor over bytes that come from outside (files, pages,
// the network). Every read checks the remaining length first and returns an error instead of reading
// past the end; on error the cursor does not move. Use it (or OwnedBytes::try_slice/try_split,
// FileSlice::try_slice) wherever a length or an offset was itself read from the data.
//
//   ByteReader r(bytes);
//   uint32_t max_value = KEL_TRY(r.read_u32_le());
//   OwnedBytes words = KEL_TRY(r.read_bytes(8 * n));   // shares the owner, copies nothing
//   uint64_t count = KEL_TRY(r.read_vint_u64());
//
// Fixed-width reads of too few bytes fail with the UnexpectedEof error "failed to fill whole buffer";
// vint reads fail as described in vint.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "morvane-common/byte_order.h"
#include "morvane-common/io_error.h"
#include "morvane-common/owned_bytes.h"
#include "morvane-common/result.h"

namespace morvane::common {

class ByteReader {
 public:
  explicit ByteReader(OwnedBytes bytes) : bytes_(std::move(bytes)) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.len() - pos_; }
  bool at_end() const { return pos_ == bytes_.len(); }

  Result<uint8_t, IoErrorPtr> read_u8();
  Result<uint16_t, IoErrorPtr> read_u16_le();
  Result<uint32_t, IoErrorPtr> read_u32_le();
  Result<uint64_t, IoErrorPtr> read_u64_le();
  Result<uint32_t, IoErrorPtr> read_u32_be();
  Result<uint64_t, IoErrorPtr> read_u64_be();

  // The next n bytes as a view sharing the owner.
  Result<OwnedBytes, IoErrorPtr> read_bytes(size_t n);
  Result<std::span<const uint8_t>, IoErrorPtr> read_span(size_t n);
  // Moves past n bytes.
  Status<IoErrorPtr> skip(size_t n);

  // The common vint (vint.h).
  Result<uint64_t, IoErrorPtr> read_vint_u64();
  Result<uint32_t, IoErrorPtr> read_vint_u32();

  // The bytes not read yet, without moving.
  OwnedBytes rest() const { return bytes_.slice(pos_, bytes_.len()); }

 private:
  Result<const uint8_t*, IoErrorPtr> take(size_t n);

  OwnedBytes bytes_;
  size_t pos_ = 0;
};

// The error of a fixed-width read that finds too few bytes.
IoErrorPtr unexpected_eof_error();

}  // namespace morvane::common
