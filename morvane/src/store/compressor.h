// Compression of document-store blocks: none, or one LZ4 block prefixed with the uncompressed
// length (u32 little-endian). No frame header and no checksum.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "morvane-common/io_error.h"
#include "morvane-common/owned_bytes.h"
#include "morvane-common/result.h"
#include "morvane/src/index/index_meta.h"

namespace morvane::store {

// The index settings' document-store compression; its value is the id stored in the footer.
using Compressor = index::Compressor;
static_assert(static_cast<uint8_t>(Compressor::None) == 0 && static_cast<uint8_t>(Compressor::Lz4) == 1);

inline uint8_t compressor_id(Compressor c) { return static_cast<uint8_t>(c); }
std::optional<Compressor> compressor_from_id(uint8_t id);
// "none" or "lz4", the index settings' names.
std::string_view compressor_name(Compressor c);

// Replaces `out` with the stored form of `block`.
common::Status<common::IoErrorPtr> compress_block(Compressor c, std::span<const uint8_t> block,
                                                  std::vector<uint8_t>& out);

// The uncompressed block of a stored block. The length prefix is checked against what LZ4 can
// reach from the stored bytes before any buffer is sized by it; the buffer is not cleared first,
// since a block that does not decode to exactly that length is an error.
common::Result<common::OwnedBytes, common::IoErrorPtr> decompress_block(Compressor c,
                                                                        std::span<const uint8_t> stored);

}  // namespace morvane::store
