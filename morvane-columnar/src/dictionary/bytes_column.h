// Dictionary-encoded columns (Bytes and Str): the column's distinct terms in a sorted-string table
// without values, and one row per stored value holding its term's ordinal (its position among the
// terms in byte order), so ordinals compare as their terms do.
//
//   dictionary (D bytes) | term-ordinal column: column index (L bytes) | u64 values | u32 L | u32 D
//
// Example: the terms 'b', 'a', 'ab' recorded in that order get the ordinals 'a' 0, 'ab' 1, 'b' 2.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "morvane-columnar/src/column.h"
#include "morvane-sstable/sstable.h"

namespace morvane::columnar {

using TermDictionary = sstable::Dictionary<sstable::VoidSSTable>;

class BytesColumn {
 public:
  BytesColumn(std::shared_ptr<const TermDictionary> dictionary, Column<uint64_t> ordinals)
      : dictionary_(std::move(dictionary)), ordinals_(std::move(ordinals)) {}

  const std::shared_ptr<const TermDictionary>& dictionary() const { return dictionary_; }
  const Column<uint64_t>& ordinal_column() const { return ordinals_; }
  uint64_t num_terms() const { return dictionary_->num_terms(); }
  uint32_t num_docs() const { return ordinals_.num_docs(); }

 private:
  std::shared_ptr<const TermDictionary> dictionary_;
  Column<uint64_t> ordinals_;
};

// A Bytes column whose terms are UTF-8 text.
struct StrColumn {
  BytesColumn bytes;
};

// Refused as InvalidData besides the dictionary's and the ordinal column's own errors: fewer than
// four bytes, a dictionary length beyond them, ordinals at or above the number of terms.
common::Result<BytesColumn, IoErrorPtr> open_bytes_or_str_column(common::OwnedBytes bytes);

}  // namespace morvane::columnar
