/*
 * Streams columns to the output and collects their byte ranges in an in-memory key table, which is
 * written behind them with the footer. start_column() notes the key and the start offset, the
 * returned sink advances written_ as bytes pass, and its finalize() turns the two offsets into a
 * table entry. All columns share one key buffer, start offset and sink, so a column must be closed
 * before the next starts or the file is finalized.
 */
#include "morvane-columnar/src/columnar/serializer.h"

#include "morvane-columnar/src/columnar/reader.h"
#include "morvane-common/byte_order.h"

namespace morvane::columnar {

void prepare_column_key(std::span<const uint8_t> name, ColumnType type, std::vector<uint8_t>& buffer) {
  buffer.clear();
  // Leaves the separator as the first 0x00 of the key: the name 61 00 62 is stored as 61 30 62,
  // then 00 and the code.
  for (uint8_t b : name) buffer.push_back(b == 0x00 ? '0' : b);
  buffer.push_back(0x00);
  buffer.push_back(column_type_code(type));
}

common::Status<IoErrorPtr> ColumnSerializer::write(std::span<const uint8_t> bytes) {
  KEL_TRY_STATUS(owner_->output_->write(bytes));
  owner_->written_ += bytes.size();
  return common::Unit{};
}

common::Status<IoErrorPtr> ColumnSerializer::flush() { return owner_->output_->flush(); }

IoStatus ColumnSerializer::finalize() {
  ColumnarSerializer& s = *owner_;
  KEL_ASSERT(s.in_column_);
  s.in_column_ = false;
  KEL_TRY_STATUS(s.key_table_.insert(s.key_, sstable::ByteRange{s.column_start_, s.written_}));
  s.key_.clear();
  return common::Unit{};
}

ColumnarSerializer::ColumnarSerializer(ByteSink& output) : output_(&output), key_table_(key_table_bytes_) {
  key_table_bytes_.bytes().reserve(100'000);
}

ColumnSerializer& ColumnarSerializer::start_column(std::span<const uint8_t> name, ColumnType type) {
  KEL_ASSERT(!in_column_);
  in_column_ = true;
  prepare_column_key(name, type, key_);
  column_start_ = written_;
  return column_;
}

IoStatus ColumnarSerializer::finalize(uint32_t num_rows) {
  KEL_ASSERT(!in_column_);
  KEL_TRY_STATUS(key_table_.finish());
  std::vector<uint8_t> tail = key_table_bytes_.take();
  // Taken before the footer joins the same buffer, so the length covers the table alone.
  const uint64_t table_len = tail.size();
  common::append_le<uint64_t>(tail, table_len);
  common::append_le<uint32_t>(tail, num_rows);
  common::append_le<uint32_t>(tail, kColumnarVersion);
  tail.insert(tail.end(), std::begin(kColumnarMagic), std::end(kColumnarMagic));
  KEL_TRY_STATUS(output_->write(tail));
  written_ += tail.size();
  return output_->flush();
}

}  // namespace morvane::columnar
