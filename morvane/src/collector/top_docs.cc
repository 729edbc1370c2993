/*
 * Finds the best hits of a search, by score or by fast-field value, or counts them. Each collector
 * works in two steps: collect_segment runs a weight over one segment, then merge_segment_results
 * combines the segments. A segment keeps up to limit plus offset hits, since the offset can be
 * applied only once all of them are merged. Deleted documents are dropped during collection, so
 * they take no place in a list or count. Sorting by value uses u64 keys in which larger is better,
 * and merging turns them back into values.
 */
#include "morvane/src/collector/top_docs.h"

#include <limits>

#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"
#include "morvane/src/schema/term.h"

namespace morvane::collector {

// Adds without wrapping: for limit 4 and offset 3 the result is 7, and a sum beyond size_t gives
// its maximum. The subtraction cannot underflow, whatever the limit.
size_t page_size(size_t limit, size_t offset) {
  return offset > std::numeric_limits<size_t>::max() - limit ? std::numeric_limits<size_t>::max() : limit + offset;
}

TopDocs::TopDocs(size_t limit) : limit_(limit) {
  if (limit == 0) common::fatal("Limit must be strictly greater than 0.");
}

TopDocs TopDocs::with_offset(size_t offset) const {
  TopDocs t = *this;
  t.offset_ = offset;
  return t;
}

Result<TopDocs::SegmentFruit, EngineError> TopDocs::collect_segment(const query::Weight& weight, uint32_t segment_ord,
                                                                    const core::SegmentReader& reader) const {
  // A segment cannot give more hits than it has documents.
  postings::BasicTopNComputer<float, uint32_t> top(
      std::min<size_t>(page_size(limit_, offset_), reader.max_doc()));
  if (const core::AliveBitSet* alive = reader.alive_bitset()) {
    top.set_threshold(query::kLowestScore);
    // The callback has to return a threshold for a deleted document too. Repeating the last one
    // means its score never raises the bar for live documents.
    float threshold = query::kLowestScore;
    KEL_TRY_STATUS(weight.for_each_pruning(query::kLowestScore, reader, [&](query::DocId doc, float score) {
      if (!alive->contains(doc)) return threshold;
      top.push(score, doc);
      threshold = top.threshold().value_or(query::kLowestScore);
      return threshold;
    }));
  } else {
    KEL_TRY_STATUS(weight.for_each_pruning(query::kLowestScore, reader, [&](query::DocId doc, float score) {
      top.push(score, doc);
      // While the computer has no threshold to give, the lowest score is returned, so no candidate
      // is pruned too early.
      return top.threshold().value_or(query::kLowestScore);
    }));
  }
  SegmentFruit fruit;
  for (const auto& e : std::move(top).into_sorted_vec()) fruit.emplace_back(e.key, DocAddress{segment_ord, e.doc});
  return fruit;
}

TopDocs::Fruit TopDocs::merge_segment_results(std::vector<SegmentFruit> results) const {
  return merge_top_lists<float>(std::move(results), limit_, offset_);
}

namespace {

// The dereference relies on type_from_code knowing the code of each field kind; a new kind has to
// be added there as well.
schema::Type field_value_type(const schema::FieldEntry& entry) {
  return *schema::type_from_code(static_cast<uint8_t>(schema::field_kind_type_code(entry.field_type().kind())));
}

}  // namespace

template <class Value>
Result<typename TopDocsByFastField<Value>::SegmentFruit, EngineError> TopDocsByFastField<Value>::collect_segment(
    const query::Weight& weight, uint32_t segment_ord, const core::SegmentReader& reader) const {
  const schema::Schema& schema = reader.schema();
  // The schema checks come before the column is opened, so a wrong field gives a precise error.
  // They run for each segment, hence not at all in an index without segments.
  const schema::Field field = KEL_TRY(schema.get_field(field_));
  const schema::FieldEntry& entry = schema.get_field_entry(field);
  if (!entry.is_fast()) {
    return common::err(EngineError::schema_error(common::format("Field {} is not a fast field.", common::debug_str(field_))));
  }
  const schema::Type wanted = std::is_same_v<Value, int64_t> ? schema::Type::I64 : schema::Type::U64;
  const schema::Type actual = field_value_type(entry);
  if (actual != wanted) {
    return common::err(EngineError::schema_error(common::format("Field {} is of type {}!={}", common::debug_str(field_),
                                                                schema::type_name(wanted), schema::type_name(actual))));
  }
  auto column = KEL_TRY(reader.fast_fields().u64_lenient(field_));
  if (!column) {
    return common::err(
        EngineError::schema_error(common::format("Fast field not available: '{}'", common::debug_str(field_))));
  }
  const bool ascending = order_ == SortOrder::Ascending;
  const columnar::ColumnValuesPtr<uint64_t> values =
      column->first.first_value_or_default(ascending ? std::numeric_limits<uint64_t>::max() : 0);
  // A column covering fewer documents than the segment (a damaged file) gives the rest no value.
  const uint32_t covered = values->num_vals();
  // A missing value takes the worst value of its direction, so it ranks last and ties with
  // documents that really hold that value.
  const uint64_t missing = ascending ? std::numeric_limits<uint64_t>::max() : 0;
  auto key_of = [&](uint32_t doc) {
    const uint64_t v = doc < covered ? values->get_val(doc) : missing;
    // The top-N state keeps the largest keys, so ascending order flips the bits: 3 becomes a
    // larger key than 7, and a missing value, all ones, becomes 0.
    return ascending ? ~v : v;
  };
  // A segment cannot give more hits than it has documents.
  postings::TopDocsByFastField state(std::min<size_t>(page_size(limit_, offset_), reader.max_doc()), key_of,
                                     reader.alive_bitset());
  // The alive variant filters each block; without deletions that test is skipped.
  if (reader.alive_bitset() != nullptr) {
    KEL_TRY_STATUS(weight.for_each_no_score(
        reader, [&](std::span<const query::DocId> docs) { state.collect_alive_block(docs); }));
  } else {
    KEL_TRY_STATUS(
        weight.for_each_no_score(reader, [&](std::span<const query::DocId> docs) { state.collect_block(docs); }));
  }
  SegmentFruit fruit;
  for (const auto& e : std::move(state.top_n()).into_sorted_vec()) {
    fruit.emplace_back(e.key, DocAddress{segment_ord, e.doc});
  }
  return fruit;
}

template <class Value>
typename TopDocsByFastField<Value>::Fruit TopDocsByFastField<Value>::merge_segment_results(
    std::vector<SegmentFruit> results) const {
  const bool ascending = order_ == SortOrder::Ascending;
  Fruit page;
  // Segments are merged on the encoded keys, so one comparison serves both directions and just the
  // hits of the final page are decoded.
  for (const auto& [key, address] : merge_top_lists<uint64_t>(std::move(results), limit_, offset_)) {
    const uint64_t v = ascending ? ~key : key;
    if constexpr (std::is_same_v<Value, int64_t>) {
      // The column holds an i64 with its top bit flipped, which makes unsigned order match signed
      // order. Flipping it again restores the value: 2^63 - 5 becomes -5, and the 0 of a missing
      // value becomes i64::MIN.
      page.emplace_back(static_cast<int64_t>(v ^ (uint64_t{1} << 63)), address);
    } else {
      page.emplace_back(v, address);
    }
  }
  return page;
}

// The member templates are defined in this source file, so another value type needs its own
// instantiation here or it will not link.
template class TopDocsByFastField<int64_t>;
template class TopDocsByFastField<uint64_t>;

// Without deletions whole block sizes are added; otherwise each document is looked up in the alive
// set.
Result<CountCollector::SegmentFruit, EngineError> CountCollector::collect_segment(
    const query::Weight& weight, uint32_t, const core::SegmentReader& reader) const {
  size_t count = 0;
  if (const core::AliveBitSet* alive = reader.alive_bitset()) {
    KEL_TRY_STATUS(weight.for_each_no_score(reader, [&](std::span<const query::DocId> docs) {
      for (query::DocId d : docs) count += alive->contains(d) ? 1 : 0;
    }));
  } else {
    KEL_TRY_STATUS(weight.for_each_no_score(reader, [&](std::span<const query::DocId> docs) { count += docs.size(); }));
  }
  return count;
}

CountCollector::Fruit CountCollector::merge_segment_results(std::vector<SegmentFruit> results) const {
  size_t total = 0;
  for (size_t c : results) total += c;
  return total;
}

}  // namespace morvane::collector
