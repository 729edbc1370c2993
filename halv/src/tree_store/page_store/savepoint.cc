/*
 * Converts a savepoint to a byte record and back. The version byte decides the layout: version 3
 * ends after the data root, while version 2 goes on with the system and freed roots and the
 * allocator states of the regions. Reading accepts a record only if its bytes are used up exactly
 * and reports damage as a corrupted-storage error, whereas writing asserts its preconditions.
 */
#include "halv/src/tree_store/page_store/savepoint.h"

#include "halv/src/tree_store/page_store/bitmap.h"
#include "morvane-common/byte_order.h"
#include "morvane-common/fmt.h"

namespace halv::tree_store::page_store {

using morvane::common::err;
using morvane::common::format;

namespace {

// An absent root still takes its full width, a 0 byte and then kBtreeHeaderSize zeros, so the
// reader can step over it by a fixed amount.
void put_root(std::vector<uint8_t>& out, const std::optional<BtreeHeader>& root) {
  out.push_back(root ? 1 : 0);
  uint8_t rec[kBtreeHeaderSize] = {};
  if (root) root->to_bytes(rec);
  out.insert(out.end(), rec, rec + kBtreeHeaderSize);
}

StorageError bad(const std::string& what) { return StorageError::corrupted(format("savepoint record: {}", what)); }

}  // namespace

std::vector<uint8_t> SerializedSavepoint::to_bytes() const {
  KEL_ASSERT(version == FILE_FORMAT_VERSION2 || version == FILE_FORMAT_VERSION3);
  std::vector<uint8_t> out;
  out.push_back(version);
  morvane::common::append_le<uint64_t>(out, savepoint_id);
  morvane::common::append_le<uint64_t>(out, transaction_id);
  put_root(out, data_root);
  if (version == FILE_FORMAT_VERSION3) return out;
  put_root(out, system_root);
  put_root(out, freed_root);
  // One length is stored for the whole list, so the states must be equally long. An empty list
  // writes a count and a length of 0.
  size_t len = regional_allocators.empty() ? 0 : regional_allocators[0].size();
  KEL_ASSERT(regional_allocators.size() <= UINT32_MAX && len <= UINT32_MAX);
  morvane::common::append_le<uint32_t>(out, static_cast<uint32_t>(regional_allocators.size()));
  morvane::common::append_le<uint32_t>(out, static_cast<uint32_t>(len));
  for (const auto& r : regional_allocators) {
    KEL_ASSERT(r.size() == len);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

Result<SerializedSavepoint, StorageError> SerializedSavepoint::from_bytes(std::span<const uint8_t> bytes) {
  size_t pos = 0;
  // pos moves on only after a successful check and so stays within bytes.size(), which keeps the
  // subtraction from wrapping.
  auto need = [&](size_t n) { return bytes.size() - pos >= n; };
  auto read_root = [&](std::optional<BtreeHeader>& root) -> Status<StorageError> {
    if (!need(1 + kBtreeHeaderSize)) return err(bad("too short"));
    uint8_t present = bytes[pos];
    if (present > 1) return err(bad(format("presence byte {}", present)));
    if (present == 1) root = BtreeHeader::from_bytes(bytes.data() + pos + 1);
    pos += 1 + kBtreeHeaderSize;
    return Unit{};
  };
  SerializedSavepoint s;
  // 17 is the version byte plus two 8-byte ids, which puts the ids at offsets 1 and 9 and the
  // first root at 17.
  if (!need(17)) return err(bad("too short"));
  s.version = bytes[0];
  if (s.version != FILE_FORMAT_VERSION2 && s.version != FILE_FORMAT_VERSION3)
    return err(bad(format("version {}", s.version)));
  s.savepoint_id = morvane::common::load_le<uint64_t>(bytes.data() + 1);
  s.transaction_id = morvane::common::load_le<uint64_t>(bytes.data() + 9);
  pos = 17;
  KEL_TRY_STATUS(read_root(s.data_root));
  if (s.version == FILE_FORMAT_VERSION2) {
    KEL_TRY_STATUS(read_root(s.system_root));
    KEL_TRY_STATUS(read_root(s.freed_root));
    if (!need(8)) return err(bad("too short"));
    // Held in 64 bits so that the product of two 32-bit values cannot overflow. For 3 states of
    // 100 bytes, exactly 300 bytes must be left.
    uint64_t n = morvane::common::load_le<uint32_t>(bytes.data() + pos);
    uint64_t len = morvane::common::load_le<uint32_t>(bytes.data() + pos + 4);
    pos += 8;
    // n and len come from the record: the states must be there before anything is sized by them.
    if (n * len != bytes.size() - pos) return err(bad("length does not match the region states"));
    // Empty states would let a count of 2^32 pass the length check with nothing behind it.
    if (len == 0 && n != 0) return err(bad("region states of no bytes"));
    for (uint64_t i = 0; i < n; ++i) {
      s.regional_allocators.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(pos),
                                         bytes.begin() + static_cast<ptrdiff_t>(pos + len));
      pos += len;
    }
  }
  // For version 2 the length check above already ensures this; here it rejects a version-3 record
  // with bytes after the data root.
  if (pos != bytes.size()) return err(bad("length does not match its version"));
  return s;
}

}  // namespace halv::tree_store::page_store
