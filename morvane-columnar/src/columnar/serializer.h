// ColumnarSerializer: lays out a columnar file. Columns are written one after another, in strictly
// increasing key order (the caller's duty), straight to the output; the serializer remembers each
// column's byte range in the column-key table (kept in memory) and appends that table and the
// 20-byte footer at the end. See reader.h and FORMAT.md for the layout.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "morvane-columnar/src/column_values/sink.h"
#include "morvane-columnar/src/value.h"
#include "morvane-fst/fst.h"
#include "morvane-sstable/sstable.h"

namespace morvane::columnar {

// Clears `buffer` and writes the column key: the name with every 0x00 written as 0x30 ('0'), then
// 0x00, then the type code.
void prepare_column_key(std::span<const uint8_t> name, ColumnType type, std::vector<uint8_t>& buffer);

class ColumnarSerializer;

// The sink of one column's bytes; every byte goes to the file's output and is counted.
class ColumnSerializer final : public ByteSink {
 public:
  common::Status<IoErrorPtr> write(std::span<const uint8_t> bytes) override;
  common::Status<IoErrorPtr> flush() override;
  // Closes the column: its key and byte range enter the key table.
  IoStatus finalize();

 private:
  friend class ColumnarSerializer;
  explicit ColumnSerializer(ColumnarSerializer* owner) : owner_(owner) {}
  ColumnarSerializer* owner_;
};

class ColumnarSerializer {
 public:
  // `output` must outlive the serializer.
  explicit ColumnarSerializer(ByteSink& output);
  ColumnarSerializer(const ColumnarSerializer&) = delete;
  ColumnarSerializer& operator=(const ColumnarSerializer&) = delete;

  // Starts the next column; write its bytes to the returned sink, then call its finalize().
  ColumnSerializer& start_column(std::span<const uint8_t> name, ColumnType type);
  ColumnSerializer& start_column(std::string_view name, ColumnType type) {
    return start_column(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()), type);
  }

  // Writes the key table, its length, num_rows, the version and the magic; then flushes the output.
  IoStatus finalize(uint32_t num_rows);

  uint64_t written() const { return written_; }

 private:
  friend class ColumnSerializer;

  ByteSink* output_;
  uint64_t written_ = 0;
  uint64_t column_start_ = 0;
  bool in_column_ = false;
  std::vector<uint8_t> key_;
  fst::raw::VecSink key_table_bytes_;
  sstable::SSTableWriter<sstable::RangeSSTable> key_table_;
  ColumnSerializer column_{this};
};

}  // namespace morvane::columnar
