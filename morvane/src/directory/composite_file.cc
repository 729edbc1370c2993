/*
 * Packs several sections into one file and finds them again by a (field, idx) address.
 * CompositeWrite notes where each section starts while callers stream bytes through its one shared
 * CountingWriter, and close() appends a table of those starts followed by the table's 4-byte
 * length. CompositeFile::open works backwards from that length to the table and turns the starts
 * into ranges, which open_read_with_idx slices on demand.
 */
#include "morvane/src/directory/composite_file.h"

#include "morvane-common/byte_order.h"
#include "morvane-common/byte_reader.h"
#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"
#include "morvane-common/vint.h"

namespace morvane::directory {

using common::err;
using common::IoErrorKind;
using common::make_io_error;
using common::FileSlice;
using common::Result;
using common::Unit;
using common::IoErrorPtr;

IoStatus CountingWriter::write_all(std::span<const std::uint8_t> bytes) {
  KEL_TRY_STATUS(writer_.write_all(bytes));
  // Counted only after the write succeeded, so a failed write leaves the count and the offsets
  // taken from it unchanged.
  count_ += bytes.size();
  return Unit{};
}

// Records only a start: a section ends where the next one begins, so one section must be written
// completely before the next is opened.
CountingWriter& CompositeWrite::for_field_with_idx(std::uint32_t field, std::uint64_t idx) {
  const FileAddr addr{field, idx};
  for (const auto& [a, start] : offsets_)
    if (a == addr) common::fatal("assertion failed: section opened twice");
  offsets_.emplace_back(addr, write_.written_bytes());
  return write_;
}

IoStatus CompositeWrite::close() && {
  const std::uint64_t footer_start = write_.written_bytes();
  std::vector<std::uint8_t> table;
  common::vint::append_u64(offsets_.size(), table);
  std::uint64_t previous = 0;
  // Starts are stored as differences: sections starting at 0, 100 and 250 give 0, 100 and 150.
  for (const auto& [addr, start] : offsets_) {
    common::vint::append_u64(start - previous, table);
    previous = start;
    common::append_le<std::uint32_t>(table, addr.field);
    common::vint::append_u64(addr.idx, table);
  }
  KEL_TRY_STATUS(write_.write_all(table));
  // Taken before the length itself is written, so it covers the table alone, as open() expects.
  const auto footer_len = static_cast<std::uint32_t>(write_.written_bytes() - footer_start);
  std::uint8_t len_bytes[4];
  common::store_le<std::uint32_t>(len_bytes, footer_len);
  KEL_TRY_STATUS(write_.write_all(len_bytes));
  return write_.writer_.terminate();
}

Result<CompositeFile, IoErrorPtr> CompositeFile::open(const FileSlice& file) {
  const std::size_t len = file.len();
  auto corrupted = [&](std::string what) {
    return err(make_io_error(IoErrorKind::InvalidData,
                             common::format("Composite file corrupted: {} (len={}).", what, len)));
  };
  if (len < 4) return corrupted("shorter than its 4-byte footer length");
  common::ByteReader len_reader(KEL_TRY(file.read_bytes_slice(len - 4, len)));
  const std::uint32_t footer_len = KEL_TRY(len_reader.read_u32_le());
  // Keeps data_end from wrapping below zero. With len 116 and footer_len 12, data_end is 100.
  if (footer_len > len - 4) return corrupted(common::format("footer length {} exceeds the file", footer_len));
  const std::size_t data_end = len - 4 - footer_len;
  common::ByteReader reader(KEL_TRY(file.read_bytes_slice(data_end, len - 4)));
  const std::uint64_t num_sections = KEL_TRY(reader.read_vint_u64());
  // A count larger than the table can hold fails on the first missing byte below; nothing is
  // sized by it.
  std::vector<std::pair<FileAddr, std::uint64_t>> starts;
  std::uint64_t start = 0;
  for (std::uint64_t i = 0; i < num_sections; ++i) {
    const std::uint64_t delta = KEL_TRY(reader.read_vint_u64());
    const std::uint32_t field = KEL_TRY(reader.read_u32_le());
    const std::uint64_t idx = KEL_TRY(reader.read_vint_u64());
    // start never exceeds data_end, so this subtraction cannot wrap, whereas start + delta could
    // overflow. Equality passes: a section may start at the very end and be empty.
    if (delta > data_end - start) return corrupted("a section starts beyond the section area");
    start += delta;
    starts.emplace_back(FileAddr{field, idx}, start);
  }
  std::unordered_map<FileAddr, std::pair<std::uint64_t, std::uint64_t>, FileAddrHash> index;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // With starts 0, 100, 250 and data_end 300 the ranges are 0-100, 100-250 and 250-300; the last
    // section has no successor and runs up to the table.
    const std::uint64_t end = k + 1 < starts.size() ? starts[k + 1].second : data_end;
    index[starts[k].first] = {starts[k].second, end};
  }
  return CompositeFile(file.slice_to(data_end), std::move(index));
}

CompositeFile CompositeFile::empty() { return CompositeFile(FileSlice::empty(), {}); }

std::optional<FileSlice> CompositeFile::open_read_with_idx(std::uint32_t field, std::uint64_t idx) const {
  if (offsets_index_.empty()) return std::nullopt;
  auto it = offsets_index_.find(FileAddr{field, idx});
  if (it == offsets_index_.end()) return std::nullopt;
  return data_.slice(it->second.first, it->second.second);
}

}  // namespace morvane::directory
