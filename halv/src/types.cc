/*
 * Converts between in-memory values and the byte forms in which they are stored: type names,
 * transaction, savepoint and allocator-state keys, and page lists. Integers are little-endian at
 * fixed offsets, so each reader must mirror the layout its writer uses. Malformed type names,
 * strings and page lists come back as a corruption error for the caller to handle, while a
 * malformed key ends in `fatal`. Text passes through `is_utf8` before it is handed out as a
 * string.
 */
#include "halv/src/types.h"

#include <algorithm>
#include <cstring>

#include "halv/src/tree_store/page_store/bitmap.h"
#include "halv/src/tree_store/page_store/xxh3.h"
#include "morvane-common/byte_order.h"
#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "morvane-common/utf8.h"

namespace halv {

using morvane::common::err;
using morvane::common::fatal;
using morvane::common::format;
using morvane::common::Result;

namespace {

std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

// One classification byte, then the name with no length or terminator: the name runs to the end of
// the buffer, so nothing can be appended after it.
std::vector<uint8_t> TypeName::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(1 + name.size());
  out.push_back(static_cast<uint8_t>(classification));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

Result<TypeName, StorageError> TypeName::from_bytes(Bytes bytes) {
  if (bytes.empty()) return err(StorageError::corrupted("empty type name"));
  // Checked before the cast below, so that no unknown value enters the enum. A lone classification
  // byte passes and gives an empty name.
  if (bytes[0] != 1 && bytes[0] != 2)
    return err(StorageError::corrupted(format("type name of unknown classification {}", bytes[0])));
  Bytes name = bytes.subspan(1);
  if (!is_utf8(name)) return err(StorageError::corrupted("type name that is not UTF-8"));
  return TypeName{static_cast<Classification>(bytes[0]), std::string(as_text(name))};
}

TypeName str_type_name() { return TypeName::internal("&str"); }
TypeName unit_type_name() { return TypeName::internal("()"); }
TypeName bytes_type_name() { return TypeName::internal("&[u8]"); }

bool is_utf8(Bytes bytes) {
  // Most rows are ASCII paths and signatures: test 32, then 8 bytes at a time for a high bit, the
  // last few bytes by one word that overlaps bytes already tested, and leave the first block that
  // has a high bit, and what follows, to the full decoder.
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  // `memcpy` allows a load at any alignment; the caller must keep `at + 8` within `n`.
  auto word = [p](size_t at) {
    uint64_t w;
    std::memcpy(&w, p + at, 8);
    return w;
  };
  auto half = [p](size_t at) {
    uint32_t w;
    std::memcpy(&w, p + at, 4);
    return w;
  };
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  while (i + 32 <= n && !((word(i) | word(i + 8) | word(i + 16) | word(i + 24)) & kHigh)) i += 32;
  while (i + 8 <= n && !(word(i) & kHigh)) i += 8;
  if (i == n) return true;
  // With n = 45 the loops stop at i = 40, and the word at 37 covers the last five bytes. For n
  // below 4, the indexes 0, n / 2 and n - 1 reach each byte.
  if (i + 8 > n) {  // fewer than 8 bytes left: one test covering all of them
    if (n >= 8) {
      if (!(word(n - 8) & kHigh)) return true;
    } else if (n >= 4) {
      if (!((half(0) | half(n - 4)) & uint32_t{0x80808080})) return true;
    } else if (!((p[0] | p[n / 2] | p[n - 1]) & 0x80)) {
      return true;
    }
  }
  while (i < n && p[i] < 0x80) ++i;
  // Everything before `i` is ASCII, so the decoder starts on a character boundary and cannot split
  // a sequence.
  return i == n || morvane::common::utf8::is_valid(as_text(bytes.subspan(i)));
}

// The view points into `bytes` and is valid only as long as that buffer.
Result<std::string_view, StorageError> str_from_bytes(Bytes bytes) {
  if (!is_utf8(bytes)) return err(StorageError::corrupted("a \"&str\" value that is not UTF-8"));
  return as_text(bytes);
}

std::array<uint8_t, 16> TransactionIdWithPagination::to_bytes() const {
  std::array<uint8_t, 16> out{};
  morvane::common::store_le<uint64_t>(out.data(), transaction_id);
  morvane::common::store_le<uint64_t>(out.data() + 8, pagination_id);
  return out;
}

TransactionIdWithPagination TransactionIdWithPagination::from_bytes(Bytes bytes) {
  if (bytes.size() != 16) fatal(format("a page-list key of {} bytes", bytes.size()));
  return {morvane::common::load_le<uint64_t>(bytes.data()), morvane::common::load_le<uint64_t>(bytes.data() + 8)};
}

AllocatorStateKey allocator_state_key_from_bytes(Bytes bytes) {
  if (bytes.empty()) fatal("an empty allocator-state key");
  switch (bytes[0]) {
    case 0:
      // The tag is followed by a 32-bit region: 00 03 00 00 00 is region 3.
      if (bytes.size() != 5) fatal(format("an allocator-state region key of {} bytes", bytes.size()));
      return AllocatorStateKey::region_key(morvane::common::load_le<uint32_t>(bytes.data() + 1));
    case 1: return AllocatorStateKey::tracker_key();
    case 2: return AllocatorStateKey::transaction_id_key();
    default: fatal(format("an allocator-state key of unknown tag {}", bytes[0]));
  }
}

// Comparing these bytes in sequence does not give numeric order: 256 begins with 00, yet 1 begins
// with 01.
std::array<uint8_t, 8> savepoint_id_to_bytes(SavepointId id) {
  std::array<uint8_t, 8> out{};
  morvane::common::store_le<uint64_t>(out.data(), id);
  return out;
}

SavepointId savepoint_id_from_bytes(Bytes bytes) {
  if (bytes.size() != 8) fatal(format("a savepoint id of {} bytes", bytes.size()));
  return morvane::common::load_le<uint64_t>(bytes.data());
}

Result<std::vector<PageNumber>, StorageError> page_list_from_bytes(Bytes bytes) {
  if (bytes.size() < 2) return err(StorageError::corrupted("page list shorter than its count"));
  size_t count = morvane::common::load_le<uint16_t>(bytes.data());
  // Checked before any entry is read, since `count` comes from the stored bytes. A buffer longer
  // than needed is accepted and its tail ignored.
  if (page_list_reserved_len(count) > bytes.size())
    return err(StorageError::corrupted(format("page list of {} pages in {} bytes", count, bytes.size())));
  std::vector<PageNumber> pages;
  pages.reserve(count);
  for (size_t i = 0; i < count; ++i) pages.push_back(PageNumber::from_le_bytes(bytes.data() + 2 + 8 * i));
  return pages;
}

// Entry i sits at 2 + 8 * i, so three pages start at 2, 10 and 18 and end at 26. The count is
// raised only after its entry is written, and bytes past the last entry are left untouched.
void page_list_write(std::span<uint8_t> value, std::span<const PageNumber> pages) {
  KEL_ASSERT(pages.size() <= 0xFFFF && page_list_reserved_len(pages.size()) <= value.size());
  value[0] = 0;
  value[1] = 0;
  uint16_t count = 0;
  for (const PageNumber& p : pages) {
    p.to_le_bytes(value.data() + 2 + 8 * size_t{count});
    ++count;
    morvane::common::store_le<uint16_t>(value.data(), count);
  }
}

}  // namespace halv
