// Arbitrary bytes as a column index: damaged indexes give errors; an opened one answers rank,
// select and the document/row conversions inside the documents and rows it describes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane-columnar/columnar.h"

using namespace morvane;
using namespace morvane::columnar;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
// An optional index of input-chosen documents (written, then damaged at input-chosen bytes).
std::vector<uint8_t> built_optional(const uint8_t* data, size_t size) {
  if (size < 3) return {};
  const uint32_t num_rows = (uint32_t{data[0]} << 10 | uint32_t{data[1]} << 2) + 1;
  // Each byte below 0xC0 steps to a later document; a byte from 0xC0 adds a run of 6,000
  // documents (dense blocks); 0xFF ends the documents, the bytes after it damage the index.
  std::vector<uint32_t> docs;
  uint64_t next = 0;
  size_t i = 2;
  for (; i < size && data[i] != 0xFF && next < num_rows; ++i) {
    if (data[i] >= 0xC0) {
      for (uint32_t k = 0; k < 5200 && next < num_rows && docs.size() < 20000; ++k) docs.push_back(static_cast<uint32_t>(next++));
    } else {
      next += data[i] % 64;
      if (next < num_rows) docs.push_back(static_cast<uint32_t>(next++));
    }
  }
  fst::raw::VecSink sink;
  const SpanValueSource<uint32_t> src(docs);
  check(serialize_column_index({Cardinality::Optional, &src, num_rows}, sink).ok());
  std::vector<uint8_t> bytes = sink.take();
  check(OptionalIndex::open(common::OwnedBytes(bytes).slice(1, bytes.size()))->docs() == docs);
  for (i = i + 1; i + 2 < size; i += 3) bytes[(size_t{data[i]} << 8 | data[i + 1]) % bytes.size()] ^= data[i + 2] | 1;
  return bytes;
}

void exercise(std::vector<uint8_t> input);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exercise(built_optional(data, size));
  exercise(std::vector<uint8_t>(data, data + size));
  return 0;
}

namespace {
void exercise(std::vector<uint8_t> input) {
  auto index = ColumnIndex::deserialize(common::OwnedBytes(std::move(input)));
  if (!index.ok()) return;
  uint32_t num_rows = 0;
  if (const OptionalIndex* o = index->optional()) {
    num_rows = o->num_non_null_rows();
    const std::vector<uint32_t> docs = o->docs();
    check(docs.size() == num_rows);
    auto cursor = o->select_cursor();
    for (uint32_t r = 0; r < num_rows && r < 1000; ++r) {
      const uint32_t d = cursor.select(r);
      check(d == docs[r] && d < o->num_rows());
      check(o->rank(d) == r && o->rank_if_exists(d) == r);
    }
  } else if (const MultiValueIndex* m = index->multivalued()) {
    num_rows = m->total_rows();
  }
  const uint32_t num_docs = std::min<uint32_t>(index->num_docs(num_rows), 1000);
  for (uint32_t d = 0; d < num_docs; ++d) {
    const RowRange r = index->value_row_ids(d);
    if (index->kind() != ColumnIndex::Kind::Full) check(r.end <= num_rows && r.start <= r.end);
    (void)index->has_value(d);
  }
  if (num_docs == 0) return;
  for (const RowRange docs : {RowRange{0, num_docs}, RowRange{num_docs / 2, num_docs}}) {
    const RowRange rows = index->doc_range_to_row_range(docs);
    if (index->kind() == ColumnIndex::Kind::Full) continue;
    check(rows.start <= rows.end && rows.end <= num_rows);
    std::vector<uint32_t> ids;
    for (uint32_t r = rows.start; r < rows.end && ids.size() < 1000; ++r) ids.push_back(r);
    index->rows_to_docs_in_place(docs.start, ids);
    for (size_t i = 0; i < ids.size(); ++i) check(ids[i] < index->num_docs(num_rows) && (i == 0 || ids[i - 1] < ids[i]));
  }
}
}  // namespace
