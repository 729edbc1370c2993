/*
 * Finds the fast-field columns of a segment by name through one shared columnar reader and opens
 * them on request. The typed lookups go through handle, which picks the column of exactly the
 * wanted type, while u64_lenient walks the columns of the name itself and takes the first
 * acceptable one. An absent column is a successful empty optional; a failed read or open becomes
 * an error naming the file and the column. No opened column is kept here, so repeating a lookup
 * repeats the work.
 */
#include "morvane/src/fastfield/fast_field_readers.h"

#include <algorithm>

#include "morvane-common/fmt.h"
#include "morvane/src/error/damage.h"

namespace morvane::fastfield {

namespace {

// The last branch takes whatever T is left, which among the instantiations below is Ipv6Addr
// alone; a new value type needs its own branch before it, or it would be looked up as IpAddr.
template <class T>
constexpr columnar::ColumnType type_of() {
  if constexpr (std::is_same_v<T, int64_t>) return columnar::ColumnType::I64;
  else if constexpr (std::is_same_v<T, uint64_t>) return columnar::ColumnType::U64;
  else if constexpr (std::is_same_v<T, double>) return columnar::ColumnType::F64;
  else if constexpr (std::is_same_v<T, bool>) return columnar::ColumnType::Bool;
  else if constexpr (std::is_same_v<T, common::DateTime>) return columnar::ColumnType::DateTime;
  else return columnar::ColumnType::IpAddr;
}

}  // namespace

common::Result<FastFieldReaders, EngineError> FastFieldReaders::open(common::FileSlice fast_file, std::string path) {
  auto reader = columnar::ColumnarReader::open(std::move(fast_file));
  // The error still needs path, so it is moved into the result only after this check.
  if (!reader.ok()) return common::err(damaged_file(reader.error(), path));
  return FastFieldReaders(std::make_shared<const columnar::ColumnarReader>(std::move(reader).value()), std::move(path));
}

EngineError FastFieldReaders::damaged(const common::IoErrorPtr& e, std::string_view name) const {
  return damaged_file(e, path_, common::format("column {}", common::debug_str(name)));
}

common::Result<std::optional<columnar::DynamicColumnHandle>, EngineError> FastFieldReaders::handle(
    std::string_view name, columnar::ColumnType type) const {
  auto found = reader_->read_columns(name);
  if (!found.ok()) return common::err(damaged(found.error(), name));
  std::vector<columnar::DynamicColumnHandle> handles = std::move(found).value();
  // With an I64 and a Str column under one name, asking for Str passes over the first and returns
  // the second. Moving the handle out is fine because the vector is local.
  for (auto& h : handles)
    if (h.column_type() == type) return std::optional<columnar::DynamicColumnHandle>(std::move(h));
  return std::optional<columnar::DynamicColumnHandle>();
}

template <class T>
common::Result<std::optional<columnar::Column<T>>, EngineError> FastFieldReaders::column_opt(std::string_view name) const {
  // An error from handle already names the file and column, so it is passed on without going
  // through damaged again.
  const std::optional<columnar::DynamicColumnHandle> h = KEL_TRY(handle(name, type_of<T>()));
  if (!h) return std::optional<columnar::Column<T>>();
  auto opened = h->open();
  if (!opened.ok()) return common::err(damaged(opened.error(), name));
  columnar::DynamicColumn col = std::move(opened).value();
  // The dereference has no null check: it relies on handle having matched type_of<T>, so that
  // mapping must agree with the Column<T> that opening such a handle produces.
  return std::optional<columnar::Column<T>>(*col.get_if<columnar::Column<T>>());
}

// The template body lives in this source file, so other files can link only against the types
// instantiated here.
template common::Result<std::optional<columnar::Column<int64_t>>, EngineError> FastFieldReaders::column_opt(
    std::string_view) const;
template common::Result<std::optional<columnar::Column<uint64_t>>, EngineError> FastFieldReaders::column_opt(
    std::string_view) const;
template common::Result<std::optional<columnar::Column<double>>, EngineError> FastFieldReaders::column_opt(
    std::string_view) const;
template common::Result<std::optional<columnar::Column<bool>>, EngineError> FastFieldReaders::column_opt(
    std::string_view) const;
template common::Result<std::optional<columnar::Column<common::DateTime>>, EngineError> FastFieldReaders::column_opt(
    std::string_view) const;
template common::Result<std::optional<columnar::Column<columnar::Ipv6Addr>>, EngineError>
FastFieldReaders::column_opt(std::string_view) const;

common::Result<std::optional<std::pair<columnar::Column<uint64_t>, columnar::ColumnType>>, EngineError>
FastFieldReaders::u64_lenient(std::string_view name, std::optional<std::span<const columnar::ColumnType>> allowed) const {
  using Found = std::optional<std::pair<columnar::Column<uint64_t>, columnar::ColumnType>>;
  auto found = reader_->read_columns(name);
  if (!found.ok()) return common::err(damaged(found.error(), name));
  for (const auto& h : *found) {
    // No allowed list accepts every type, but a list that is present and empty accepts none, so
    // the result is then an empty optional.
    if (allowed && std::find(allowed->begin(), allowed->end(), h.column_type()) == allowed->end()) continue;
    auto opened = h.open_u64_lenient();
    // A column that qualifies but fails to open ends the search with an error; later columns of
    // the name are not tried.
    if (!opened.ok()) return common::err(damaged(opened.error(), name));
    columnar::Column<uint64_t> col = std::move(opened).value();
    // The type goes back with the column because the u64 values alone do not show whether they
    // encode numbers, dates or term ordinals.
    return Found(std::pair(std::move(col), h.column_type()));
  }
  return Found();
}

common::Result<std::optional<columnar::StrColumn>, EngineError> FastFieldReaders::str(std::string_view name) const {
  const std::optional<columnar::DynamicColumnHandle> h = KEL_TRY(handle(name, columnar::ColumnType::Str));
  if (!h) return std::optional<columnar::StrColumn>();
  auto opened = h->open();
  if (!opened.ok()) return common::err(damaged(opened.error(), name));
  const columnar::DynamicColumn col = std::move(opened).value();
  // As in column_opt, the unchecked dereference depends on the handle having been selected as Str.
  return std::optional<columnar::StrColumn>(*col.get_if<columnar::StrColumn>());
}

// Takes the same path as str, but a Str column of that name does not match and gives an empty
// optional.
common::Result<std::optional<columnar::BytesColumn>, EngineError> FastFieldReaders::bytes(std::string_view name) const {
  const std::optional<columnar::DynamicColumnHandle> h = KEL_TRY(handle(name, columnar::ColumnType::Bytes));
  if (!h) return std::optional<columnar::BytesColumn>();
  auto opened = h->open();
  if (!opened.ok()) return common::err(damaged(opened.error(), name));
  const columnar::DynamicColumn col = std::move(opened).value();
  return std::optional<columnar::BytesColumn>(*col.get_if<columnar::BytesColumn>());
}

}  // namespace morvane::fastfield
