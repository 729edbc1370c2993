// Two columnar files built from the input (U64, Str and IpAddr columns, full, optional or
// multi-valued), damaged at input-chosen bytes, merged in an input-chosen stacked or shuffled order
// with input-chosen deletions: the merge of sound files succeeds; damaged input gives an error,
// never a crash, an out-of-bounds read or a hang; whatever the merge writes opens again, column by
// column, and reads inside its rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane-columnar/columnar.h"

using namespace morvane;
using namespace morvane::columnar;

namespace {

// Aborting is what makes the fuzzer report a broken expectation, and unlike assert it also works
// with NDEBUG defined.
void check(bool ok) {
  if (!ok) std::abort();
}

// Hands out the fuzzer's bytes one at a time, and zeros once they run out, so an input of any
// length describes two complete files.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

// One columnar file: "a" U64 and Str over the same index, "ip" IpAddr, of up to 300 documents.
std::vector<uint8_t> build(Input& in, uint32_t& num_docs) {
  // The first byte picks the shape and the second the number of documents, 0 to 199. All three
  // columns share this one index.
  const uint8_t shape = in.byte() % 3;  // full, optional, multi-valued
  num_docs = in.byte() % 200;
  std::vector<std::vector<uint64_t>> per_doc(num_docs);
  for (auto& v : per_doc) {
    const uint8_t b = in.byte();
    const uint8_t count = shape == 0 ? 1 : shape == 1 ? (b & 1) : (b % 3);
    // The shift is at most 56, so a byte never loses its high bits. In the multi-valued shape, b =
    // 5 gives two values shifted by 5: two bytes of 3 become 96 and 97.
    for (uint8_t i = 0; i < count; ++i) v.push_back(uint64_t{in.byte()} << (b % 57) | i);
  }
  std::vector<uint32_t> rows;
  std::vector<uint64_t> values;
  SerializableColumnIndex index{Cardinality::Full};
  if (shape == 1) {
    // What rows holds depends on the shape: for optional, the documents that have a value; for
    // multi-valued, the start of each document's values plus a final end. Counts 2, 0, 1 give 0,
    // 2, 2, 3.
    index = {Cardinality::Optional, nullptr, num_docs};
    for (uint32_t d = 0; d < num_docs; ++d)
      if (!per_doc[d].empty()) rows.push_back(d);
  } else if (shape == 2) {
    index = {Cardinality::Multivalued};
    rows.push_back(0);
    for (const auto& v : per_doc) rows.push_back(rows.back() + static_cast<uint32_t>(v.size()));
  }
  for (const auto& v : per_doc) values.insert(values.end(), v.begin(), v.end());
  const SpanValueSource<uint32_t> row_src(rows);
  // This is set last because the assignments above replace the whole index. The index keeps a bare
  // pointer, so row_src has to outlive the serialize calls.
  index.rows = &row_src;
  std::vector<Ipv6Addr> ips;
  // The product is computed in 128 bits, so it cannot overflow, and large values reach addresses
  // above 64 bits.
  for (uint64_t v : values) ips.push_back(ip_from_u128(u128{v} * 977));
  std::vector<uint64_t> ords;
  // Ordinals stay below 3, the number of terms inserted below. A column without values gets an
  // empty dictionary.
  for (uint64_t v : values) ords.push_back(v % 3);
  const bool any = !values.empty();
  fst::raw::VecSink sink;
  ColumnarSerializer s(sink);
  // Columns must be started in key order, name first and then type code: "a" as U64, "a" as Str,
  // then "ip".
  ColumnSerializer& a = s.start_column("a", ColumnType::U64);
  check(serialize_u64_column(index, SpanValueSource<uint64_t>(values), a).ok() && a.finalize().ok());
  ColumnSerializer& b = s.start_column("a", ColumnType::Str);
  DictionaryColumnWriter w(b);
  if (any)
    for (const char* t : {"x", "y", "z"}) check(w.insert_term({reinterpret_cast<const uint8_t*>(t), 1}).ok());
  check(w.finish(index, SpanValueSource<uint64_t>(ords)).ok() && b.finalize().ok());
  ColumnSerializer& c = s.start_column("ip", ColumnType::IpAddr);
  check(serialize_ip_addr_column(index, SpanValueSource<Ipv6Addr>(ips), c).ok() && c.finalize().ok());
  check(s.finalize(num_docs).ok());
  return sink.take();
}

template <class T>
void read_all(const Column<T>& c, uint32_t num_rows) {
  check(c.num_docs() == num_rows);
  std::vector<T> values;
  for (uint32_t d = 0; d < num_rows; ++d) c.doc_values(d, values);
}

// Applies to damaged inputs too: once a merge reports success, its output must open, with the row
// count of the merge order.
void read_merged(std::vector<uint8_t> bytes, uint32_t num_rows) {
  auto reader = ColumnarReader::open(common::FileSlice::from_bytes(std::move(bytes)));
  check(reader.ok() && reader->num_rows() == num_rows);
  auto listed = reader->list_columns();
  check(listed.ok());
  for (const auto& [name, h] : *listed) {
    auto col = h.open();
    check(col.ok());
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          // Text and bytes columns are read through their term ordinals, which form an ordinary
          // Column.
          if constexpr (std::is_same_v<C, StrColumn>) read_all(c.bytes.ordinal_column(), num_rows);
          else if constexpr (std::is_same_v<C, BytesColumn>) read_all(c.ordinal_column(), num_rows);
          else read_all(c, num_rows);
        },
        col->variant());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  // Bit 0 chooses a shuffled merge, bits 1 and 2 keep all rows of input 0 or 1, and bits 4 and 5
  // give the number of damaged bytes. Mode 0x23 is shuffled, keeps all of input 0 and damages
  // twice.
  const uint8_t mode = in.byte();
  uint32_t rows[2];
  std::vector<uint8_t> files[2] = {build(in, rows[0]), build(in, rows[1])};
  const size_t damage = (mode >> 4) % 4;
  for (size_t i = 0; i < damage; ++i) {
    std::vector<uint8_t>& f = files[in.byte() & 1];
    const size_t at = (size_t{in.byte()} << 8 | in.byte()) % f.size();
    // The | 1 keeps the mask from being zero, so each step changes its byte.
    f[at] ^= in.byte() | 1;
  }
  std::vector<ColumnarReader> readers;
  for (auto& f : files) {
    auto r = ColumnarReader::open(common::FileSlice::from_bytes(std::move(f)));
    if (!r.ok()) {
      check(damage > 0);
      return 0;
    }
    readers.push_back(std::move(r).value());
  }
  // The pointers are taken only after both readers are stored, since growing the vector could move
  // them.
  const std::vector<const ColumnarReader*> ptrs = {&readers[0], &readers[1]};
  // Orders for the files as built (a damaged row count is the merge's to refuse).
  MergeRowOrder order = MergeRowOrder::Stacked{cumulative_max_docs(rows)};
  if (mode & 1) {
    MergeRowOrder::Shuffled s;
    for (uint32_t i = 0; i < 2; ++i) {
      if (mode & (2 << i)) {
        // An empty entry stands for an input without deletions, so all its rows must appear in
        // new_to_old.
        s.alive_bitsets.emplace_back();
        for (uint32_t d = 0; d < rows[i]; ++d) s.new_to_old.push_back({i, d});
        continue;
      }
      common::BitSet alive = common::BitSet::new_empty(rows[i]);
      for (uint32_t d = 0; d < rows[i]; ++d)
        if (in.byte() & 1) {
          alive.insert(d);
          // The alive set and the row list are filled together: a row is listed exactly when it is
          // alive.
          s.new_to_old.push_back({i, d});
        }
      s.alive_bitsets.emplace_back(common::ReadOnlyBitSet::from_bitset(alive));
    }
    // An input-chosen permutation: swaps.
    for (size_t k = 0; k < 64 && !s.new_to_old.empty(); ++k)
      std::swap(s.new_to_old[in.byte() % s.new_to_old.size()], s.new_to_old[in.byte() % s.new_to_old.size()]);
    order = std::move(s);
  }
  // Read before the order is moved into the merge.
  const uint32_t num_rows = order.num_rows();
  // No input has a column "r", so this covers a required column without a source.
  const std::vector<RequiredColumn> required = {{"a", ColumnType::U64}, {"r", ColumnType::Bytes}};
  fst::raw::VecSink sink;
  const auto st = merge_columnar(ptrs, required, std::move(order), sink);
  if (!st.ok()) {
    // Files left undamaged must merge, so an error is accepted only after damage.
    check(damage > 0);
    return 0;
  }
  read_merged(sink.take(), num_rows);
  return 0;
}
