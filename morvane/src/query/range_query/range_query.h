// RangeQuery: the documents whose value of one field lies between two bounds; every match scores
// the scorer's boost.
//
// The bounds are the value bytes of terms of the query's type (u64 big-endian; i64 and dates
// big-endian with the sign bit flipped; text as UTF-8), so byte order is value order. Compiling
// resolves the field by name and checks its type; a field that is not fast is searched through its
// term dictionary: every term in range has its postings unioned into a per-segment bit set.
#pragma once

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
  // when the field given was of type {}" for a field of another type.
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
