// Builds committed segments for tests, fuzz seeds and benchmarks, through the engine's own
// serializers (term dictionaries, postings and positions, field norms, document store) and
// meta.json, without an index writer.
//
// Two levels: SegmentContent gives each field's terms with their postings directly (what random
// model tests and benchmarks want); TestDocument gives documents as token lists and values, which
// are turned into SegmentContent the way the indexer would (positions 0, 1, ... per field, the
// field length = the number of tokens).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "morvane-common/result.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/index/index.h"
#include "morvane/src/schema/schema.h"
#include "morvane/src/schema/value.h"

namespace morvane::core::testing {

template <class T, class E>
using Result = common::Result<T, E>;
template <class E>
using Status = common::Status<E>;

struct TestPosting {
  uint32_t doc = 0;
  uint32_t term_freq = 1;
  // Absolute positions, ascending, term_freq of them; used only by fields that keep positions
  // (empty: positions 0 .. term_freq - 1).
  std::vector<uint32_t> positions;
};

struct TestField {
  // Term value bytes (no field/type header) to postings in increasing document order.
  std::map<std::vector<uint8_t>, std::vector<TestPosting>> terms;
  // The length of the field in each document (indexed by document; missing = 0). Written as the
  // field's norms when the schema keeps norms for it.
  std::vector<uint32_t> lengths;
  // Total tokens of the field in the segment; when absent, the sum of `lengths`.
  std::optional<uint64_t> total_num_tokens;
};

struct SegmentContent {
  uint32_t max_doc = 0;
  std::map<uint32_t, TestField> fields;  // by field id
  // The documents as the store keeps them, by document id; missing ones are stored empty. Their
  // values of fast fields are also written as the segment's fast-field columns (as the indexer
  // records every document's fast values).
  std::vector<schema::Document> stored;
};

struct TestDocument {
  // Indexed text: the field's tokens in order.
  std::vector<std::pair<schema::Field, std::vector<std::string>>> text;
  // Indexed u64 values: one term each.
  std::vector<std::pair<schema::Field, uint64_t>> u64s;
  // Indexed i64 values: one term each.
  std::vector<std::pair<schema::Field, int64_t>> i64s;
  // What the document store keeps; its values of fast fields become the fast-field columns.
  schema::Document stored;
};

std::vector<uint8_t> text_value(std::string_view text);

// Postings of documents given as token lists and values.
SegmentContent content_of(std::span<const TestDocument> docs);

// A new index with `schema` in a RAM directory.
Result<index::Index, EngineError> create_ram_index(schema::Schema schema);

// Writes the segment's files (terms, postings, positions, field norms, store, fast fields) into
// the index folder and returns its finished meta (max_doc set, no deletes).
Result<index::SegmentMeta, EngineError> write_segment(const index::Index& index, const SegmentContent& content);
Result<index::SegmentMeta, EngineError> write_segment(const index::Index& index,
                                                      std::span<const TestDocument> docs);

// Writes the segment's alive set without the `deleted` documents as its deletes file for
// `opstamp`, and returns the meta recording them.
Result<index::SegmentMeta, EngineError> write_deletes(const index::Index& index, const index::SegmentMeta& meta,
                                                      std::span<const uint32_t> deleted, index::Opstamp opstamp);

// Writes meta.json listing `segments` (in this order) as the committed state.
Status<EngineError> commit(const index::Index& index, const std::vector<index::SegmentMeta>& segments,
                           index::Opstamp opstamp);

}  // namespace morvane::core::testing
