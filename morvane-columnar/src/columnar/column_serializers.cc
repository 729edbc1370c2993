/*
 * Writes the bytes of one column to a sink: the index, the values, then the index length as a
 * little-endian u32. A dictionary column puts its terms before such a u64 column and adds their
 * length after it, so the lengths trail the data they measure. A failed step ends the call and
 * leaves earlier bytes in the sink.
 */
#include "morvane-columnar/src/columnar/column_serializers.h"

#include "morvane-columnar/src/column_values/compact_space.h"
#include "morvane-columnar/src/column_values/u64_codecs.h"
#include "morvane-common/byte_order.h"

namespace morvane::columnar {

namespace {

IoStatus write_u32(uint32_t v, ByteSink& out) {
  uint8_t b[4];
  common::store_le<uint32_t>(b, v);
  return out.write(b);
}

}  // namespace

IoStatus serialize_u64_column(const SerializableColumnIndex& index, const ColumnValueSource<uint64_t>& values,
                              ByteSink& out) {
  const uint32_t index_len = KEL_TRY(serialize_column_index(index, out));
  KEL_TRY_STATUS(serialize_u64_based_column_values(values, kValueCodecs, out));
  return write_u32(index_len, out);
}

IoStatus serialize_ip_addr_column(const SerializableColumnIndex& index, const ColumnValueSource<Ipv6Addr>& values,
                                  ByteSink& out) {
  const uint32_t index_len = KEL_TRY(serialize_column_index(index, out));
  KEL_TRY_STATUS(serialize_u128_based_column_values(values, out));
  return write_u32(index_len, out);
}

DictionaryColumnWriter::DictionaryColumnWriter(ByteSink& out) : out_(&out), counter_(out) { table_.emplace(counter_); }

IoStatus DictionaryColumnWriter::insert_term(std::span<const uint8_t> term) { return table_->insert(term, {}); }

IoStatus DictionaryColumnWriter::finish(const SerializableColumnIndex& index,
                                        const ColumnValueSource<uint64_t>& ordinals) {
  KEL_TRY_STATUS(table_->finish());
  table_.reset();
  // Read after the table has finished, so the count includes the last bytes it wrote.
  const uint64_t dict_len = counter_.count();
  if (dict_len > 0xFFFF'FFFFu) return common::err(invalid_data("column dictionary of 4 GiB or more"));
  // Goes straight to out_, past the counter, so dict_len stays the size of the dictionary alone.
  KEL_TRY_STATUS(serialize_u64_column(index, ordinals, *out_));
  return write_u32(static_cast<uint32_t>(dict_len), *out_);
}

}  // namespace morvane::columnar
