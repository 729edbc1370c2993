/*
 * Opens a dictionary-encoded column back to front: the trailing u32 splits the bytes into term
 * dictionary and ordinal column, and the largest ordinal is then checked against the number of
 * terms.
 */
#include "morvane-columnar/src/dictionary/bytes_column.h"

#include "morvane-common/byte_reader.h"

namespace morvane::columnar {

common::Result<BytesColumn, IoErrorPtr> open_bytes_or_str_column(common::OwnedBytes bytes) {
  if (bytes.len() < 4) return common::err(invalid_data("dictionary column shorter than its dictionary length"));
  const size_t body_len = bytes.len() - 4;
  const uint32_t dict_len = common::load_le<uint32_t>(bytes.data() + body_len);
  if (dict_len > body_len) return common::err(invalid_data("column dictionary longer than the column"));
  auto dictionary = std::make_shared<const TermDictionary>(KEL_TRY(TermDictionary::from_bytes(bytes.slice(0, dict_len))));
  Column<uint64_t> ordinals = KEL_TRY(open_typed_column<uint64_t>(bytes.slice(dict_len, body_len)));
  // The row count is tested first because an empty column reports maximum 0, which would be
  // refused beside a dictionary of 0 terms.
  if (ordinals.values()->num_vals() > 0 && ordinals.max_value() >= dictionary->num_terms())
    return common::err(invalid_data("term ordinal beyond the column dictionary"));
  return BytesColumn(std::move(dictionary), std::move(ordinals));
}

}  // namespace morvane::columnar
