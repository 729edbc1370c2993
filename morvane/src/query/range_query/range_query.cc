/*
 * Compiles a range between two byte-encoded bounds into one of three weights and builds their
 * scorers for each segment. RangeQuery::weight() checks the field's type first, then either
 * decodes the keys into column values or hands them unchanged to the dictionary path. The column
 * weights turn their bounds into an inclusive value range once a segment's column is at hand,
 * because an open side takes its limit from that column. The scorers wrap their document set in a
 * FixedScoreScorer that carries the boost, or match nothing when the column is absent or a bound
 * leaves no value.
 */
#include "morvane/src/query/range_query/range_query.h"

#include <algorithm>
#include <limits>

#include "morvane-common/byte_order.h"
#include "morvane-common/fmt.h"
#include "morvane/src/core/segment_reader.h"
#include "morvane/src/query/bitset/bitset_doc_set.h"
#include "morvane/src/query/range_query/range_doc_set.h"
#include "morvane/src/query/regex_query.h"

namespace morvane::query {

using common::err;
using common::format;

namespace {

// Encodes the value and keeps the kind, which works because the encodings preserve order:
// Excluded(5) as a u64 becomes an excluded key of seven zero bytes and a 5. The value of an
// unbounded side is only a default and is not encoded.
template <class T, class Encode>
KeyBound encode_bound(const ValueBound<T>& b, Encode encode) {
  switch (b.kind) {
    case KeyBound::Kind::Included: return KeyBound::included(encode(b.value));
    case KeyBound::Kind::Excluded: return KeyBound::excluded(encode(b.value));
    case KeyBound::Kind::Unbounded: break;
  }
  return KeyBound::unbounded();
}

void append_bound(std::string& out, const KeyBound& b) {
  if (b.kind == KeyBound::Kind::Unbounded) {
    out += "Unbounded";
    return;
  }
  out += b.kind == KeyBound::Kind::Included ? "Included([" : "Excluded([";
  for (size_t i = 0; i < b.key.size(); ++i) {
    if (i > 0) out += ", ";
    // Bytes print as decimal numbers, so a text key "ab" shows as [97, 98].
    common::format_append(out, "{}", static_cast<unsigned>(b.key[i]));
  }
  out += "])";
}

// Goes from field kind to type by way of the type code. The dereference relies on every field kind
// having a code that type_from_code knows.
schema::Type type_of(const schema::FieldEntry& entry) {
  return *schema::type_from_code(static_cast<uint8_t>(schema::field_kind_type_code(entry.field_type().kind())));
}

// The types whose fast column can be searched by value. Any other type, text included, takes the
// dictionary path even when its field is fast.
bool is_column_type(schema::Type t) {
  switch (t) {
    case schema::Type::Date:
    case schema::Type::F64:
    case schema::Type::I64:
    case schema::Type::Bool:
    case schema::Type::U64:
    case schema::Type::IpAddr: return true;
    default: return false;
  }
}

// The value of a bound's bytes: the u64 of its first 8 bytes (big-endian), or the 16-byte
// address. Shorter bytes are refused.
template <size_t N>
Result<std::array<uint8_t, N>, EngineError> bound_bytes(const std::vector<uint8_t>& key, schema::Type type) {
  // Callers pair N = 16 with IpAddr and N = 8 with the other column types, so wanted equals N and
  // the size check covers the copy below. Keep the two in step when adding a type.
  const size_t wanted = type == schema::Type::IpAddr ? 16 : 8;
  if (type == schema::Type::IpAddr ? key.size() != wanted : key.size() < wanted) {
    return err(EngineError::invalid_argument(format("A range bound of a {} field must hold {} bytes, this one holds {}",
                                                    schema::type_name(type), wanted, key.size())));
  }
  std::array<uint8_t, N> out{};
  std::copy(key.begin(), key.begin() + N, out.begin());
  return out;
}

// Turns a key bound back into a value bound of the same kind. An unbounded side returns before its
// key is looked at, so its length does not matter.
template <class T, size_t N, class Convert>
Result<ValueBound<T>, EngineError> decode_bound(const KeyBound& b, schema::Type type, Convert convert) {
  if (b.kind == KeyBound::Kind::Unbounded) return ValueBound<T>::unbounded();
  const std::array<uint8_t, N> bytes = KEL_TRY(bound_bytes<N>(b.key, type));
  return ValueBound<T>{b.kind, convert(bytes)};
}

uint64_t big_endian_u64(const std::array<uint8_t, 8>& b) { return common::load_be<uint64_t>(b.data()); }

// The range's inclusive value bounds over a column, or none when it is empty for certain.
std::optional<columnar::ValueRange<uint64_t>> value_range(const ValueBound<uint64_t>& lower,
                                                          const ValueBound<uint64_t>& upper, uint64_t min,
                                                          uint64_t max) {
  // An open side falls back to the column's own limit: over values 10 to 50, Excluded(20) with no
  // upper bound gives 21 to 50.
  uint64_t start = min;
  switch (lower.kind) {
    case KeyBound::Kind::Included: start = std::max(min, lower.value); break;
    case KeyBound::Kind::Excluded:
      // No u64 lies above the largest one, and adding 1 would wrap to 0 and let the range start at
      // the column's minimum.
      if (lower.value == std::numeric_limits<uint64_t>::max()) return std::nullopt;
      start = std::max(min, lower.value + 1);
      break;
    case KeyBound::Kind::Unbounded: break;
  }
  uint64_t end = max;
  switch (upper.kind) {
    case KeyBound::Kind::Included: end = upper.value; break;
    case KeyBound::Kind::Excluded:
      // Likewise nothing lies below 0, and subtracting 1 would wrap to the largest u64 and lift
      // the upper bound altogether.
      if (upper.value == 0) return std::nullopt;
      end = upper.value - 1;
      break;
    case KeyBound::Kind::Unbounded: break;
  }
  // Catches reversed bounds and also a lower bound above the column: over values 10 to 50,
  // Included(60) with no upper bound gives start 60 and end 50.
  if (start > end) return std::nullopt;
  return columnar::ValueRange<uint64_t>{start, end};
}

}  // namespace

RangeQuery RangeQuery::new_i64_bounds(std::string field, ValueBound<int64_t> lower, ValueBound<int64_t> upper) {
  // Flipping the sign bit puts negative numbers first in byte order: -1 becomes 7f followed by
  // seven ff bytes, and 0 becomes 80 followed by seven zero bytes.
  return RangeQuery(std::move(field), schema::Type::I64, encode_bound(lower, schema::encode_i64_value),
                    encode_bound(upper, schema::encode_i64_value));
}

RangeQuery RangeQuery::new_u64_bounds(std::string field, ValueBound<uint64_t> lower, ValueBound<uint64_t> upper) {
  return RangeQuery(std::move(field), schema::Type::U64, encode_bound(lower, schema::encode_u64_value),
                    encode_bound(upper, schema::encode_u64_value));
}

std::string RangeQuery::debug() const {
  std::string out = format("RangeQuery { field: {}, value_type: {}, lower_bound: ", common::debug_str(field_),
                           schema::type_name(value_type_));
  append_bound(out, lower_);
  out += ", upper_bound: ";
  append_bound(out, upper_);
  out += limit_ ? format(", limit: Some({}) }", *limit_) : std::string(", limit: None }");
  return out;
}

Result<WeightPtr, EngineError> RangeQuery::weight(const ScoringMode& mode) const {
  const schema::Field field = KEL_TRY(mode.schema().get_field(field_));
  const schema::FieldEntry& entry = mode.schema().get_field_entry(field);
  const schema::Type field_type = type_of(entry);
  // The types must be equal because a key does not say how it was encoded: an i64 bound of 5 read
  // as a u64 would mean 2^63 + 5.
  if (field_type != value_type_) {
    return err(EngineError::schema_error(format("Create a range query of the type {}, when the field given was of type {}",
                                                schema::type_name(value_type_), schema::type_name(field_type))));
  }
  if (entry.is_fast() && is_column_type(value_type_)) {
    if (value_type_ == schema::Type::IpAddr) {
      using Address = IpColumnRangeWeight::Address;
      // An address key already has the form the column path uses, so its bytes are taken as they
      // are.
      auto same = [](const Address& a) { return a; };
      auto lower = KEL_TRY((decode_bound<Address, 16>(lower_, value_type_, same)));
      auto upper = KEL_TRY((decode_bound<Address, 16>(upper_, value_type_, same)));
      return WeightPtr(std::make_unique<IpColumnRangeWeight>(field_, lower, upper));
    }
    // One u64 decoding serves all the remaining column types, as their keys and columns share the
    // order-preserving form. Decoding here reports a short bound when the query is compiled, not
    // segment by segment.
    auto lower = KEL_TRY((decode_bound<uint64_t, 8>(lower_, value_type_, big_endian_u64)));
    auto upper = KEL_TRY((decode_bound<uint64_t, 8>(upper_, value_type_, big_endian_u64)));
    return WeightPtr(std::make_unique<ColumnRangeWeight>(field_, lower, upper));
  }
  // The limit counts dictionary terms, so this is the path that takes it.
  return WeightPtr(std::make_unique<TermRangeWeight>(field_, lower_, upper_, limit_));
}

Result<ScorerPtr, EngineError> ColumnRangeWeight::scorer(const core::SegmentReader& reader, float boost) const {
  auto column = KEL_TRY(reader.fast_fields().u64_lenient(field_));
  if (!column) return ScorerPtr(std::make_unique<MatchNoneScorer>());
  const columnar::Column<uint64_t>& c = column->first;
  // Worked out anew for each segment, since the column's minimum and maximum differ between them,
  // and before the column is moved into the doc set below.
  const auto range = value_range(lower_, upper_, c.min_value(), c.max_value());
  if (!range) return ScorerPtr(std::make_unique<MatchNoneScorer>());
  return ScorerPtr(std::make_unique<FixedScoreScorer>(
      std::make_unique<RangeDocSet<uint64_t>>(std::move(column->first), *range, reader.max_doc()), boost));
}

Result<Explanation, EngineError> ColumnRangeWeight::explain(const core::SegmentReader& reader, DocId doc) const {
  return explain_constant_score(*this, reader, doc);
}

Result<ScorerPtr, EngineError> IpColumnRangeWeight::scorer(const core::SegmentReader& reader, float boost) const {
  auto column = KEL_TRY(reader.fast_fields().column_opt<columnar::Ipv6Addr>(field_));
  if (!column) return ScorerPtr(std::make_unique<MatchNoneScorer>());
  using columnar::ip_from_u128;
  using columnar::ip_to_u128;
  // The +1 and -1 of excluded bounds work on the address as one 128-bit number; an excluded
  // bound at the last (first) address leaves nothing instead of wrapping around.
  constexpr columnar::u128 kLast = ~columnar::u128{0};
  Address start = column->min_value();
  switch (lower_.kind) {
    case KeyBound::Kind::Included: start = lower_.value; break;
    case KeyBound::Kind::Excluded:
      if (ip_to_u128(lower_.value) == kLast) return ScorerPtr(std::make_unique<MatchNoneScorer>());
      // Going through one number carries across bytes: the address after one ending in 00 ff ends
      // in 01 00.
      start = ip_from_u128(ip_to_u128(lower_.value) + 1);
      break;
    case KeyBound::Kind::Unbounded: break;
  }
  Address end = column->max_value();
  switch (upper_.kind) {
    case KeyBound::Kind::Included: end = upper_.value; break;
    case KeyBound::Kind::Excluded:
      if (ip_to_u128(upper_.value) == 0) return ScorerPtr(std::make_unique<MatchNoneScorer>());
      end = ip_from_u128(ip_to_u128(upper_.value) - 1);
      break;
    case KeyBound::Kind::Unbounded: break;
  }
  return ScorerPtr(std::make_unique<FixedScoreScorer>(
      std::make_unique<RangeDocSet<columnar::Ipv6Addr>>(std::move(*column), columnar::ValueRange<Address>{start, end},
                                                        reader.max_doc()),
      boost));
}

Result<Explanation, EngineError> IpColumnRangeWeight::explain(const core::SegmentReader& reader, DocId doc) const {
  return explain_constant_score(*this, reader, doc);
}

Result<ScorerPtr, EngineError> TermRangeWeight::scorer(const core::SegmentReader& reader, float boost) const {
  // Terms arrive in key order and may share documents; the bit set puts their documents in
  // ascending order and keeps each one once, as a doc set must.
  common::BitSet docs = common::BitSet::new_empty(reader.max_doc());
  const schema::Field field = KEL_TRY(reader.schema().get_field(field_));
  const auto inverted = KEL_TRY(reader.inverted_index(field));
  auto stream = inverted->terms().range(lower_, upper_);
  if (!stream.ok()) return err(inverted->terms_error(stream.error()));
  uint64_t visited = 0;
  for (;;) {
    // Checked before advancing, so a limit of 0 reads no term and a limit of 2 stops after the
    // second. It bounds terms, not documents, and visited starts from 0 in each segment.
    if (limit_ && visited >= *limit_) break;
    auto more = stream->advance();
    if (!more.ok()) return err(inverted->terms_error(more.error()));
    if (!*more) break;
    ++visited;
    auto info = stream->value();
    if (!info.ok()) return err(inverted->terms_error(info.error()));
    KEL_TRY_STATUS(add_term_postings(*inverted, stream->key(), *info, docs));
  }
  return ScorerPtr(std::make_unique<FixedScoreScorer>(std::make_unique<BitSetDocSet>(std::move(docs)), boost));
}

Result<Explanation, EngineError> TermRangeWeight::explain(const core::SegmentReader& reader, DocId doc) const {
  ScorerPtr s = KEL_TRY(scorer(reader, 1.0f));
  // The max_doc test must come first: seeking to TERMINATED returns TERMINATED, which would equal
  // doc and pass for a match.
  if (doc >= reader.max_doc() || s->seek(doc) != doc) return err(does_not_match(doc));
  return Explanation("RangeQuery", 1.0f);
}

}  // namespace morvane::query
