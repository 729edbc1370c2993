// The bytes of one column, as both the columnar writer and the merge produce them:
//
//   typed (I64, U64, F64, Bool, DateTime): column index | u64 values | u32 index length
//   IpAddr:                                column index | compact-space values | u32 index length
//   Bytes, Str:                            term dictionary | column index | term ordinals (u64) |
//                                          u32 index length | u32 dictionary length
//
// u64 values are offered the codecs bit-packed and blockwise linear.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "morvane-columnar/src/column_index/column_index.h"
#include "morvane-columnar/src/column_values/sink.h"
#include "morvane-columnar/src/value.h"
#include "morvane-fst/fst.h"
#include "morvane-sstable/sstable.h"

namespace morvane::columnar {

IoStatus serialize_u64_column(const SerializableColumnIndex& index, const ColumnValueSource<uint64_t>& values,
                              ByteSink& out);
IoStatus serialize_ip_addr_column(const SerializableColumnIndex& index, const ColumnValueSource<Ipv6Addr>& values,
                                  ByteSink& out);

// Writes a dictionary-encoded column: insert the terms in strictly increasing byte order, then
// finish with the index and the term ordinals of every row.
class DictionaryColumnWriter {
 public:
  explicit DictionaryColumnWriter(ByteSink& out);
  IoStatus insert_term(std::span<const uint8_t> term);
  IoStatus finish(const SerializableColumnIndex& index, const ColumnValueSource<uint64_t>& ordinals);
  uint64_t num_terms() const { return table_->num_terms(); }

 private:
  // Counts the dictionary's bytes and passes them on; the table's final flush stops here.
  class Counter final : public ByteSink {
   public:
    explicit Counter(ByteSink& inner) : inner_(&inner) {}
    common::Status<IoErrorPtr> write(std::span<const uint8_t> bytes) override {
      KEL_TRY_STATUS(inner_->write(bytes));
      count_ += bytes.size();
      return common::Unit{};
    }
    common::Status<IoErrorPtr> flush() override { return common::Unit{}; }
    uint64_t count() const { return count_; }

   private:
    ByteSink* inner_;
    uint64_t count_ = 0;
  };

  ByteSink* out_;
  Counter counter_;
  std::optional<sstable::SSTableWriter<sstable::VoidSSTable>> table_;
};

}  // namespace morvane::columnar
