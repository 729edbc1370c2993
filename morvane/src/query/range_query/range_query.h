// RangeQuery: the documents whose value of one field lies between two bounds; every match scores
// the scorer's boost.
//
// The bounds are the value bytes of terms of the query's type (u64 big-endian; i64 and dates
// big-endian with the sign bit flipped; f64 as its order-preserving u64 form; IP addresses as 16
// bytes; text as UTF-8), so byte order is value order. Compiling resolves the field by name and
// checks its type, then picks the path:
//   - a fast u64, i64, f64, bool or date field: its column's order-preserving u64 values are
//     searched slice by slice (RangeDocSet); a segment without the column matches nothing;
//   - a fast IP-address field: the same over 16-byte addresses;
//   - every other field: its term dictionary is walked over the key range and the postings of
//     every term in range are unioned into a per-segment bit set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "morvane-fst/fst.h"
#include "morvane/src/query/query.h"
#include "morvane/src/schema/term.h"

namespace morvane::query {

using KeyBound = fst::raw::KeyBound;

// A bound over a value of type T.
template <class T>
struct ValueBound {
  KeyBound::Kind kind = KeyBound::Kind::Unbounded;
  T value{};
  static ValueBound included(T v) { return {KeyBound::Kind::Included, v}; }
  static ValueBound excluded(T v) { return {KeyBound::Kind::Excluded, v}; }
  static ValueBound unbounded() { return {}; }
};

// The column path over order-preserving u64 values; bounds hold the values themselves.
class ColumnRangeWeight final : public Weight {
 public:
  ColumnRangeWeight(std::string field, ValueBound<uint64_t> lower, ValueBound<uint64_t> upper)
      : field_(std::move(field)), lower_(lower), upper_(upper) {}
  Result<ScorerPtr, EngineError> scorer(const core::SegmentReader& reader, float boost) const override;
  // "Const" with the scorer's score, or the does-not-match error.
  Result<Explanation, EngineError> explain(const core::SegmentReader& reader, DocId doc) const override;

 private:
  std::string field_;
  ValueBound<uint64_t> lower_;
  ValueBound<uint64_t> upper_;
};

// The column path over IP addresses (16 bytes, big-endian).
class IpColumnRangeWeight final : public Weight {
 public:
  using Address = std::array<uint8_t, 16>;
  IpColumnRangeWeight(std::string field, ValueBound<Address> lower, ValueBound<Address> upper)
      : field_(std::move(field)), lower_(lower), upper_(upper) {}
  Result<ScorerPtr, EngineError> scorer(const core::SegmentReader& reader, float boost) const override;
  Result<Explanation, EngineError> explain(const core::SegmentReader& reader, DocId doc) const override;

 private:
  std::string field_;
  ValueBound<Address> lower_;
  ValueBound<Address> upper_;
};

class TermRangeWeight final : public Weight {
 public:
  TermRangeWeight(std::string field, KeyBound lower, KeyBound upper, std::optional<uint64_t> limit)
      : field_(std::move(field)), lower_(std::move(lower)), upper_(std::move(upper)), limit_(limit) {}
  Result<ScorerPtr, EngineError> scorer(const core::SegmentReader& reader, float boost) const override;
  // "RangeQuery" with value 1.0, or the does-not-match error.
  Result<Explanation, EngineError> explain(const core::SegmentReader& reader, DocId doc) const override;

 private:
  std::string field_;
  KeyBound lower_;
  KeyBound upper_;
  std::optional<uint64_t> limit_;
};

class RangeQuery final : public Query {
 public:
  RangeQuery(std::string field, schema::Type value_type, KeyBound lower, KeyBound upper,
             std::optional<uint64_t> limit = std::nullopt)
      : field_(std::move(field)),
        value_type_(value_type),
        lower_(std::move(lower)),
        upper_(std::move(upper)),
        limit_(limit) {}
  static RangeQuery new_i64_bounds(std::string field, ValueBound<int64_t> lower, ValueBound<int64_t> upper);
  static RangeQuery new_u64_bounds(std::string field, ValueBound<uint64_t> lower, ValueBound<uint64_t> upper);

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<RangeQuery>(*this); }
  // RangeQuery { field: "size", value_type: U64, lower_bound: Included([0, 0, 0, 0, 0, 0, 0, 5]),
  // upper_bound: Unbounded, limit: None }
  std::string debug() const override;
  // FieldNotFound for a name the schema lacks; SchemaError "Create a range query of the type {},
  // when the field given was of type {}" for a field of another type; InvalidArgument for a bound
  // of a fast field that is not 8 bytes long (16 for an address).
  Result<WeightPtr, EngineError> weight(const ScoringMode& mode) const override;

  const std::string& field() const { return field_; }
  schema::Type value_type() const { return value_type_; }
  const KeyBound& lower_bound() const { return lower_; }
  const KeyBound& upper_bound() const { return upper_; }

 private:
  std::string field_;
  schema::Type value_type_;
  KeyBound lower_;
  KeyBound upper_;
  std::optional<uint64_t> limit_;
};

}  // namespace morvane::query
