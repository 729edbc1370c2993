// Input-chosen recordings into a columnar writer (every kind, four names, rows moving forward,
// forced types, an optional row reordering), written and read back: every column must hold exactly
// the values a plain model holds, in its inferred type and cardinality.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "morvane-columnar/columnar.h"

using namespace morvane;
using namespace morvane::columnar;

namespace {

// Aborting ends the run at the first mismatch, which is how a libFuzzer target reports a failing
// input.
void check(bool ok) {
  if (!ok) std::abort();
}

// A cursor over the fuzzer's bytes. It does not own them, so it must not outlive the call that
// received the data.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    // Used-up input reads as zeros, so no caller needs a length check and one input always replays
    // the same way.
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // The first byte read becomes the most significant. With only the byte 0x01 left, the seven
  // missing bytes read as 0 and the result is 2^56.
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
};

// The first name is a prefix of the third and the fourth, so a lookup that took a prefix for a
// match could return another column's values and fail the comparison.
const char* kNames[] = {"a", "b", "a\x01x", "ab"};

// Per (name, family) the values of each row, in recording order.
using Value = std::variant<NumericalValue, bool, Ipv6Addr, std::string>;
using Rows = std::map<uint32_t, std::vector<Value>>;

template <class T>
std::vector<T> column_values(const Column<T>& c, uint32_t doc) {
  std::vector<T> out;
  c.doc_values(doc, out);
  return out;
}

}  // namespace

// Every input builds a fresh writer, whose seven arena pages are 1 MiB allocations; poisoning and
// unpoisoning their shadow made a run cost ~100 ms here. The writer's code runs under full
// AddressSanitizer in its unit tests; this target checks it against the model (and UBSan).
extern "C" const char* __asan_default_options() { return "poison_heap=0"; }

// The first byte picks the forced types, the middle of the input becomes a sequence of recordings,
// and whatever is left sets the extra documents and the row order. Each accepted recording goes
// both to the writer and to the model, and only the model is consulted when the file is read back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  ColumnarWriter w;
  // family: 0 numerical, 1 date-time, 2 bool, 3 ip, 4 bytes, 5 str
  std::map<std::pair<int, int>, Rows> model;
  std::map<int, NumericalType> forced;
  // The low four bits say which names are forced, and the high four modulo 3 give the one type
  // they share. With 0x15, names 0 and 2 are forced to numerical type 1.
  const uint8_t forcing = in.byte();
  for (int name = 0; name < 4; ++name)
    if (forcing & (1 << name)) {
      const auto t = static_cast<NumericalType>((forcing >> 4) % 3);
      forced[name] = t;
      // The cast relies on the numerical types having the same codes as their column types. The
      // read side makes the same cast when it looks for the column.
      w.force_column_type(ColumnarWriter::name_of(kNames[name]), static_cast<ColumnType>(t), false);
      // Indexing the map creates an empty entry, so a forced column must be found on reading even
      // when no value was ever recorded in it.
      model[{name, 0}];
    }
  // Only ever increased, so the writer sees rows in non-decreasing order. A row that stays put
  // collects several values, and a skipped one has none.
  uint32_t row = 0;
  // The cap bounds the time one input can take. Bytes left after 2000 operations still feed the
  // document count and the row order below.
  for (int op = 0; op < 2000 && in.n > 0; ++op) {
    const uint8_t b = in.byte();
    // The top two bits move the row: 0 and 2 stay, 1 goes to the next row, 3 skips 1 to 70 rows.
    // The byte 0xC8 thus skips ahead, then names column 1 with kind 0.
    row += (b >> 6) == 3 ? 1 + in.byte() % 70 : (b >> 6) % 2;  // stay, next, or skip ahead
    const int name = (b >> 3) & 3;
    const int kind = b & 7;
    const ColumnarWriter::Name column = ColumnarWriter::name_of(kNames[name]);
    switch (kind) {
      case 0:
      case 1:
      case 2: {
        const uint64_t raw = in.u64();
        // Half of the selector bytes keep the value below 1000 and the others leave nearly the
        // full 64-bit range, so both small unsigned values and ones too large for a signed integer
        // turn up.
        NumericalValue v = kind == 0 ? NumericalValue::from_u64(raw % (in.byte() % 2 ? 1000 : ~uint64_t{0}))
                           : kind == 1 ? NumericalValue::from_i64(static_cast<int64_t>(raw))
                                       : NumericalValue{NumericalType::F64, raw};
        // Forcing is strict here: a value of another numerical type must be turned down, even if
        // it could be converted without loss.
        const bool refused = forced.count(name) && forced[name] != v.type;
        check(w.record_numerical(row, column, v).ok() == !refused);
        // A refused value stays out of the model, so the read-back also proves that the refusal
        // left nothing behind in the column.
        if (!refused) model[{name, 0}][row].push_back(v);
        break;
      }
      case 3: {
        const int64_t t = static_cast<int64_t>(in.u64());
        w.record_datetime(row, column, t);
        // Kept as signed nanoseconds, the form the read side converts date-times back to before
        // comparing.
        model[{name, 1}][row].push_back(NumericalValue::from_i64(t));
        break;
      }
      case 4: {
        const bool v = in.byte() & 1;
        w.record_bool(row, column, v);
        model[{name, 2}][row].push_back(v);
        break;
      }
      case 5: {
        // The shift runs from 0 to 64, so the 64 input bits can sit anywhere from the low half of
        // the address to the high half. Widening to 128 bits first is what keeps them from being
        // shifted out.
        const Ipv6Addr ip = ip_from_u128(u128{in.u64()} << (in.byte() % 65) | in.byte());
        w.record_ip_addr(row, column, ip);
        model[{name, 3}][row].push_back(ip);
        break;
      }
      default: {
        // Zero to three copies of k, l or m give only ten distinct strings, the empty one
        // included. Repeats are therefore common, and many rows share a dictionary term.
        const std::string s(in.byte() % 4, static_cast<char>('k' + in.byte() % 3));
        if (kind == 6) {
          w.record_bytes(row, column, ColumnarWriter::name_of(s));
          model[{name, 4}][row].push_back(s);
        } else {
          w.record_str(row, column, s);
          model[{name, 5}][row].push_back(s);
        }
      }
    }
  }
  // At least one more than the last row, so every recorded row is covered. With row 5 the count is
  // 6, 7 or 8, and the extra documents must read back without values.
  const uint32_t num_docs = row + 1 + in.byte() % 3;
  const bool reverse = in.byte() & 1;
  std::vector<uint32_t> old_to_new(num_docs);
  // Either the identity or a full reversal. Both are their own inverse, which lets the read side
  // use the same formula to get from a new document to its old one.
  for (uint32_t d = 0; d < num_docs; ++d) old_to_new[d] = reverse ? num_docs - 1 - d : d;
  fst::raw::VecSink sink;
  check(w.serialize(num_docs, std::span<const uint32_t>(old_to_new), sink).ok());
  auto reader = ColumnarReader::open(common::FileSlice::from_bytes(sink.take()));
  check(reader.ok() && reader->num_rows() == num_docs);

  for (const auto& [key, rows] : model) {
    const auto [name, family] = key;
    // One name can own several columns, one for each family recorded under it, so the right handle
    // is picked by type further down.
    auto handles = reader->read_columns(kNames[name]);
    check(handles.ok());
    // The numerical type the writer infers.
    NumericalType t = NumericalType::I64;
    if (family == 0) {
      // Both start true, so a numerical column without values is expected as I64 unless its type
      // was forced.
      bool fits_i64 = true, fits_u64 = true;
      for (const auto& [r, vs] : rows)
        for (const Value& v : vs) {
          const NumericalValue& n = std::get<NumericalValue>(v);
          if (n.type == NumericalType::I64) fits_u64 = fits_u64 && n.as_i64() >= 0;
          // The bound is strict: 2^63 - 2 still fits I64, while 2^63 - 1 already rules it out.
          if (n.type == NumericalType::U64) fits_i64 = fits_i64 && n.as_u64() < uint64_t{std::numeric_limits<int64_t>::max()};
          if (n.type == NumericalType::F64) fits_i64 = fits_u64 = false;
        }
      // A forced type wins, then I64 is preferred to U64, and F64 takes the rest. The values -1
      // and 2^63 together fit neither integer type and so give F64, while 5 alone gives I64.
      t = forced.count(name) ? forced[name] : fits_i64 ? NumericalType::I64 : fits_u64 ? NumericalType::U64 : NumericalType::F64;
    }
    static const ColumnType kFamilyType[] = {ColumnType::I64, ColumnType::DateTime, ColumnType::Bool,
                                             ColumnType::IpAddr, ColumnType::Bytes, ColumnType::Str};
    const ColumnType type = family == 0 ? static_cast<ColumnType>(t) : kFamilyType[family];
    const DynamicColumnHandle* h = nullptr;
    for (const auto& candidate : *handles)
      if (candidate.column_type() == type) h = &candidate;
    check(h != nullptr);
    auto col = h->open();
    check(col.ok());
    std::vector<std::string> terms;
    // Both string kinds store ordinals into a dictionary. A Str column wraps a BytesColumn, so it
    // has to be unwrapped first, and for the other types the pointer is null and the term list
    // stays empty.
    if (const BytesColumn* bc = type == ColumnType::Str ? &col->get_if<StrColumn>()->bytes : col->get_if<BytesColumn>()) {
      auto s = bc->dictionary()->stream().into_stream();
      check(s.ok());
      // The terms are collected in stream order, so a term's position in the list is the ordinal
      // that the column's rows refer to.
      for (;;) {
        auto more = s->advance();
        check(more.ok());
        if (!*more) break;
        terms.emplace_back(s->key().begin(), s->key().end());
      }
    }
    for (uint32_t d = 0; d < num_docs; ++d) {
      // With 4 documents reversed, new document 0 is old row 3. Only documents are reordered: the
      // values inside one keep their recording order.
      const uint32_t old = reverse ? num_docs - 1 - d : d;
      const auto it = rows.find(old);
      // A copy, because the numerical cases below rewrite the expected values in the column's type
      // and the model must stay as recorded.
      std::vector<Value> want = it == rows.end() ? std::vector<Value>{} : it->second;
      std::vector<Value> got;
      switch (type) {
        case ColumnType::I64:
          for (int64_t v : column_values(*col->get_if<Column<int64_t>>(), d)) got.push_back(NumericalValue::from_i64(v));
          for (Value& v : want) {
            NumericalValue& n = std::get<NumericalValue>(v);
            n = NumericalValue::from_i64(n.as_i64());  // U64 values below 2^63 - 1 keep their bits
          }
          break;
        case ColumnType::U64:
          for (uint64_t v : column_values(*col->get_if<Column<uint64_t>>(), d)) got.push_back(NumericalValue::from_u64(v));
          for (Value& v : want) {
            NumericalValue& n = std::get<NumericalValue>(v);
            // U64 is inferred only when no signed value is negative, so reading one as unsigned
            // does not change it.
            n = NumericalValue::from_u64(n.as_u64());
          }
          break;
        case ColumnType::F64:
          for (double v : column_values(*col->get_if<Column<double>>(), d)) got.push_back(NumericalValue::from_f64(v));
          for (Value& v : want) {
            NumericalValue& n = std::get<NumericalValue>(v);
            // Integers in an F64 column are expected as the nearest double, so large ones may be
            // rounded: 2^53 + 1 is compared as 2^53.
            const double x = n.type == NumericalType::I64   ? static_cast<double>(n.as_i64())
                             : n.type == NumericalType::U64 ? static_cast<double>(n.as_u64())
                                                            : n.as_f64();
            n = NumericalValue::from_f64(x);
          }
          break;
        case ColumnType::DateTime:
          for (common::DateTime v : column_values(*col->get_if<Column<common::DateTime>>(), d))
            got.push_back(NumericalValue::from_i64(v.into_timestamp_nanos()));
          break;
        case ColumnType::Bool:
          for (bool v : column_values(*col->get_if<Column<bool>>(), d)) got.push_back(v);
          break;
        case ColumnType::IpAddr:
          for (const Ipv6Addr& v : column_values(*col->get_if<Column<Ipv6Addr>>(), d)) got.push_back(v);
          break;
        case ColumnType::Bytes:
        case ColumnType::Str: {
          const BytesColumn& bc = type == ColumnType::Str ? col->get_if<StrColumn>()->bytes : *col->get_if<BytesColumn>();
          for (uint64_t o : column_values(bc.ordinal_column(), d)) {
            // Checked before the list is indexed, so a wrong ordinal fails the run instead of
            // reading past the terms.
            check(o < terms.size());
            got.push_back(terms[o]);
          }
          break;
        }
      }
      // Compares count, order and contents at once. A document without recorded values must give
      // an empty list.
      check(got == want);
    }
  }
  return 0;
}
