// Builds the bytes of one column from per-document values, the way the writer lays them out, for
// tests of the reading side.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "morvane-columnar/src/column.h"
#include "morvane-columnar/src/columnar/column_serializers.h"
#include "morvane-columnar/src/dictionary/bytes_column.h"

namespace morvane::columnar::testing {

// The index of `per_doc`: Full when every document has one value, Optional when none has more
// than one, Multivalued otherwise. Fills `rows` with what the index serializer reads.
template <class T>
SerializableColumnIndex index_of(const std::vector<std::vector<T>>& per_doc, std::vector<uint32_t>& rows) {
  bool full = true, multi = false;
  for (const auto& v : per_doc) {
    full = full && v.size() == 1;
    multi = multi || v.size() > 1;
  }
  rows.clear();
  if (full) return {Cardinality::Full};
  if (!multi) {
    for (uint32_t d = 0; d < per_doc.size(); ++d)
      if (!per_doc[d].empty()) rows.push_back(d);
    return {Cardinality::Optional, nullptr, static_cast<uint32_t>(per_doc.size())};
  }
  rows.push_back(0);
  for (const auto& v : per_doc) rows.push_back(rows.back() + static_cast<uint32_t>(v.size()));
  return {Cardinality::Multivalued};
}

template <class T>
std::vector<uint8_t> column_bytes(const std::vector<std::vector<T>>& per_doc) {
  std::vector<uint32_t> rows;
  SerializableColumnIndex index = index_of(per_doc, rows);
  const SpanValueSource<uint32_t> row_src(rows);
  index.rows = &row_src;
  fst::raw::VecSink sink;
  if constexpr (std::is_same_v<T, Ipv6Addr>) {
    std::vector<Ipv6Addr> values;
    for (const auto& v : per_doc) values.insert(values.end(), v.begin(), v.end());
    EXPECT_TRUE(serialize_ip_addr_column(index, SpanValueSource<Ipv6Addr>(values), sink).ok());
  } else {
    std::vector<uint64_t> values;
    for (const auto& v : per_doc)
      for (const T& x : v) values.push_back(encode_u64(x));
    EXPECT_TRUE(serialize_u64_column(index, SpanValueSource<uint64_t>(values), sink).ok());
  }
  return sink.take();
}

template <class T>
Column<T> make_column(const std::vector<std::vector<T>>& per_doc) {
  auto c = open_typed_column<T>(common::OwnedBytes(column_bytes(per_doc)));
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error()->message());
  return std::move(c).value();
}

// A dictionary column of per-document terms; terms get their ordinals in byte order.
inline std::vector<uint8_t> dictionary_column_bytes(const std::vector<std::vector<std::string>>& per_doc) {
  std::vector<std::string> terms;
  for (const auto& v : per_doc) terms.insert(terms.end(), v.begin(), v.end());
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  std::vector<std::vector<uint64_t>> ords(per_doc.size());
  for (size_t d = 0; d < per_doc.size(); ++d)
    for (const auto& t : per_doc[d])
      ords[d].push_back(static_cast<uint64_t>(std::lower_bound(terms.begin(), terms.end(), t) - terms.begin()));
  std::vector<uint32_t> rows;
  SerializableColumnIndex index = index_of(ords, rows);
  const SpanValueSource<uint32_t> row_src(rows);
  index.rows = &row_src;
  std::vector<uint64_t> values;
  for (const auto& v : ords) values.insert(values.end(), v.begin(), v.end());
  fst::raw::VecSink sink;
  DictionaryColumnWriter w(sink);
  for (const auto& t : terms)
    EXPECT_TRUE(w.insert_term({reinterpret_cast<const uint8_t*>(t.data()), t.size()}).ok());
  EXPECT_TRUE(w.finish(index, SpanValueSource<uint64_t>(values)).ok());
  return sink.take();
}

}  // namespace morvane::columnar::testing
