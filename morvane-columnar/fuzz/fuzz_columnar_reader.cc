// Arbitrary bytes as a whole columnar file, and as the bytes of one column of each type: damaged
// input gives errors, never a crash, an out-of-bounds read or a hang; what opens answers lookups,
// per-document reads and range searches that stay inside the column.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane-columnar/columnar.h"

using namespace morvane;
using namespace morvane::columnar;

namespace {

// Aborts so that the fuzzer records the input as a failure, also in builds without assert.
void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void exercise(const Column<T>& c) {
  // The document count may come from damaged bytes, so the work is capped: at most the first 3000
  // documents, every seventh one read.
  const uint32_t num_docs = std::min<uint32_t>(c.num_docs(), 3000);
  std::vector<T> values;
  for (uint32_t d = 0; d < num_docs; d += 7) {
    (void)c.first_value(d);
    values.clear();
    c.doc_values(d, values);
    (void)c.index().has_value(d);
  }
  // Row 0 is read next, so a column without values has to stop here.
  if (c.values()->num_vals() == 0 || num_docs == 0) return;
  const T lo = c.values()->get_val(0);
  const T hi = c.max_value();
  for (const RowRange docs : {RowRange{0, num_docs}, RowRange{num_docs / 3, num_docs / 2}}) {
    std::vector<uint32_t> out;
    c.docs_in_value_range({lo, hi}, docs, out);
    for (size_t i = 0; i < out.size(); ++i) {
      check(out[i] >= docs.start && out[i] <= docs.end && out[i] < c.num_docs());
      // Results are strictly increasing, so a document with two matching values is listed once.
      check(i == 0 || out[i - 1] < out[i]);
    }
  }
  auto it = c.values()->iter();
  for (int i = 0; i < 100 && it.next(); ++i) {
  }
}

// Runs one opened column through its typed form, then through its numeric conversions and its
// order-preserving u64 form where those exist.
void exercise_dynamic(const DynamicColumn& col) {
  std::visit(
      [](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, StrColumn>) {
          // The explicit reference return type matters: the text column wraps a BytesColumn, and
          // the lambda returns a reference to it instead of a copy.
          const BytesColumn& b = [&]() -> const BytesColumn& {
            if constexpr (std::is_same_v<C, StrColumn>) return c.bytes; else return c;
          }();
          exercise(b.ordinal_column());
          auto stream = b.dictionary()->stream().into_stream();
          if (!stream.ok()) return;
          // An error while streaming damaged terms is an accepted end, and the limit of 200 bounds
          // the time spent on a large dictionary.
          for (int i = 0; i < 200; ++i) {
            auto more = stream->advance();
            if (!more.ok() || !*more) break;
          }
        } else {
          exercise(c);
        }
      },
      col.variant());
  for (NumericalType t : {NumericalType::I64, NumericalType::U64, NumericalType::F64})
    if (auto coerced = col.coerce_numerical(t)) (void)coerced->column_type();
  if (auto u = col.to_u64_monotonic_column()) exercise(*u);
}

// The two ways of opening are tried independently, since damage may make one fail and not the
// other. Failure is a valid answer for both.
void exercise_handle(const DynamicColumnHandle& h) {
  if (auto col = h.open(); col.ok()) exercise_dynamic(*col);
  if (auto lenient = h.open_u64_lenient(); lenient.ok()) exercise(*lenient);
}

// A valid file of three columns (U64, Str, IpAddr) built from the input, checked to read back, then
// damaged at input-chosen bytes and read again: plausible damage reaches deep into the readers.
void built_then_damaged(const uint8_t* data, size_t size) {
  // Two bytes choose the shape and the damage count, and one document takes two more.
  if (size < 4) return;
  const uint8_t shape = data[0] % 3;  // full, optional, multi-valued
  const size_t damage = data[1] % 5;
  const uint8_t* p = data + 2;
  size_t n = size - 2;
  std::vector<std::vector<uint64_t>> per_doc;
  // Each document takes two bytes, and no more than 2000 are built. What remains after them feeds
  // the damage loop.
  while (n >= 2 && per_doc.size() < 2000) {
    const uint8_t count = shape == 0 ? 1 : shape == 1 ? (p[0] & 1) : (p[0] % 3);
    std::vector<uint64_t> v;
    // The first byte sets both count and shift, the second the value. In the multi-valued shape
    // the pair 5, 3 gives 3 << 5 | 0 and 3 << 5 | 1, so 96 and 97. With a shift of at most 56, no
    // bits are lost.
    for (uint8_t i = 0; i < count; ++i) v.push_back(uint64_t{p[1]} << (p[0] % 57) | i);
    per_doc.push_back(std::move(v));
    p += 2;
    n -= 2;
  }
  std::vector<uint32_t> rows;
  std::vector<uint64_t> values;
  SerializableColumnIndex index{Cardinality::Full};
  // The optional index lists the documents that have a value and needs the document count as well.
  // The multi-valued one lists start offsets and ends with the total, so it has one entry more
  // than there are documents.
  if (shape == 1) {
    index = {Cardinality::Optional, nullptr, static_cast<uint32_t>(per_doc.size())};
    for (uint32_t d = 0; d < per_doc.size(); ++d)
      if (!per_doc[d].empty()) rows.push_back(d);
  } else if (shape == 2) {
    index = {Cardinality::Multivalued};
    rows.push_back(0);
    for (const auto& v : per_doc) rows.push_back(rows.back() + static_cast<uint32_t>(v.size()));
  }
  for (const auto& v : per_doc) values.insert(values.end(), v.begin(), v.end());
  const SpanValueSource<uint32_t> row_src(rows);
  // Assigned after the shape is settled, because the assignments above would reset the pointer.
  index.rows = &row_src;
  std::vector<Ipv6Addr> ips;
  for (uint64_t v : values) ips.push_back(ip_from_u128(u128{v} * 977));
  std::vector<uint64_t> ords;
  // Three terms are inserted below, so the ordinals have to be 0, 1 or 2.
  for (uint64_t v : values) ords.push_back(v % 3);
  fst::raw::VecSink sink;
  {
    // The inner scope ends the serializer, which writes into the sink, before the sink's bytes are
    // taken.
    ColumnarSerializer s(sink);
    ColumnSerializer& a = s.start_column("a", ColumnType::U64);
    check(serialize_u64_column(index, SpanValueSource<uint64_t>(values), a).ok() && a.finalize().ok());
    ColumnSerializer& b = s.start_column("a", ColumnType::Str);
    DictionaryColumnWriter w(b);
    for (const char* t : {"x", "y", "z"}) check(w.insert_term({reinterpret_cast<const uint8_t*>(t), 1}).ok());
    check(w.finish(index, SpanValueSource<uint64_t>(ords)).ok() && b.finalize().ok());
    ColumnSerializer& c = s.start_column("ip", ColumnType::IpAddr);
    check(serialize_ip_addr_column(index, SpanValueSource<Ipv6Addr>(ips), c).ok() && c.finalize().ok());
    check(s.finalize(static_cast<uint32_t>(per_doc.size())).ok());
  }
  std::vector<uint8_t> file = sink.take();
  {
    // The reader gets a copy here, because the same bytes are damaged and opened again below.
    auto reader = ColumnarReader::open(common::FileSlice::from_bytes(file));
    check(reader.ok());
    auto handles = reader->read_columns("a");
    // Columns of one name come by increasing type code, so the first handle is the U64 column and
    // the get_if below finds it.
    check(handles.ok() && handles->size() == 2);
    auto col = (*handles)[0].open();
    check(col.ok());
    const Column<uint64_t>& u = *col->get_if<Column<uint64_t>>();
    std::vector<uint64_t> got;
    for (uint32_t d = 0; d < per_doc.size(); ++d) {
      got.clear();
      u.doc_values(d, got);
      // Comparing whole vectors also covers documents without values and the order of values
      // within a document.
      check(got == per_doc[d]);
    }
  }
  for (size_t i = 0; i < damage && n >= 3; ++i, p += 3, n -= 3) {
    // Two bytes form the position, so damage lands within the first 65536 bytes of a file. The
    // third is the XOR mask, made non-zero by | 1.
    const size_t at = (size_t{p[0]} << 8 | p[1]) % file.size();
    file[at] ^= p[2] | 1;
  }
  auto reader = ColumnarReader::open(common::FileSlice::from_bytes(std::move(file)));
  // From here on an error is a correct result. Only a crash, a hang or a failed check counts
  // against the readers.
  if (!reader.ok()) return;
  if (auto listed = reader->list_columns(); listed.ok())
    for (const auto& [name, h] : *listed) exercise_handle(h);
}

}  // namespace

// Uses the same input in three ways: as a recipe for a valid file that is then damaged, as a whole
// file, and as the bytes of a single column.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  built_then_damaged(data, size);
  const common::OwnedBytes bytes = common::OwnedBytes::copy_from({data, size});
  // The whole input as a file.
  if (auto reader = ColumnarReader::open(common::FileSlice::from_owned_bytes(bytes)); reader.ok()) {
    (void)reader->read_columns("a");
    if (auto listed = reader->list_columns(); listed.ok())
      for (size_t i = 0; i < listed->size() && i < 16; ++i) exercise_handle((*listed)[i].second);
  }
  // The input after its first byte as one column of the type that byte names.
  if (size > 0) {
    // The remainder maps any byte to a type code from 0 to 7, so 10 selects code 2. Building the
    // handle directly skips the footer and key table, which arbitrary bytes would seldom get past.
    const auto type = static_cast<ColumnType>(data[0] % 8);
    const DynamicColumnHandle h(common::FileSlice::from_owned_bytes(bytes.slice(1, size)), type);
    exercise_handle(h);
  }
  return 0;
}
