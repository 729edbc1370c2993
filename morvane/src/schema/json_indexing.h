// Indexing the values of a json_object field: every leaf of an object becomes a term of type `j`
// whose value names the leaf's key path, its type and its value.
//
// While a segment is in memory, the path inside a term is a 4-byte path number:
//   field id (4, BE) | 'j' | path number (4, BE) | leaf type code | leaf value bytes
// and the postings writer swaps the number for the path when it writes the term dictionary
// (path bytes, 0x00, leaf type, value). A key byte 0x00 is recorded as "0" when the path is
// numbered, so every path that reaches the dictionary is free of 0x00 and two keys that would
// write the same bytes share one path number (their terms merge instead of colliding).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morvane/src/schema/json_path_writer.h"
#include "morvane/src/schema/term.h"
#include "morvane/src/schema/value.h"
#include "morvane/src/tokenizer/text_analyzer.h"

namespace morvane::schema {

// The numbers of the JSON paths of one segment being written: 0, 1, 2, ... in first-seen order.
class PathToUnorderedId {
 public:
  // The number of `path` (its 0x00 bytes read as "0"), allocating the next one when new.
  std::uint32_t get_or_allocate_unordered_id(std::string_view path);
  std::size_t len() const { return paths_.size(); }
  // For each unordered number, its rank when the paths are sorted by their bytes.
  std::vector<std::uint32_t> unordered_id_to_ordered_id() const;
  // The paths in byte order (index = ordered number).
  std::vector<std::string_view> ordered_paths() const;

 private:
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<const std::string*> paths_;  // by unordered number; keys of ids_ (stable nodes)
  std::string scratch_;
};

// Text positions of one path within one document and field.
struct IndexingPosition {
  std::uint32_t num_tokens = 0;
  std::uint32_t end_position = 0;
};
using PositionsPerPath = std::unordered_map<std::uint32_t, IndexingPosition>;

// The receiving end of the walk: the JSON field's postings writer.
class JsonTermSink {
 public:
  virtual ~JsonTermSink() = default;
  // One non-text leaf; `term` is the complete in-memory term.
  virtual void subscribe(std::uint32_t doc, std::uint32_t position, const Term& term) = 0;
  // One text leaf: `term_buffer` holds the header, the path number and 's'; the sink appends each
  // token's text after that prefix and continues `position` for this path.
  virtual void index_text(std::uint32_t doc, tokenizer::TokenStream& tokens, Term& term_buffer,
                          IndexingPosition& position) = 0;
};

// Everything the walk needs besides the value; owned by the segment writer, reused across
// documents. Before each json_object field of a document: `term_buffer` set to (field, Json),
// `path` cleared with its expand-dots flag from the field's options, `positions` emptied.
struct JsonIndexingContext {
  std::uint32_t doc = 0;
  tokenizer::TextAnalyzer* analyzer = nullptr;
  Term* term_buffer = nullptr;
  JsonPathWriter* path = nullptr;
  JsonTermSink* sink = nullptr;
  PathToUnorderedId* paths = nullptr;
  PositionsPerPath* positions = nullptr;
};

// Indexes every member of `object` (in name order): push the name, index the value, pop.
void index_json_object(JsonIndexingContext& ctx, const ValueObject& object);
// Indexes one value at the current path. Objects extend the path; arrays index every element at
// the same path; null gives nothing; numbers, booleans and dates give one term each; texts go
// through the analyzer. Facets, bytes, IP addresses and pre-tokenized strings have no term form
// inside a JSON field and are skipped.
void index_json_value(JsonIndexingContext& ctx, ValueView value);

}  // namespace morvane::schema
