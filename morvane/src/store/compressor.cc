/*
 * Packs document store blocks for storage and restores them, either unchanged or with LZ4. An LZ4
 * block is stored as its uncompressed length in four little-endian bytes followed by the
 * compressed data, and decompress_block relies on that prefix to size its output. The same
 * Compressor must be given in both directions, since the stored bytes do not name it.
 */
#include "morvane/src/store/compressor.h"

#include <lz4.h>

#include <climits>
#include <cstring>
#include <memory>

#include "morvane-common/byte_order.h"
#include "morvane-common/fmt.h"

namespace morvane::store {

using common::IoErrorKind;
using common::make_io_error;

namespace {
constexpr const char* kNotCompletelyDecompressed =
    "doc store block not completely decompressed, data corruption";
// An LZ4 block cannot expand by more than 255 times its size (plus a few bytes of the last
// sequence), so a length prefix above this bound cannot be what the data decodes to.
constexpr uint64_t kLz4MaxExpansion = 255;
}  // namespace

// Ids other than 0 and 1 give nullopt, leaving the caller to report them.
std::optional<Compressor> compressor_from_id(uint8_t id) {
  if (id == 0) return Compressor::None;
  if (id == 1) return Compressor::Lz4;
  return std::nullopt;
}

std::string_view compressor_name(Compressor c) { return c == Compressor::None ? "none" : "lz4"; }

// Replaces the contents of `out` and leaves it empty on failure. `block` must not point into
// `out`, which is cleared first.
common::Status<common::IoErrorPtr> compress_block(Compressor c, std::span<const uint8_t> block,
                                                  std::vector<uint8_t>& out) {
  out.clear();
  if (c == Compressor::None) {
    out.assign(block.begin(), block.end());
    return common::Unit{};
  }
  // Checked before the narrowing below; the LZ4 limit is under INT_MAX, so the cast to int keeps
  // the value.
  if (block.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return common::err(make_io_error(IoErrorKind::InvalidData, "block too large for LZ4"));
  }
  const int src_len = static_cast<int>(block.size());
  const int bound = LZ4_compressBound(src_len);
  // Room for the prefix and the worst case, as incompressible input can grow.
  out.resize(4 + static_cast<size_t>(bound));
  const int written = LZ4_compress_default(reinterpret_cast<const char*>(block.data()),
                                           reinterpret_cast<char*>(out.data() + 4), src_len, bound);
  if (written <= 0) {
    out.clear();
    return common::err(make_io_error(IoErrorKind::InvalidData, "LZ4 compression failed"));
  }
  const uint32_t len = static_cast<uint32_t>(block.size());
  common::store_le<uint32_t>(out.data(), len);
  // Drops the unused tail: 1000 bytes compressed to 300 are stored as 304, with 1000 in the
  // prefix.
  out.resize(4 + static_cast<size_t>(written));
  return common::Unit{};
}

common::Result<common::OwnedBytes, common::IoErrorPtr> decompress_block(Compressor c,
                                                                        std::span<const uint8_t> stored) {
  if (c == Compressor::None) return common::OwnedBytes::copy_from(stored);
  if (stored.size() < 4) return common::err(make_io_error(IoErrorKind::InvalidData, ""));
  const uint32_t n = common::load_le<uint32_t>(stored.data());
  const std::span<const uint8_t> body = stored.subspan(4);
  // Bounds the claimed length before memory is allocated for it. A 10-byte body allows at most 10
  // * 255 + 64 = 2614 bytes. The INT_MAX tests keep the casts to int below exact.
  if (n > body.size() * kLz4MaxExpansion + 64 || body.size() > static_cast<size_t>(INT_MAX) ||
      n > static_cast<uint32_t>(INT_MAX)) {
    return common::err(make_io_error(IoErrorKind::InvalidData, kNotCompletelyDecompressed));
  }
  std::shared_ptr<uint8_t[]> out = std::make_shared_for_overwrite<uint8_t[]>(n);
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()), reinterpret_cast<char*>(out.get()),
                                      static_cast<int>(body.size()), static_cast<int>(n));
  // LZ4 encodes the failing input position as a negative number, so -5 means byte 4. Output that
  // would exceed n bytes also ends here.
  if (got < 0) {
    return common::err(make_io_error(
        IoErrorKind::InvalidData,
        common::format("LZ4 block decoding failed at input byte {}", -got - 1)));
  }
  // A shorter result would leave the end of the buffer uninitialised, so it is refused.
  if (static_cast<uint32_t>(got) != n) {
    return common::err(make_io_error(IoErrorKind::InvalidData, kNotCompletelyDecompressed));
  }
  // Taken before `out` is moved; the move hands over ownership, and the bytes stay at the same
  // address.
  const std::span<const uint8_t> bytes(out.get(), n);
  return common::OwnedBytes(std::move(out), bytes);
}

}  // namespace morvane::store
