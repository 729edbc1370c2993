// ColumnarReader: opens a columnar file (a segment's ".fast" payload) and hands out its columns.
//
//   column data (D bytes) | column-key dictionary (S bytes, a sorted-string table of byte ranges) |
//   footer: u64 S | u32 num_rows | u32 version 1 | magic 02 71 77 42
//
// A column key is the column name (every 0x00 written as '0'), 0x00, then the ColumnType code; the
// value of a key is the column's byte range [start, end) in the column data. See FORMAT.md.
//
// Opening reads the 20-byte footer and the dictionary's footer and index only; a column's bytes
// are read when its handle is opened, in one read. The reader, its handles and every opened column
// are immutable and may be used from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane-columnar/src/columnar/dynamic_column.h"
#include "morvane-common/file_slice.h"
#include "morvane-sstable/sstable.h"

namespace morvane::columnar {

inline constexpr uint32_t kColumnarVersion = 1;
inline constexpr uint8_t kColumnarMagic[4] = {0x02, 0x71, 0x77, 0x42};
inline constexpr size_t kColumnarFooterLen = 20;

class DynamicColumnHandle {
 public:
  DynamicColumnHandle(common::FileSlice slice, ColumnType type) : slice_(std::move(slice)), type_(type) {}

  ColumnType column_type() const { return type_; }
  const common::FileSlice& file_slice() const { return slice_; }
  uint64_t num_bytes() const { return slice_.len(); }

  // Reads the column's bytes and opens them as its type.
  common::Result<DynamicColumn, IoErrorPtr> open() const;
  // The column as order-preserving u64 values: numbers, bools and dates in their encode_u64 form,
  // Bytes and Str as their term ordinals, IpAddr as its compact codes.
  common::Result<Column<uint64_t>, IoErrorPtr> open_u64_lenient() const;

 private:
  common::FileSlice slice_;
  ColumnType type_;
};

class ColumnarReader {
 public:
  // Fails with "Invalid data" (InvalidData) when the footer's version or magic differ; damaged
  // lengths are InvalidData too, never a read outside the file.
  static common::Result<ColumnarReader, IoErrorPtr> open(common::FileSlice file);

  uint32_t num_rows() const { return num_rows_; }
  uint64_t num_columns() const { return dictionary_.num_terms(); }

  // The columns stored under exactly this name, in increasing type code; empty when none.
  common::Result<std::vector<DynamicColumnHandle>, IoErrorPtr> read_columns(std::span<const uint8_t> name) const;
  common::Result<std::vector<DynamicColumnHandle>, IoErrorPtr> read_columns(std::string_view name) const {
    return read_columns(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  }
  // Every column in key order, the name decoded as UTF-8 (invalid sequences as U+FFFD).
  common::Result<std::vector<std::pair<std::string, DynamicColumnHandle>>, IoErrorPtr> list_columns() const;

 private:
  using KeyTable = sstable::Dictionary<sstable::RangeSSTable>;
  ColumnarReader(KeyTable dictionary, common::FileSlice column_data, uint32_t num_rows)
      : dictionary_(std::move(dictionary)), column_data_(std::move(column_data)), num_rows_(num_rows) {}
  common::Result<DynamicColumnHandle, IoErrorPtr> handle(std::span<const uint8_t> key,
                                                         const sstable::ByteRange& range) const;

  KeyTable dictionary_;
  common::FileSlice column_data_;
  uint32_t num_rows_;
};

}  // namespace morvane::columnar
