// FastFieldReaders: the fast-field columns of one segment, read from its ".fast" file.
//
// Columns are looked up by name (a field name, or a field name followed by a JSON path); one name
// may hold several columns of different types. Every lookup opens the column afresh from the
// file's bytes (no copy; opening reads the column's headers), so a caller keeps the Column it
// needs. Shared by the segment reader's copies and read from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>

#include "morvane-columnar/columnar.h"
#include "morvane-common/file_slice.h"
#include "morvane-common/result.h"
#include "morvane/src/error/engine_error.h"

namespace morvane::fastfield {

class FastFieldReaders {
 public:
  // `fast_file` is the ".fast" component with the managed-file footer already stripped; `path`,
  // its name (empty: none), is named by the errors of damaged bytes, here and in every lookup
  // below (DataCorruption in the file at the column, error/damage.h).
  static common::Result<FastFieldReaders, EngineError> open(common::FileSlice fast_file, std::string path = {});
  explicit FastFieldReaders(std::shared_ptr<const columnar::ColumnarReader> reader, std::string path = {})
      : reader_(std::move(reader)), path_(std::move(path)) {}

  const columnar::ColumnarReader& columnar() const { return *reader_; }
  const std::shared_ptr<const columnar::ColumnarReader>& columnar_ptr() const { return reader_; }

  // The column of that name and value type: T = int64_t (I64), uint64_t (U64), double (F64),
  // bool (Bool), common::DateTime (DateTime) or columnar::Ipv6Addr (IpAddr). None when absent.
  template <class T>
  common::Result<std::optional<columnar::Column<T>>, EngineError> column_opt(std::string_view name) const;

  // The first column of that name whose type is among `allowed` (any type when none is given),
  // as order-preserving u64 values (numbers, bools and dates through encode_u64, text and bytes as
  // term ordinals, addresses as compact codes), with its type. None when no column qualifies.
  common::Result<std::optional<std::pair<columnar::Column<uint64_t>, columnar::ColumnType>>, EngineError>
  u64_lenient(std::string_view name, std::optional<std::span<const columnar::ColumnType>> allowed = std::nullopt) const;

  // The Str (or Bytes) column of that name: its dictionary and term ordinals.
  common::Result<std::optional<columnar::StrColumn>, EngineError> str(std::string_view name) const;
  common::Result<std::optional<columnar::BytesColumn>, EngineError> bytes(std::string_view name) const;

  // The handle of that name and type, without opening it.
  common::Result<std::optional<columnar::DynamicColumnHandle>, EngineError> handle(std::string_view name,
                                                                                  columnar::ColumnType type) const;

 private:
  // The error of reading the column `name`, named after the file and the column.
  EngineError damaged(const common::IoErrorPtr& e, std::string_view name) const;

  std::shared_ptr<const columnar::ColumnarReader> reader_;
  std::string path_;
};

}  // namespace morvane::fastfield
