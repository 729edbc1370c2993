/*
 * Opens a columnar file from its end: the fixed-size footer gives the length of the key table,
 * which is cut off the column data and opened, while the data stays an unread slice. Lookups scan
 * the key table and pass each entry through handle(), which checks the type code and byte range
 * and pairs the slice with its type. Column bytes are read when a handle is opened, and the type
 * then chooses the decoder.
 */
#include "morvane-columnar/src/columnar/reader.h"

#include <algorithm>

#include "morvane-common/byte_reader.h"
#include "morvane-common/fmt.h"

namespace morvane::columnar {

namespace {

// UTF-8 decoding that replaces every maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Stays 0 for a byte that cannot begin a sequence: a stray continuation byte, C0, C1, or F5
    // and above.
    size_t len = 0;
    // The narrowed ranges refuse overlong forms (after E0 and F0), surrogates (after ED) and code
    // points above U+10FFFF (after F4).
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) len = 3;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    size_t good = 1;  // bytes of a valid prefix of the sequence
    if (len > 0) {
      while (good < len && i + good < s.size()) {
        const uint8_t c = s[i + good];
        const bool ok = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
        ++good;
      }
    }
    if (len > 0 && good == len) {
      out.append(reinterpret_cast<const char*>(s.data() + i), len);
    } else {
      out.append(kReplacement);
    }
    // Skips the valid prefix only, at least one byte, so the loop moves on and the byte that broke
    // the sequence is examined again: E2 82 41 gives one U+FFFD, then 'A'.
    i += good;
  }
  return out;
}

}  // namespace

common::Result<ColumnarReader, IoErrorPtr> ColumnarReader::open(common::FileSlice file) {
  if (file.len() < kColumnarFooterLen) return common::err(invalid_data("columnar file shorter than its footer"));
  auto [body, footer_slice] = file.split_from_end(kColumnarFooterLen);
  const common::OwnedBytes footer = KEL_TRY(footer_slice.read_bytes());
  const uint8_t* f = footer.data();
  // Tested before the table length and row count are used, since their places in the footer belong
  // to this version.
  if (common::load_le<uint32_t>(f + 12) != kColumnarVersion || !std::equal(f + 16, f + 20, kColumnarMagic))
    return common::err(invalid_data("Invalid data"));
  const uint64_t dict_len = common::load_le<uint64_t>(f);
  const uint32_t num_rows = common::load_le<uint32_t>(f + 8);
  // The length comes from the file, so it is held against what remains without the footer before
  // the split and the cast to size_t.
  if (dict_len > body.len()) return common::err(invalid_data("columnar key table longer than the file"));
  auto [column_data, dict_slice] = body.split_from_end(static_cast<size_t>(dict_len));
  KeyTable dictionary = KEL_TRY(KeyTable::open(dict_slice));
  return ColumnarReader(std::move(dictionary), std::move(column_data), num_rows);
}

common::Result<DynamicColumnHandle, IoErrorPtr> ColumnarReader::handle(std::span<const uint8_t> key,
                                                                       const sstable::ByteRange& range) const {
  if (key.empty()) return common::err(invalid_data("Empty column name."));
  const uint8_t code = key.back();
  const std::optional<ColumnType> type = column_type_from_code(code);
  if (!type) return common::err(invalid_data(common::format("Unknown column code `{}`", code)));
  // With start not above end, bounding the end bounds the start too, and the slice below gets an
  // ordered range inside the column data.
  if (range.start > range.end || range.end > column_data_.len())
    return common::err(invalid_data("column byte range outside the column data"));
  return DynamicColumnHandle(column_data_.slice(range.start, range.end), *type);
}

common::Result<std::vector<DynamicColumnHandle>, IoErrorPtr> ColumnarReader::read_columns(
    std::span<const uint8_t> name) const {
  std::vector<uint8_t> lower(name.begin(), name.end());
  // The keys of one name share the prefix name, 0x00 and differ in the type code after it, so they
  // fill the range from name 00 up to, but without, name 01. For "ab" this takes in 61 62 00
  // followed by any code and leaves out "abc", whose third byte 63 lies above 01.
  lower.push_back(0x00);
  std::vector<uint8_t> upper(name.begin(), name.end());
  upper.push_back(0x01);
  auto stream = KEL_TRY(dictionary_.range().ge(lower).lt(upper).into_stream());
  std::vector<DynamicColumnHandle> out;
  while (KEL_TRY(stream.advance())) out.push_back(KEL_TRY(handle(stream.key(), stream.value())));
  return out;
}

common::Result<std::vector<std::pair<std::string, DynamicColumnHandle>>, IoErrorPtr> ColumnarReader::list_columns()
    const {
  auto stream = KEL_TRY(dictionary_.stream().into_stream());
  std::vector<std::pair<std::string, DynamicColumnHandle>> out;
  while (KEL_TRY(stream.advance())) {
    const std::span<const uint8_t> key = stream.key();
    // handle() accepts a key of one byte, but the name is cut out below as size - 2 bytes, which
    // would wrap around for such a key.
    if (key.size() < 2) return common::err(invalid_data("column key shorter than its separator and type code"));
    DynamicColumnHandle h = KEL_TRY(handle(key, stream.value()));
    out.emplace_back(utf8_lossy(key.first(key.size() - 2)), std::move(h));
  }
  return out;
}

common::Result<DynamicColumn, IoErrorPtr> DynamicColumnHandle::open() const {
  common::OwnedBytes bytes = KEL_TRY(slice_.read_bytes());
  switch (type_) {
    case ColumnType::I64: return DynamicColumn(type_, KEL_TRY(open_typed_column<int64_t>(std::move(bytes))));
    case ColumnType::U64: return DynamicColumn(type_, KEL_TRY(open_typed_column<uint64_t>(std::move(bytes))));
    case ColumnType::F64: return DynamicColumn(type_, KEL_TRY(open_typed_column<double>(std::move(bytes))));
    case ColumnType::Bytes: return DynamicColumn(type_, KEL_TRY(open_bytes_or_str_column(std::move(bytes))));
    case ColumnType::Str:
      // Str goes through the same decoder as Bytes; the wrapper gives it a C++ type of its own.
      return DynamicColumn(type_, StrColumn{KEL_TRY(open_bytes_or_str_column(std::move(bytes)))});
    case ColumnType::Bool: return DynamicColumn(type_, KEL_TRY(open_typed_column<bool>(std::move(bytes))));
    case ColumnType::IpAddr: return DynamicColumn(type_, KEL_TRY(open_typed_column<Ipv6Addr>(std::move(bytes))));
    case ColumnType::DateTime:
      return DynamicColumn(type_, KEL_TRY(open_typed_column<common::DateTime>(std::move(bytes))));
  }
  return common::err(invalid_data("Invalid data"));
}

common::Result<Column<uint64_t>, IoErrorPtr> DynamicColumnHandle::open_u64_lenient() const {
  common::OwnedBytes bytes = KEL_TRY(slice_.read_bytes());
  switch (type_) {
    case ColumnType::Bytes:
    // The dictionary is left behind. An ordinal counts within this column's own dictionary, so
    // ordinals of two columns cannot be compared with each other.
    case ColumnType::Str: return KEL_TRY(open_bytes_or_str_column(std::move(bytes))).ordinal_column();
    case ColumnType::IpAddr: return open_compact_code_column(std::move(bytes));
    // I64, F64, Bool and DateTime are opened as plain u64 and stay in their order-preserving form,
    // so a bound must be encoded the same way before it is compared with these values.
    default: return open_typed_column<uint64_t>(std::move(bytes));
  }
}

}  // namespace morvane::columnar
