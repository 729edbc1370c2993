/*
 * Writes and reads the fixed-size tail of a document store. Extraction cuts the last 28 bytes off
 * the slice, decodes them, then accepts them only if the version and the compressor id are known.
 * The caller gets the footer together with the slice before it, which the footer's offset then
 * divides.
 */
#include "morvane/src/store/footer.h"

#include "morvane-common/byte_order.h"
#include "morvane-common/byte_reader.h"
#include "morvane-common/fmt.h"

namespace morvane::store {

using common::IoErrorKind;
using common::make_io_error;

void DocStoreFooter::serialize(std::vector<uint8_t>& out) const {
  uint8_t bytes[SIZE_IN_BYTES] = {};
  common::store_le<uint32_t>(bytes, version);
  common::store_le<uint64_t>(bytes + 4, offset);
  // Bytes 13 to 27 keep the zeros of the initializer, so the appended size stays fixed at 28.
  bytes[12] = compressor_id(compressor);
  out.insert(out.end(), bytes, bytes + SIZE_IN_BYTES);
}

common::Result<std::pair<DocStoreFooter, common::FileSlice>, common::IoErrorPtr>
DocStoreFooter::extract(const common::FileSlice& file) {
  if (file.len() < SIZE_IN_BYTES) {
    return common::err(make_io_error(
        IoErrorKind::UnexpectedEof,
        common::format("File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len={}).",
                       file.len())));
  }
  auto [body, footer_slice] = file.split_from_end(SIZE_IN_BYTES);
  common::ByteReader reader(KEL_TRY(footer_slice.read_bytes()));
  DocStoreFooter footer;
  footer.version = KEL_TRY(reader.read_u32_le());
  footer.offset = KEL_TRY(reader.read_u64_le());
  const uint8_t id = KEL_TRY(reader.read_u8());
  // Tested before the compressor id, so a store of another version is reported as such even when
  // its id is unknown too.
  if (footer.version != kVersion) {
    return common::err(make_io_error(
        IoErrorKind::InvalidData,
        common::format("actual doc store version: {}, expected: {}", footer.version, kVersion)));
  }
  const auto compressor = compressor_from_id(id);
  if (!compressor) {
    return common::err(
        make_io_error(IoErrorKind::InvalidData, common::format("unknown compressor id {}", id)));
  }
  footer.compressor = *compressor;
  return std::pair{footer, body};
}

}  // namespace morvane::store
