#include "morvane/src/query/range_query/range_query.h"

#include "morvane-common/fmt.h"
#include "morvane/src/core/segment_reader.h"
#include "morvane/src/query/bitset/bitset_doc_set.h"
#include "morvane/src/query/regex_query.h"

namespace morvane::query {

using common::err;
using common::format;

namespace {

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
    common::format_append(out, "{}", static_cast<unsigned>(b.key[i]));
  }
  out += "])";
}

schema::Type type_of(const schema::FieldEntry& entry) {
  return *schema::type_from_code(static_cast<uint8_t>(schema::field_kind_type_code(entry.field_type().kind())));
}

}  // namespace

RangeQuery RangeQuery::new_i64_bounds(std::string field, ValueBound<int64_t> lower, ValueBound<int64_t> upper) {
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
  if (field_type != value_type_) {
    return err(EngineError::schema_error(format("Create a range query of the type {}, when the field given was of type {}",
                                                schema::type_name(value_type_), schema::type_name(field_type))));
  }
  return WeightPtr(std::make_unique<TermRangeWeight>(field_, lower_, upper_, limit_));
}

Result<ScorerPtr, EngineError> TermRangeWeight::scorer(const core::SegmentReader& reader, float boost) const {
  common::BitSet docs = common::BitSet::new_empty(reader.max_doc());
  const schema::Field field = KEL_TRY(reader.schema().get_field(field_));
  const auto inverted = KEL_TRY(reader.inverted_index(field));
  auto stream = inverted->terms().range(lower_, upper_);
  if (!stream.ok()) return err(EngineError(std::move(stream).error()));
  uint64_t visited = 0;
  for (;;) {
    if (limit_ && visited >= *limit_) break;
    auto more = stream->advance();
    if (!more.ok()) return err(EngineError(std::move(more).error()));
    if (!*more) break;
    ++visited;
    auto info = stream->value();
    if (!info.ok()) return err(EngineError(std::move(info).error()));
    KEL_TRY_STATUS(add_term_postings(*inverted, *info, docs));
  }
  return ScorerPtr(std::make_unique<FixedScoreScorer>(std::make_unique<BitSetDocSet>(std::move(docs)), boost));
}

Result<Explanation, EngineError> TermRangeWeight::explain(const core::SegmentReader& reader, DocId doc) const {
  ScorerPtr s = KEL_TRY(scorer(reader, 1.0f));
  if (s->seek(doc) != doc) return err(does_not_match(doc));
  return Explanation("RangeQuery", 1.0f);
}

}  // namespace morvane::query
